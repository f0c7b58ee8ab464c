// What an HC ROP camera sends on its TCP connection: bytes decoded as UTF-8 across read
// boundaries (the same text however the reads fall, and the same as the HTTP replies'
// and the show paths' decoders give), cut into P2Control messages, and the answers
// picked out of each (values, ranges, the gains and pedestal the reader notes).
#include "desk/show_state.hpp"
#include "fuzz_check.hpp"
#include "transport/hcrop.hpp"
#include "transport/hcrop_internal.hpp"
#include "transport/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

namespace {

constexpr std::string_view kMessageEnd = "</P2Control>";
constexpr std::string_view kNames[] = {"RGain", "BGain", "MPed", "Irs", "Busy", "FcSpd", "Connect"};

void check_i32(std::string_view text)
{
    if (auto n = hcrop_parse_i32(text)) FUZZ_CHECK(hcrop_parse_i32(std::to_string(*n)) == n, std::string(text));
}

void check_message(std::string_view message, std::int32_t probe)
{
    HcRopTelemetryShared shared;
    hcrop_note_answers(message, shared);
    const HcRopReadings& r = shared.readings;
    // A reading is noted only from an answer of its own name.
    FUZZ_CHECK(!r.red_gain || hcrop_answer_value(message, "RGain"));
    FUZZ_CHECK(!r.blue_gain || hcrop_answer_value(message, "BGain"));
    FUZZ_CHECK(!r.master_pedestal || hcrop_answer_value(message, "MPed"));

    for (auto name : kNames) {
        auto value = hcrop_answer_value(message, name);
        if (!value) continue;
        FUZZ_CHECK(value->find('<') == std::string::npos, *value);
        FUZZ_CHECK(message.find(*value) != std::string_view::npos);
        check_i32(*value);
        auto range = hcrop_parse_range(*value);
        if (!range) continue;
        FUZZ_CHECK(hcrop_parse_range(fmt::format("i{},{}", range->first, range->second)) == range, *value);
        const auto clamped = hcrop_clamp_value(range, probe);
        FUZZ_CHECK(clamped >= std::min(range->first, range->second) && clamped <= std::max(range->first, range->second),
                   fmt::format("{} in {} .. {} gives {}", probe, range->first, range->second, clamped));
    }
    if (auto nonce = hcrop_text_between(message, "<Nonce>", "</Nonce>"))
        FUZZ_CHECK(message.find("<Nonce>" + *nonce + "</Nonce>") != std::string_view::npos);
    (void)hcrop_text_between(message, "<ModelName>", "</ModelName>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    // The first byte sets the read size; the rest is the stream.
    const std::size_t read_size = data[0] % 17 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string whole, whole_carry;
    utf8_lossy_append(whole, whole_carry, stream);
    std::string pieces, pieces_carry;
    for (std::size_t at = 0; at < stream.size(); at += read_size)
        utf8_lossy_append(pieces, pieces_carry, stream.substr(at, read_size));

    FUZZ_CHECK(whole == pieces && whole_carry == pieces_carry);
    FUZZ_CHECK(kelmar_fuzz::is_utf8(whole));
    FUZZ_CHECK(whole_carry.size() < 4);
    // The streaming decoder agrees with the one-shot decoder, which is idempotent.
    const std::string lossy = utf8_lossy(stream);
    FUZZ_CHECK(whole + utf8_lossy(whole_carry) == lossy);
    FUZZ_CHECK(utf8_lossy(lossy) == lossy);

    std::int32_t probe = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(stream.size(), 4); ++i)
        probe = static_cast<std::int32_t>((static_cast<std::uint32_t>(probe) << 8) | static_cast<std::uint8_t>(stream[i]));

    std::string_view rest = whole;
    for (;;) {
        const auto end = rest.find(kMessageEnd);
        if (end == std::string_view::npos) break;
        check_message(rest.substr(0, end + kMessageEnd.size()), probe);
        rest.remove_prefix(end + kMessageEnd.size());
    }
    check_i32(rest);
    return 0;
}
