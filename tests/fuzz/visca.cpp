// VISCA replies as the three carriers hand them over: the bytes as one reply (raw UDP),
// cut at every terminator (raw TCP), and as a VISCA-over-IP datagram whose payload is a
// reply. Classification follows the second byte; a decoded datagram encodes back to
// its own bytes; the labels and texts of any code are defined.
#include "fuzz_check.hpp"
#include "transport/visca_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>

using namespace kelmar;

namespace {

void check_reply(std::span<const std::uint8_t> bytes)
{
    const ViscaReply r = parse_visca_reply(bytes);
    const ViscaBytes all(bytes.begin(), bytes.end());
    const std::string shown = visca_hex(bytes);
    FUZZ_CHECK(shown.size() == (bytes.empty() ? 0 : bytes.size() * 3 - 1), shown);
    if (bytes.size() < 2) {
        FUZZ_CHECK(r.is_other() && r.bytes == all);
        return;
    }
    switch (bytes[1] >> 4) {
    case 0x4: FUZZ_CHECK(r.is_ack() && r.socket == (bytes[1] & 0x0F) && r.payload().empty(), shown); break;
    case 0x5: {
        FUZZ_CHECK(r.is_completion(), shown);
        ViscaBytes expected;
        for (std::size_t i = 2; i < bytes.size(); ++i)
            if (bytes[i] != 0xFF) expected.push_back(bytes[i]);
        FUZZ_CHECK(r.payload() == expected, shown);
        // Only the last eight nibbles count.
        std::uint32_t v = 0;
        const std::size_t from = expected.size() > 8 ? expected.size() - 8 : 0;
        for (std::size_t i = from; i < expected.size(); ++i) v = (v << 4) | (expected[i] & 0x0F);
        FUZZ_CHECK(visca_payload_value(r.payload()) == v, shown);
        break;
    }
    case 0x6: {
        FUZZ_CHECK(r.is_error() && r.code == (bytes.size() > 2 ? bytes[2] : 0), shown);
        const ViscaError e = ViscaError::camera(r.code);
        FUZZ_CHECK(!e.text().empty() && e.text() == visca_error_text(e));
        break;
    }
    default: FUZZ_CHECK(r.is_other() && r.bytes == all, shown); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);

    check_reply(bytes);
    // A TCP stream holds replies one after another, each ending with FF.
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0xFF) continue;
        check_reply(bytes.subspan(start, i + 1 - start));
        start = i + 1;
    }

    if (auto packet = decode_visca_ip_header(bytes)) {
        FUZZ_CHECK(size >= kViscaIpHeaderSize);
        const std::size_t declared = (std::size_t{data[2]} << 8) | data[3];
        FUZZ_CHECK(packet->payload.size() == std::min(declared, size - kViscaIpHeaderSize));
        FUZZ_CHECK(packet->sequence == ((std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) |
                                        (std::uint32_t{data[6]} << 8) | data[7]));
        const ViscaBytes encoded = encode_visca_ip_header(*packet);
        FUZZ_CHECK(decode_visca_ip_header(encoded) == packet);
        if (packet->payload.size() == declared)
            FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), data, data + encoded.size()));
        check_reply(packet->payload);
    } else {
        static constexpr std::uint16_t known[] = {0x0100, 0x0110, 0x0111, 0x0120, 0x0200, 0x0201};
        FUZZ_CHECK(size < kViscaIpHeaderSize ||
                   std::find(std::begin(known), std::end(known), (data[0] << 8) | data[1]) == std::end(known));
    }

    // Codes from a camera's answers become labels and steps.
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) {
        FUZZ_CHECK(kelmar_fuzz::is_utf8(visca_shutter_label(data[i])));
        FUZZ_CHECK(kelmar_fuzz::is_utf8(visca_slow_shutter_label(data[i])));
        (void)visca_inquiry_from_number(data[i]);
    }
    if (size >= 4) {
        std::int32_t iso;
        std::memcpy(&iso, data, sizeof iso);
        const std::int32_t up = iso_third_stop_step(iso, true), down = iso_third_stop_step(iso, false);
        FUZZ_CHECK(up >= 100 && up <= 6400 && down >= 100 && down <= 6400, fmt::format("{} -> {} {}", iso, up, down));
    }
    return 0;
}
