// Raw VISCA over TCP: packets on a byte stream, replies delimited by FF.
#include "transport/visca_carriers.hpp"

#include <algorithm>
#include <array>

namespace kelmar {

namespace {

constexpr int kMaxDiscardReads = 64;

}  // namespace

void ViscaCarriers::discard_waiting_bytes(ViscaLink& link)
{
    // Bytes still buffered or queued now belong to earlier exchanges (a completion that
    // came after its deadline, the rest of a cut reply, noise); the stream has no
    // sequence numbers, so keeping them would hand them to this exchange as its answer.
    link.tcp_buffer_.clear();
    auto& sock = *link.tcp_;
    std::array<std::uint8_t, kViscaReceiveBufferSize> buf;
    for (int i = 0; i < kMaxDiscardReads; ++i) {
        error_code ec;
        const std::size_t n = sock.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;  // would_block, or an end the next read reports
    }
}

Async<ViscaResult<ViscaReply>> ViscaCarriers::tcp_exchange(ViscaLink& link, std::span<const std::uint8_t> packet,
                                                           ViscaDeadline deadline)
{
    auto& sock = *link.tcp_;
    discard_waiting_bytes(link);

    // The write spends from the exchange's deadline too: a camera that stopped reading
    // must not hold the link's lock for as long as the kernel keeps the stream open.
    auto wrote = co_await with_deadline(
        asio::async_write(sock, asio::buffer(packet.data(), packet.size()), asio::as_tuple(asio::use_awaitable)), deadline);
    if (!wrote || std::get<0>(*wrote) || std::get<1>(*wrote) == 0) co_return ViscaError::not_connected();

    auto& buffer = link.tcp_buffer_;
    std::array<std::uint8_t, kViscaReceiveBufferSize> buf{};
    for (;;) {
        for (;;) {
            const auto ff = std::find(buffer.begin(), buffer.end(), std::uint8_t{0xFF});
            if (ff == buffer.end()) break;
            const auto reply = parse_visca_reply(std::span(buffer.data(), static_cast<std::size_t>(ff - buffer.begin()) + 1));
            buffer.erase(buffer.begin(), ff + 1);
            if (reply.is_ack()) continue;
            if (reply.is_error()) co_return ViscaError::camera(reply.code);
            co_return reply;
        }
        auto got = co_await with_deadline(sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)), deadline);
        if (!got) co_return ViscaError::no_reply();
        const auto [ec, n] = *got;
        if (ec || n == 0) co_return ViscaError::not_connected();
        buffer.insert(buffer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (buffer.size() > kViscaTcpBufferLimit) buffer.clear();
    }
}

}  // namespace kelmar
