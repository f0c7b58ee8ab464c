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
    std::string pending;
    kelmar_fuzz::for_each_read(data, size, [&pending](std::string_view piece) {
        for (const auto& line : vmix_take_lines(pending, piece)) {
            FUZZ_CHECK(kelmar_fuzz::is_utf8(line), line);
            FUZZ_CHECK(line.find("\r\n") == std::string::npos, line);
            if (auto states = vmix_parse_tally_line(line)) {
                FUZZ_CHECK(!states->empty(), line);
                for (std::size_t i = 1; i <= states->size(); ++i) FUZZ_CHECK(states->count(std::to_string(i)) == 1, line);
            }
        }
        FUZZ_CHECK(pending.size() <= kVmixPendingLimit);
    });
    return 0;
}
