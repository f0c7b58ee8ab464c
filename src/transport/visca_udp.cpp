// VISCA over UDP: bare packets (rawUDP) or packets in the VISCA-over-IP header
// (encapsulatedUDP). A datagram is one reply; it is never split at FF.
#include "transport/visca_carriers.hpp"

#include <array>

namespace kelmar {

namespace {

// A flood must not keep an exchange from starting: at most this many datagrams are
// dropped before the packet goes out.
constexpr int kMaxDiscardedDatagrams = 256;

ViscaPayloadType payload_type_of(std::span<const std::uint8_t> packet)
{
    return packet.size() >= 2 && packet[1] == 0x09 ? ViscaPayloadType::inquiry : ViscaPayloadType::command;
}

}  // namespace

void ViscaCarriers::discard_waiting_datagrams(ViscaLink& link)
{
    // Whatever is queued now answers an earlier exchange that gave up at its deadline;
    // taken now it would be read as the answer to this one (raw UDP has no sequence
    // number to tell them apart).
    auto& sock = *link.udp_;
    const bool ip = link.carrier_ == ViscaCarrierKind::encapsulatedUDP;
    std::array<std::uint8_t, kViscaReceiveBufferSize> buf;
    for (int i = 0; i < kMaxDiscardedDatagrams; ++i) {
        error_code ec;
        const std::size_t n = sock.receive(asio::buffer(buf), 0, ec);
        if (ec) break;  // would_block: nothing more is waiting
        if (!ip) continue;
        const auto p = decode_visca_ip_header(std::span(buf.data(), n));
        if (p && p->payload_type != ViscaPayloadType::controlReply) link.stale_.fetch_add(1);
    }
}

Async<ViscaResult<ViscaReply>> ViscaCarriers::udp_exchange(ViscaLink& link, std::span<const std::uint8_t> packet,
                                                           ViscaDeadline deadline)
{
    auto& sock = *link.udp_;
    const bool ip = link.carrier_ == ViscaCarrierKind::encapsulatedUDP;
    discard_waiting_datagrams(link);

    std::uint32_t sequence = 0;
    ViscaBytes datagram;
    if (ip) {
        sequence = link.sequence_.fetch_add(1);
        datagram = encode_visca_ip_header(
            ViscaIpPacket{ViscaBytes(packet.begin(), packet.end()), sequence, payload_type_of(packet)});
    } else {
        datagram.assign(packet.begin(), packet.end());
    }

    auto sent = co_await with_deadline(sock.async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable)), deadline);
    if (!sent || std::get<0>(*sent)) co_return ViscaError::not_connected();

    std::array<std::uint8_t, kViscaReceiveBufferSize> buf{};
    for (;;) {
        auto got = co_await with_deadline(sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), deadline);
        if (!got || std::get<0>(*got)) co_return ViscaError::no_reply();
        const std::span<const std::uint8_t> bytes(buf.data(), std::get<1>(*got));

        ViscaReply reply;
        if (ip) {
            const auto p = decode_visca_ip_header(bytes);
            if (!p || p->payload_type == ViscaPayloadType::controlReply) continue;
            if (p->sequence != sequence) {
                link.stale_.fetch_add(1);
                continue;
            }
            reply = parse_visca_reply(p->payload);
        } else {
            reply = parse_visca_reply(bytes);
        }
        if (reply.is_ack()) continue;
        if (reply.is_error()) co_return ViscaError::camera(reply.code);
        co_return reply;
    }
}

}  // namespace kelmar
