// The VISCA transport: one ViscaLink per connected VISCA channel, over one of three
// carriers (VISCA over IP, raw UDP, raw TCP). An exchange writes one packet and waits at
// most 0.8 s for the camera's answer, skipping acknowledgements. The link's lock lets
// one exchange at a time be on the wire, so the poller, the action executor and the
// steppers of a channel take turns.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "transport/resolve.hpp"
#include "transport/visca_carrier.hpp"
#include "transport/visca_codec.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kelmar {

// Every exchange ends by this long after it started; acknowledgements and ignored
// datagrams do not extend it.
inline constexpr std::chrono::milliseconds kViscaExchangeDeadline{800};
// Each exchange receives into a buffer of this size (a longer datagram is cut).
inline constexpr std::size_t kViscaReceiveBufferSize = 1024;
// Unconsumed raw-TCP bytes beyond this are dropped (the buffer is emptied).
inline constexpr std::size_t kViscaTcpBufferLimit = 4096;
// TCP connect limit and the wait after the VISCA-over-IP sequence reset.
inline constexpr std::chrono::milliseconds kViscaTcpConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kViscaSequenceResetWait{300};

// The deadline keeper of a UDP link's exchanges (visca_udp.cpp).
struct ViscaExchangeWatch;

class ViscaLink {
public:
    // A UDP socket already connected to the camera; transport encapsulatedUDP or rawUDP.
    ViscaLink(asio::ip::udp::socket socket, ViscaCarrierKind carrier);
    // A TCP stream already connected to the camera (rawTCP).
    explicit ViscaLink(asio::ip::tcp::socket stream);
    ~ViscaLink();
    ViscaLink(const ViscaLink&) = delete;
    ViscaLink& operator=(const ViscaLink&) = delete;

    // The link's lock, held for a whole exchange (or a whole visca_transport_inquire list).
    AsyncMutex& exchange_lock() { return lock_; }

    ViscaCarrierKind carrier() const { return carrier_; }
    // VISCA-over-IP replies that carried another packet's sequence number.
    std::uint64_t stale_replies() const { return stale_.load(); }
    // The sequence number the next VISCA-over-IP exchange will use.
    std::uint32_t next_sequence() const { return sequence_.load(); }

    // Tests shorten the exchange deadline; the system always runs with 800 ms.
    void set_exchange_deadline(std::chrono::steady_clock::duration d) { deadline_ = d; }
    std::chrono::steady_clock::duration exchange_deadline() const { return deadline_; }

    // Closes the socket. Call only while holding the lock or when no exchange can run.
    void close();

    asio::ip::udp::socket* udp_socket() { return udp_ ? &*udp_ : nullptr; }
    asio::ip::tcp::socket* tcp_socket() { return tcp_ ? &*tcp_ : nullptr; }

private:
    friend Async<ViscaResult<ViscaReply>> visca_exchange(ViscaLink& link, std::span<const std::uint8_t> packet);
    friend Async<void> visca_sequence_reset(ViscaLink& link);
    friend struct ViscaCarriers;

    ViscaCarrierKind carrier_;
    std::optional<asio::ip::udp::socket> udp_;
    std::optional<asio::ip::tcp::socket> tcp_;
    std::atomic<std::uint64_t> stale_{0};
    std::atomic<std::uint32_t> sequence_{1};
    ViscaBytes tcp_buffer_;
    std::chrono::steady_clock::duration deadline_ = kViscaExchangeDeadline;
    std::shared_ptr<ViscaExchangeWatch> watch_;
    AsyncMutex lock_;
};

// One exchange; the caller holds the link's lock. The answer is a Completion or an Other
// reply (never Ack or Error: a camera error reply becomes ViscaError::Camera), or
// NotConnected (send, write, read failure, end of stream) or NoReply (deadline). What is
// already waiting on the socket when the exchange starts (late answers to earlier
// exchanges, unconsumed TCP bytes) is discarded first.
Async<ViscaResult<ViscaReply>> visca_exchange(ViscaLink& link, std::span<const std::uint8_t> packet);

// Takes the lock (waiting for any exchange in progress), runs one exchange, releases it.
Async<ViscaResult<ViscaReply>> visca_transport_send(ViscaLink& link, std::span<const std::uint8_t> packet);

// Takes the lock once and exchanges every packet in order, dropping the replies; stops at
// the first failure and returns it (later packets are not sent). An empty list succeeds
// without touching the socket.
Async<ViscaResult<void>> visca_transport_inquire(ViscaLink& link, const std::vector<ViscaBytes>& packets);

// The camera's current shutter code: the Shutter inquiry through visca_transport_send; a
// Completion gives visca_payload_value of its payload, anything else nothing.
Async<std::optional<std::uint32_t>> visca_send_command_bytes(ViscaLink& link);

// The payload of a Completion; an Other reply is Malformed; errors pass through.
ViscaResult<ViscaBytes> visca_completion_payload(ViscaResult<ViscaReply> reply);

// VISCA over IP: sends the sequence reset (control command, sequence 0, payload 01) and
// waits up to 300 ms for any datagram, ignoring whatever arrives or fails. Numbering of
// the link's own packets starts at 1.
Async<void> visca_sequence_reset(ViscaLink& link);

// Builds a link to a resolved camera address: for the UDP carriers a socket bound to an
// ephemeral local port of the address's family and connected; for rawTCP a stream
// connected within 2 s with no-delay set. VISCA over IP then gets its sequence reset.
// A failure is the system's text; the channel engine reports it as "Cannot reach {}".
Async<Result<std::shared_ptr<ViscaLink>>> visca_connect(const SocketAddress& camera, ViscaCarrierKind carrier);

}  // namespace kelmar
