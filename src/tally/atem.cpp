/*
 * Runs one UDP tally session: look up the host, connect a socket, send the hello, then receive
 * until something fails. Each datagram goes through a reader that does no I/O itself; it updates
 * the session state and returns what to acknowledge, report and publish, and the loop carries that
 * out. The state outlives the datagram because one packet may change a single bus while the
 * published map needs them all. Hub updates carry the generation, so those of a replaced session
 * are dropped.
 */
#include "tally/atem.hpp"

#include "core/clock.hpp"
#include "core/host_lookup.hpp"
#include "core/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kelmar {

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Applies to each receive anew, the wait for the hello's answer included.
constexpr auto kSilenceLimit = 5s;
constexpr std::uint8_t kFlagAckRequest = 0x08;
constexpr std::uint8_t kFlagHello = 0x10;

std::atomic<std::uint32_t> g_session_counter{0};

// Big-endian: the bytes 0x01 0x2C give 300.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Takes a four-letter literal and compares its letters without the closing NUL; p must have four
// readable bytes.
bool named(const std::uint8_t* p, const char (&name)[5]) { return std::equal(p, p + 4, name); }

// The map to publish: the index tally when the session has one, else the buses, where
// program wins over preview.
TallyStates bus_states(const AtemSessionState& s)
{
    if (s.index_tally) return *s.index_tally;
    TallyStates out;
    // Preview is filled in first so that program overwrites it: a source in preview on one M/E and
    // in program on another reads program.
    for (const auto& [me, source] : s.preview) out[std::to_string(source)] = TallyState::preview;
    for (const auto& [me, source] : s.program) out[std::to_string(source)] = TallyState::program;
    return out;
}

}  // namespace

Async<std::optional<std::string>> atem_session(std::string host, std::uint16_t port, TallyHubRef hub,
                                               std::uint64_t generation)
{
    auto ex = co_await asio::this_coro::executor;
    auto found = co_await look_up_host(host);
    if (!found) co_return found.error();
    std::optional<udp::endpoint> target;
    // The socket is opened for IPv4, so the first IPv4 address is taken and others are passed
    // over.
    for (const auto& address : *found) {
        if (address.is_v4()) {
            target = udp::endpoint(address, port);
            break;
        }
    }
    if (!target) co_return "no IPv4 address";

    udp::socket sock(ex);
    error_code ec;
    if (sock.open(udp::v4(), ec); ec) co_return ec.message();
    if (sock.bind(udp::endpoint(udp::v4(), 0), ec); ec) co_return ec.message();
    // Connecting a UDP socket fixes the peer: sends need no address, and datagrams from other
    // senders are not received.
    if (sock.connect(*target, ec); ec) co_return ec.message();

    AtemSessionState session;
    set_tally_status(hub, generation, "ATEM handshaking\u2026");
    const auto hello = atem_hello_packet(atem_session_id());
    // Sent once. If it is lost, the silence limit ends the session and the reconnect loop starts
    // another.
    if (auto [sec, n] = co_await sock.async_send(asio::buffer(hello), asio::as_tuple(asio::use_awaitable)); sec)
        co_return sec.message();

    std::array<std::uint8_t, kAtemDatagramLimit> buf{};
    for (;;) {
        auto got = co_await with_timeout(sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)),
                                         app_clock().real(kSilenceLimit));
        if (!got) co_return "no response";
        auto [eec, n] = *got;
        if (eec) co_return eec.message();
        auto reading = atem_read_datagram(session, std::span<const std::uint8_t>(buf.data(), n));
        if (reading.ack) {
            auto [sec, sent] = co_await sock.async_send(asio::buffer(*reading.ack), asio::as_tuple(asio::use_awaitable));
            if (sec) co_return sec.message();
        }
        if (reading.hello_answered) set_tally_status(hub, generation, "ATEM connected");
        if (reading.publish) set_tally_states(hub, generation, std::move(*reading.publish));
    }
}


std::array<std::uint8_t, 20> atem_hello_packet(std::uint16_t session_id)
{
    std::array<std::uint8_t, 20> p{};
    // The header's length is split over two bytes: its high bits share the first with the flags
    // and are 0 here, and 0x14 is this packet's 20 bytes.
    p[0] = kFlagHello;
    p[1] = 0x14;
    p[2] = static_cast<std::uint8_t>(session_id >> 8);
    p[3] = static_cast<std::uint8_t>(session_id & 0xFF);
    p[12] = 0x01;
    return p;
}

