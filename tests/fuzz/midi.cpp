// MIDI deliveries as a source sends them: the first byte is the running status carried
// in from the source's earlier deliveries, the rest one delivery. Every event is a note or
// a control change with 7-bit number and value on channel 0..15, released exactly as its
// kind and value say; the running status left behind is none or a channel status; a
// delivery never gives more events than it has byte pairs.
#include "fuzz_check.hpp"
#include "midi/midi_input.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::uint8_t status = (data[0] >= 0x80 && data[0] <= 0xEF) ? data[0] : 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const auto events = parse_midi_bytes(bytes, status);
    // Every kept message has two data bytes.
    FUZZ_CHECK(events.size() <= bytes.size() / 2);
    FUZZ_CHECK(status == 0 || (status >= 0x80 && status <= 0xEF), fmt::format("{:#x}", status));
    for (const auto& e : events) {
        FUZZ_CHECK(e.channel <= 15 && e.number <= 127 && e.value <= 127);
        if (e.is_control_change) FUZZ_CHECK(e.released == (e.value == 0));
        else FUZZ_CHECK(e.released || e.value > 0);
        FUZZ_CHECK(kelmar_fuzz::is_utf8(midi_event_label(e)));
        FUZZ_CHECK(midi_binding_matches(midi_binding_of(e), e));
    }
    return 0;
}
