/*
 * Opens a camera link, runs packet exchanges over it and closes it. visca_connect wraps a
 * connected socket in a ViscaLink; visca_exchange then hands each packet to the TCP or UDP routine
 * of ViscaCarriers. visca_transport_send and visca_transport_inquire hold the link's lock around
 * visca_exchange, which takes no lock itself. Exchange failures come back as ViscaError values,
 * connection failures as text.
 */
#include "transport/visca_link.hpp"

#include "core/clock.hpp"
#include "transport/visca_carriers.hpp"

namespace kelmar {

// A rawTCP carrier passed with a UDP socket becomes encapsulatedUDP, so carrier_ is rawTCP only
// when tcp_ holds the stream.
ViscaLink::ViscaLink(asio::ip::udp::socket socket, ViscaCarrierKind carrier)
    : carrier_(carrier == ViscaCarrierKind::rawTCP ? ViscaCarrierKind::encapsulatedUDP : carrier),
      udp_(std::move(socket))
{
    // Synchronous reads are used only to discard what is already waiting; they must
    // never block a run-time thread.
    error_code ec;
    udp_->non_blocking(true, ec);
}

ViscaLink::ViscaLink(asio::ip::tcp::socket stream) : carrier_(ViscaCarrierKind::rawTCP), tcp_(std::move(stream))
{
    error_code ec;
    tcp_->non_blocking(true, ec);
    // Room for a buffer at its limit plus one full receive: 4096 + 1024 = 5120 bytes.
    tcp_buffer_.reserve(kViscaTcpBufferLimit + kViscaReceiveBufferSize);
}

ViscaLink::~ViscaLink() { close(); }

// May be called again, as the destructor does after an explicit close: the is_open checks skip a
// closed socket. Socket errors land in ec and are dropped, so a failed shutdown does not keep the
// stream from being closed.
void ViscaLink::close()
{
    error_code ec;
    if (udp_ && udp_->is_open()) udp_->close(ec);
    if (tcp_ && tcp_->is_open()) {
        tcp_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        tcp_->close(ec);
    }
}

Async<ViscaResult<ViscaReply>> visca_exchange(ViscaLink& link, std::span<const std::uint8_t> packet)
{
    // One deadline for the whole exchange: acknowledgements, ignored datagrams and the
    // write itself all spend from it.
    const ViscaDeadline deadline = SteadyClock::now() + link.deadline_;
    // The socket present decides the path, not carrier_. After close() both paths answer
    // NotConnected.
    if (link.tcp_) {
        if (!link.tcp_->is_open()) co_return ViscaError::not_connected();
        co_return co_await ViscaCarriers::tcp_exchange(link, packet, deadline);
    }
    if (!link.udp_ || !link.udp_->is_open()) co_return ViscaError::not_connected();
    co_return co_await ViscaCarriers::udp_exchange(link, packet, deadline);
}

Async<ViscaResult<ViscaReply>> visca_transport_send(ViscaLink& link, std::span<const std::uint8_t> packet)
{
    // The guard lives in the coroutine frame, so the lock stays held while the exchange is
    // suspended.
    auto guard = co_await link.exchange_lock().lock();
    co_return co_await visca_exchange(link, packet);
}

Async<ViscaResult<void>> visca_transport_inquire(ViscaLink& link, const std::vector<ViscaBytes>& packets)
{
    if (packets.empty()) co_return ViscaResult<void>{};
    auto guard = co_await link.exchange_lock().lock();
    for (const auto& packet : packets) {
        auto r = co_await visca_exchange(link, packet);
        // A camera error reply also ends the list, while an Other reply counts as success.
        if (!r) co_return r.error();
    }
    co_return ViscaResult<void>{};
}

Async<std::optional<std::uint32_t>> visca_send_command_bytes(ViscaLink& link)
{
    // A named local keeps the bytes alive for the span used across the await.
    const auto inquiry = build_visca_inquiry(ViscaInquiry::Shutter);
    auto r = co_await visca_transport_send(link, inquiry);
    if (!r || !r->is_completion()) co_return std::nullopt;
    // For example, payload 00 00 01 05 gives hex 15, which is 21.
    co_return visca_payload_value(r->payload());
}

ViscaResult<ViscaBytes> visca_completion_payload(ViscaResult<ViscaReply> reply)
{
    if (!reply) return reply.error();
    if (!reply->is_completion()) return ViscaError::malformed();
    return std::move(reply).value().bytes;
}

Async<void> visca_sequence_reset(ViscaLink& link)
{
    auto guard = co_await link.exchange_lock().lock();
    if (!link.udp_ || link.carrier_ != ViscaCarrierKind::encapsulatedUDP) co_return;
    auto& sock = *link.udp_;
    // On the wire: 02 00 00 01 00 00 00 00 01.
    const auto datagram =
        encode_visca_ip_header(ViscaIpPacket{{0x01}, 0, ViscaPayloadType::controlCommand});
    // Send and receive share this one deadline.
    const ViscaDeadline deadline = SteadyClock::now() + kViscaSequenceResetWait;
    auto sent = co_await with_deadline(sock.async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable)), deadline);
    if (!sent || std::get<0>(*sent)) co_return;
    std::array<std::uint8_t, 64> buf{};
    (void)co_await with_deadline(sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), deadline);
}

Async<Result<std::shared_ptr<ViscaLink>>> visca_connect(const SocketAddress& camera, ViscaCarrierKind carrier)
{
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    if (carrier == ViscaCarrierKind::rawTCP) {
        asio::ip::tcp::socket stream(ex);
        auto r = co_await with_timeout(stream.async_connect(camera.tcp(), asio::as_tuple(asio::use_awaitable)),
                                       kViscaTcpConnectTimeout);
        // An empty result means the time ran out; the connect's own error is inside it.
        if (!r) co_return make_error("The camera did not accept a connection within 2 seconds.");
        if (auto [cec] = *r; cec) co_return make_error(cec.message());
        stream.set_option(asio::ip::tcp::no_delay(true), ec);
        co_return std::make_shared<ViscaLink>(std::move(stream));
    }
    asio::ip::udp::socket sock(ex);
    const auto family = camera.address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    sock.open(family, ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(family, 0), ec);
    // Connecting a UDP socket sends nothing, so success does not show that a camera is there.
    if (!ec) sock.connect(camera.udp(), ec);
    if (ec) co_return make_error(ec.message());
    auto link = std::make_shared<ViscaLink>(std::move(sock), carrier);
    // The reset reports no outcome, so a silent camera still gets a link, after the wait.
    if (carrier == ViscaCarrierKind::encapsulatedUDP) co_await visca_sequence_reset(*link);
    co_return link;
}

}  // namespace kelmar