std::uint16_t atem_session_id()
{
    const std::uint32_t c = g_session_counter.fetch_add(0x9E37);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The remainder is below one billion, so it fits 32 bits; a clock set before 1970 counts as 0.
    const auto ns = since.count() < 0 ? 0
                                      : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    const std::uint32_t x = c + static_cast<std::uint32_t>(ns) * 0x9E3779B1u;
    // An x of 0x00123456 gives 0x1234 after the shift, and so the id 0x2234.
    return static_cast<std::uint16_t>(0x1000 + ((x >> 8) % 0x7000));
}

// Reads up to byte 11, so the caller must have checked for a whole header.
std::array<std::uint8_t, 12> atem_ack_packet(std::span<const std::uint8_t> d)
{
    std::array<std::uint8_t, 12> p{};
    p[0] = 0x80;
    p[1] = 0x0C;
    p[2] = d[2];
    p[3] = d[3];
    p[4] = d[10];
    p[5] = d[11];
    return p;
}

AtemDatagramReading atem_read_datagram(AtemSessionState& s, std::span<const std::uint8_t> d)
{
    AtemDatagramReading out;
    const std::size_t r = d.size();
    if (r < kAtemHeaderBytes) return out;
    // A hello is acknowledged whether or not it asks for it, and no commands are read from it.
    if (d[0] & kFlagHello) {
        out.ack = atem_ack_packet(d);
        out.hello_answered = true;
        return out;
    }
    // Eleven bits: 0x0A 0x1C gives 2 * 256 + 28 = 540, while the 0x08 in the first byte is the
    // acknowledgement request.
    const std::size_t length_field = (static_cast<std::size_t>(d[0] & 0x07) << 8) | d[1];
    // Set before the length check, so a packet that is just a header still gets its
    // acknowledgement.
    if (d[0] & kFlagAckRequest) out.ack = atem_ack_packet(d);
    // A length below a header counts as a header; one beyond what arrived is cut to it.
    const std::size_t length = std::min(r, std::max(length_field, kAtemHeaderBytes));
    if (length < kAtemHeaderBytes + 8) return out;

    const std::uint8_t* body = d.data() + kAtemHeaderBytes;
    const std::size_t room = length - kAtemHeaderBytes;
    bool read = false;
    for (std::size_t o = 0;;) {
        // At least 8 bytes remain at o on every pass, so the size and the name can be read.
        const std::size_t size = be16(body + o);
        // A size of 0 would keep the loop at the same offset forever, and one past the room would
        // read beyond the packet.
        if (size < 8 || o + size > room) break;
        const std::uint8_t* cmd = body + o;
        if (named(cmd + 4, "TlIn") && size >= 10) {
            const std::size_t n = be16(cmd + 8);
            // One byte per input follows the count, so 4 inputs need a size of 14. An empty or cut
            // list is skipped and leaves the earlier tally in place.
            if (n != 0 && size >= n + 10) {
                TallyStates states;
                for (std::size_t i = 1; i <= n; ++i) {
                    const std::uint8_t bits = cmd[10 + i - 1];
                    // Keys count from 1, and the program bit wins: 0x03 reads program.
                    states[std::to_string(i)] =
                        (bits & 0x01) ? TallyState::program : (bits & 0x02) ? TallyState::preview : TallyState::off;
                }
                s.index_tally = std::move(states);
                read = true;
            }
        } else if ((named(cmd + 4, "PrgI") || named(cmd + 4, "PrvI")) && size >= 12) {
            auto& bus = named(cmd + 4, "PrgI") ? s.program : s.preview;
            // Byte 8 is the M/E and bytes 10 and 11 the source, which replaces that M/E's previous
            // one.
            bus[cmd[8]] = be16(cmd + 10);
            read = true;
        }
        // No room left for another command's header.
        if (o + size + 8 > room) break;
        o += size;
    }
    // Published once after the whole packet, so a program and preview change sent together show up
    // as one update.
    if (read) out.publish = bus_states(s);
    return out;
}

}  // namespace kelmar
