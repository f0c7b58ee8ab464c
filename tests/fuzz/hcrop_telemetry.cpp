// HC ROP telemetry datagrams: any datagram is decoded without reading past its end; the
// counters move by one per datagram; the texts are plain ASCII; decoding depends on
// nothing but the datagram.
#include "fuzz_check.hpp"
#include "transport/hcrop.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using namespace kelmar;

namespace {

bool printable(const std::string& s)
{
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The datagram is copied so that ASan sees a read past its exact end.
    std::vector<std::uint8_t> datagram(data, data + size);
    const std::span<const std::uint8_t> d(datagram);

    HcRopTelemetry t;
    hcrop_decode_telemetry(d, t);
    if (size == 0) {
        FUZZ_CHECK(t.datagrams_handled == 0);
        return 0;
    }
    FUZZ_CHECK(t.datagrams_handled == 1 && t.last_length == size && t.last_first_byte == data[0]);
    FUZZ_CHECK(t.full_records <= 1);
    for (const std::string* s : {&t.iris, &t.gain, &t.shutter, &t.nd, &t.selector}) FUZZ_CHECK(printable(*s), *s);
    FUZZ_CHECK(std::isfinite(t.focus_distance_m) && t.focus_distance_m >= 0);
    FUZZ_CHECK(std::isfinite(t.focal_length_mm) && t.focal_length_mm >= 0);
    FUZZ_CHECK(t.color_temperature_k >= 0);

    // The same datagram again, over the first one's state: the same readings.
    HcRopTelemetry again = t;
    hcrop_decode_telemetry(d, again);
    FUZZ_CHECK(again.datagrams_handled == 2 && again.iris == t.iris && again.gain == t.gain &&
               again.shutter == t.shutter && again.nd == t.nd && again.selector == t.selector &&
               again.focus_distance_m == t.focus_distance_m && again.flag == t.flag);
    return 0;
}
