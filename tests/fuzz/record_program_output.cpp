// The recording program's output cut into reads anywhere: the same messages however the
// reads fall, every text valid UTF-8, an element beyond the limit never kept or reported,
// and attribute names as the element reader promises them.
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "recording/program_messages.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kelmar;

namespace {

using Messages = std::vector<RecordProgramMessage>;

Messages read_in_pieces(std::string_view bytes, std::size_t piece, std::size_t limit)
{
    RecordProgramReader reader(limit);
    Messages out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.substr(at, piece), out);
        // The open element (at most the limit and its "<") and a character cut in two.
        FUZZ_CHECK(reader.pending() <= limit + 1 + 3);
    }
    return out;
}

// A text from an element is within the element's limit; the texts for a missing
// attribute ("Unknown recording warning") may be longer than the smallest limits.
void check_text(std::string_view text, std::size_t limit)
{
    FUZZ_CHECK(kelmar_fuzz::is_utf8(text), text);
    FUZZ_CHECK(text.size() <= std::max<std::size_t>(limit, 32), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 32;
    constexpr std::size_t kLimits[] = {8, 40, kRecordProgramElementLimit};
    const std::size_t limit = kLimits[data[1] % 3];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const Messages whole = read_in_pieces(bytes, bytes.size() + 1, limit);
    FUZZ_CHECK(read_in_pieces(bytes, piece, limit) == whole, "the cut into reads changed the messages");
    for (const auto& m : whole) {
        if (const auto* s = std::get_if<RecordProgramStarted>(&m)) check_text(s->filename, limit);
        if (const auto* e = std::get_if<RecordProgramError>(&m)) check_text(e->text, limit);
        if (const auto* w = std::get_if<RecordProgramWarning>(&m)) check_text(w->text, limit);
    }

    const std::string text = utf8_lossy(bytes);
    const XmlElement element = parse_xml_element(text);
    FUZZ_CHECK(element.name.find('/') == std::string::npos && element.name.find(' ') == std::string::npos, element.name);
    for (const auto& [name, value] : element.attributes) {
        FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos && name.find(' ') == std::string::npos, name);
        FUZZ_CHECK(kelmar_fuzz::is_utf8(value), value);
        const std::int64_t n = xml_attr_int(element, name);
        if (n != 0 && element.attribute(name) == &value) {
            // A number read back is the value, give or take a "+" and leading zeros.
            std::string_view v = value;
            if (v.front() == '+') v.remove_prefix(1);
            FUZZ_CHECK(std::to_string(n).size() <= v.size(), value);
        }
    }
    return 0;
}
