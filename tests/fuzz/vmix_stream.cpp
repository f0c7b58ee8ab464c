// vMix input: any byte stream, cut into reads anywhere, gives lines of valid UTF-8 without
// line ends, a pending buffer that stays bounded, and tally maps numbered from "1"
// without gaps.
#include "fuzz_check.hpp"
#include "tally/vmix.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte sets the read size; the rest is the stream.
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string pending;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        const auto piece = stream.substr(at, step);
        for (const auto& line : vmix_take_lines(pending, piece)) {
            FUZZ_CHECK(kelmar_fuzz::is_utf8(line), line);
            FUZZ_CHECK(line.find("\r\n") == std::string::npos, line);
            if (auto states = vmix_parse_tally_line(line)) {
                FUZZ_CHECK(!states->empty(), line);
                for (std::size_t i = 1; i <= states->size(); ++i) FUZZ_CHECK(states->count(std::to_string(i)) == 1, line);
            }
        }
        FUZZ_CHECK(pending.size() <= kVmixPendingLimit);
    }
    return 0;
}
