// The remote-control line reader: whatever the bytes and however they are cut into reads,
// the lines are the same; every line is valid UTF-8, within the limit and free of LF;
// the lines and their ends rebuild the bytes read; and the reader never holds much more
// than one line.
#include "control/line_reader.hpp"
#include "fuzz_check.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kelmar;

namespace {

constexpr std::size_t kLimit = 64;

struct Outcome {
    std::vector<std::string> lines;
    ControlLineReader::Fault fault;
    bool operator==(const Outcome&) const = default;
};

Outcome read_in_pieces(std::string_view bytes, std::size_t piece)
{
    ControlLineReader r(kLimit);
    Outcome out;
    for (std::size_t i = 0; i < bytes.size() && r.fault() == ControlLineReader::Fault::none; i += piece) {
        r.feed(bytes.substr(i, piece));
        FUZZ_CHECK(r.buffered() <= kLimit + 1 + piece || r.fault() != ControlLineReader::Fault::none);
        while (auto line = r.next_line()) out.lines.push_back(*line);
    }
    if (auto last = r.end_of_stream()) out.lines.push_back(*last);
    out.fault = r.fault();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = read_in_pieces(bytes, bytes.size() + 1);
    FUZZ_CHECK(read_in_pieces(bytes, piece) == whole, "the cut into reads changed the lines");

    std::string rebuilt;
    for (const auto& line : whole.lines) {
        FUZZ_CHECK(line.find('\n') == std::string::npos, line);
        FUZZ_CHECK(line.size() <= kLimit, line);
        FUZZ_CHECK(kelmar_fuzz::is_utf8(line), line);
        rebuilt += line;
        rebuilt += '\n';
    }
    // Without a fault every byte is in a line, give or take the CRs before the LFs.
    if (whole.fault == ControlLineReader::Fault::none) {
        std::string plain;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) plain += bytes[i];
        if (!plain.empty() && plain.back() != '\n') {
            if (plain.back() == '\r') plain.pop_back();
            plain += '\n';
        }
        FUZZ_CHECK(rebuilt == plain, "the lines do not rebuild the bytes");
    }
    return 0;
}
