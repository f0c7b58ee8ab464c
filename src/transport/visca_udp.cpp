// VISCA over UDP: bare packets (rawUDP) or packets in the VISCA-over-IP header
// (encapsulatedUDP). A datagram is one reply; it is never split at FF.
#include "transport/visca_carriers.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <tuple>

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

// The deadline of the link's exchanges: one timer for the link's life. An exchange
// only notes its deadline and socket; the timer, when it fires, cancels the socket's
// waiting operations if the running exchange's deadline has passed (and again every
// millisecond until that exchange ends, so an operation started just after a cancel is
// ended too), or waits on until a later exchange's deadline. Racing the send and every
// receive against a timer of their own (with_deadline) spawned two tasks and armed and
// cancelled a timer per operation, and each cancelled wait woke another thread of the
// run time: together more than the exchange's own system calls on loopback.
struct ViscaExchangeWatch : std::enable_shared_from_this<ViscaExchangeWatch> {
    explicit ViscaExchangeWatch(const asio::any_io_executor& ex) : timer(ex) {}

    void begin(asio::ip::udp::socket& s, ViscaDeadline d)
    {
        std::lock_guard lk(m);
        socket = &s;
        deadline = d;
        passed = false;
        if (armed) return;  // fires at an earlier deadline, then waits on to this one
        armed = true;
        timer.expires_at(d);
        wait();
    }
    void end()
    {
        std::lock_guard lk(m);
        socket = nullptr;
    }
    bool deadline_passed()
    {
        std::lock_guard lk(m);
        return passed;
    }

private:
    // The caller holds m.
    void wait()
    {
        timer.async_wait([self = shared_from_this()](error_code ec) { self->fired(ec); });
    }
    void fired(error_code ec)
    {
        std::lock_guard lk(m);
        if (ec || !socket) {
            armed = false;  // no exchange runs: the next one arms the timer again
            return;
        }
        if (SteadyClock::now() < deadline) {
            timer.expires_at(deadline);
        } else {
            passed = true;
            error_code ignored;
            socket->cancel(ignored);
            timer.expires_after(std::chrono::milliseconds(1));
        }
        wait();
    }

    std::mutex m;
    asio::steady_timer timer;
    asio::ip::udp::socket* socket = nullptr;  // while an exchange runs
    ViscaDeadline deadline{};
    bool armed = false;
    bool passed = false;
};

namespace {

// Ends the link's exchange however the exchange coroutine leaves.
struct ExchangeScope {
    ViscaExchangeWatch& watch;
    ~ExchangeScope() { watch.end(); }
};

// An abort of the calling task ends the exchange as an abort, never as a missing reply.
Async<void> throw_if_aborted()
{
    const bool aborted = co_await task_aborted();
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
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

    if (!link.watch_) link.watch_ = std::make_shared<ViscaExchangeWatch>(sock.get_executor());
    ViscaExchangeWatch& watch = *link.watch_;
    watch.begin(sock, deadline);
    const ExchangeScope scope{watch};
    // A connected datagram socket takes the datagram at once unless its send buffer is
    // full; only then is the send a wait.
    error_code ec;
    sock.send(asio::buffer(datagram), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [sent_ec, n] = co_await sock.async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = sent_ec;
    }
    if (ec) {
        co_await throw_if_aborted();
        co_return ViscaError::not_connected();
    }

    std::array<std::uint8_t, kViscaReceiveBufferSize> buf{};
    bool first_read = true;
    for (;;) {
        // Acknowledgements and ignored datagrams spend from the same deadline.
        if (watch.deadline_passed()) co_return ViscaError::no_reply();
        // A reply that is already waiting (a completion right behind its acknowledgement)
        // is taken at once: waiting for it would post its completion through the run time
        // and wake another of its threads to resume this task, which costs more than the
        // exchange's own system calls.
        // (Right after the send nothing can be there yet: the wait's own first read tries.)
        error_code got_ec = asio::error::would_block;
        std::size_t n = 0;
        if (!first_read) n = sock.receive(asio::buffer(buf), 0, got_ec);
        first_read = false;
        if (got_ec == asio::error::would_block || got_ec == asio::error::try_again) {
            std::tie(got_ec, n) = co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        }
        if (got_ec) {
            co_await throw_if_aborted();
            co_return ViscaError::no_reply();
        }
        const std::span<const std::uint8_t> bytes(buf.data(), n);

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
