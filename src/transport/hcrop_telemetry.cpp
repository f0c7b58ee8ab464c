// HC ROP telemetry: the camera sends its status as UDP datagrams to local port 49153
// while it gets a heartbeat every 4 s. One socket on that port serves every session:
// it hands each datagram to the sessions whose camera sent it and drops the rest.
#include "transport/hcrop_internal.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <unistd.h>

namespace kelmar {

using namespace std::chrono_literals;
using HcRopUdp = asio::ip::udp;

namespace {

constexpr auto kHeartbeatEvery = 4s;
constexpr auto kBindPause = 600ms;
// How often a new receiver looks whether the one before it has let go of the port.
constexpr auto kPortReleaseCheck = 5ms;
// The pause after a receive error of the unconnected socket.
constexpr auto kReceiveErrorPause = 20ms;
constexpr int kBindTries = 8;
constexpr std::size_t kDatagramMax = 2048;
constexpr std::array<std::uint8_t, 3> kHeartbeat{0xFF, 0x01, 0xFF};

asio::ip::address plain(asio::ip::address a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at)
{
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::int64_t pow10(int k)
{
    std::int64_t p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

// m × 10^k rounded half away from zero to an integer (m ≥ 0).
std::int64_t scaled_round(std::int64_t m, int k)
{
    if (k >= 0) return m * pow10(k);
    const auto div = pow10(-k);
    return (m + div / 2) / div;
}

void copy_into_readings(HcRopTelemetryShared& s)
{
    const auto& t = s.telemetry;
    auto& r = s.readings;
    r.iris = t.iris;
    r.gain = t.gain;
    r.shutter = t.shutter;
    r.nd = t.nd;
    r.wb_memory = t.selector;
    r.focus_distance_m = t.focus_distance_m;
    r.focal_length_mm = t.focal_length_mm;
    r.color_temperature_k = t.color_temperature_k;
    r.recording = t.flag;
    r.decoded_packets = t.full_records;
    r.received_packets = t.datagrams_handled;
}

void decode_full_record(std::span<const std::uint8_t> d, HcRopTelemetry& t)
{
    const std::uint8_t flags = d[57];

    const auto iris = be16(d, 8);
    if (iris == 0) t.iris = "OPEN";
    else if (iris == 0xFFFF) t.iris = "CLOSE";
    else t.iris = fmt::format("F{}.{}", iris / 10, iris % 10);

    const auto focus = be16(d, 10);
    t.focus_distance_m = static_cast<double>(scaled_round(focus & 0x0FFF, (focus >> 12) - 14 + 2)) / 100.0;

    const auto focal = be16(d, 12);
    const auto ten_thousandths = scaled_round(focal & 0x0FFF, (focal >> 12) - 12 + 4);
    t.focal_length_mm = static_cast<double>(scaled_round(ten_thousandths, -3)) / 10.0;

    const auto gain = be16(d, 44);
    if (flags & 0x40) t.gain = fmt::format("ISO{}", static_cast<unsigned>(gain) * 10);
    else t.gain = fmt::format("{}dB", static_cast<std::int16_t>(gain));

    const auto speed = be16(d, 46);
    const unsigned mode = d[48], fraction = d[49];
    switch (mode) {
    case 0: t.shutter = "OFF"; break;
    case 1: t.shutter = fmt::format("1/{}", speed); break;
    case 3:
    case 6: t.shutter = fmt::format("1/{}.{}", speed, fraction); break;
    case 5: t.shutter = fmt::format("{}.{}deg", speed, fraction); break;
    default: t.shutter = fmt::format("mode{}", mode); break;
    }

    const unsigned nd = d[54];
    if (flags & 0x01) t.nd = fmt::format("{}.{:02}", nd / 100, nd % 100);
    else t.nd = nd == 0 ? std::string("OFF") : fmt::format("1/{}", nd);

    const std::int32_t ct = (d[52] & 0x0F) * 256 + d[53];
    t.color_temperature_k = ct * ((d[62] & 0x01) ? 100 : 10);
}

// The one telemetry socket of the process and the sessions it serves.
class TelemetryHub {
public:
    static TelemetryHub& get()
    {
        static TelemetryHub hub;
        return hub;
    }

    void set_bind(std::string address, std::uint16_t port)
    {
        std::lock_guard lk(m_);
        bind_address_ = std::move(address);
        bind_port_ = port;
    }

    std::uint16_t local_port()
    {
        std::lock_guard lk(m_);
        return sender_ ? local_port_ : 0;
    }

    // Adds a session's telemetry for datagrams from `camera`, opening the socket when it
    // is closed. Error: "UDP {port} unavailable: {reason}".
    Async<Result<std::uint64_t>> enter(Executor ex, asio::ip::address camera,
                                       std::shared_ptr<HcRopTelemetryShared> state)
    {
        auto opening = co_await opening_.lock();
        std::weak_ptr<HcRopUdp::socket> previous;
        std::string address;
        std::uint16_t port;
        {
            std::lock_guard lk(m_);
            if (sender_) co_return add_entry(camera, std::move(state));
            previous = receiving_;
            address = bind_address_;
            port = bind_port_;
        }
        // A receiver that is still unwinding holds the port until its socket is gone.
        for (int i = 0; i < 100 && !previous.expired(); ++i) {
            asio::steady_timer pause(ex, kPortReleaseCheck);
            co_await pause.async_wait(asio::use_awaitable);
        }

        error_code last;
        for (int attempt = 0; attempt < kBindTries; ++attempt) {
            if (attempt > 0) co_await app_clock().sleep(kBindPause);
            error_code ec;
            const auto local = asio::ip::make_address_v4(address, ec);
            if (ec) {
                last = ec;
                continue;
            }
            auto sock = std::make_shared<HcRopUdp::socket>(ex);
            sock->open(HcRopUdp::v4(), ec);
            if (!ec) sock->bind(HcRopUdp::endpoint(local, port), ec);
            std::shared_ptr<HcRopUdp::socket> sender;
            if (!ec) {
                // Heartbeats go out through a second descriptor of the same socket, so
                // they leave from the telemetry port without touching the receiver's
                // socket object from other threads.
                const int fd = ::dup(sock->native_handle());
                if (fd < 0) ec = error_code(errno, asio::error::get_system_category());
                else {
                    sender = std::make_shared<HcRopUdp::socket>(ex);
                    sender->assign(HcRopUdp::v4(), fd, ec);
                    if (ec) ::close(fd);
                    else sender->non_blocking(true, ec);
                }
            }
            if (ec) {
                last = ec;
                continue;
            }
            const auto bound = sock->local_endpoint(ec).port();
            std::lock_guard lk(m_);
            sender_ = std::move(sender);
            local_port_ = bound;
            receiving_ = sock;
            receiver_ = spawn_task(ex, receive_loop(std::move(sock)));
            co_return add_entry(camera, std::move(state));
        }
        co_return make_error(fmt::format("UDP {} unavailable: {}", port, last.message()));
    }

    void leave(std::uint64_t id)
    {
        std::lock_guard lk(m_);
        std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
        if (entries_.empty() && sender_) {
            error_code ec;
            sender_->close(ec);
            sender_.reset();
            // Let go of the handle too: it belongs to the run time the socket was opened
            // on, which may be gone by the time the socket is opened again.
            receiver_.abort();
            receiver_ = TaskHandle();
            local_port_ = 0;
        }
    }

    Result<void> send_heartbeat(const HcRopUdp::endpoint& to)
    {
        std::lock_guard lk(m_);
        if (!sender_) return make_error(error_code(asio::error::not_connected).message());
        error_code ec;
        sender_->send_to(asio::buffer(kHeartbeat), to, 0, ec);
        if (ec) return make_error(ec.message());
        return {};
    }

private:
    struct Entry {
        std::uint64_t id;
        asio::ip::address camera;
        std::shared_ptr<HcRopTelemetryShared> state;
    };

    std::uint64_t add_entry(asio::ip::address camera, std::shared_ptr<HcRopTelemetryShared> state)
    {
        const auto id = next_id_++;
        entries_.push_back(Entry{id, plain(camera), std::move(state)});
        return id;
    }

    Async<void> receive_loop(std::shared_ptr<HcRopUdp::socket> sock)
    {
        std::array<std::uint8_t, kDatagramMax> buf;
        HcRopUdp::endpoint from;
        for (;;) {
            auto [ec, n] =
                co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || co_await task_aborted()) co_return;
            if (ec) {
                // Errors of an unconnected UDP socket are transient (a refused heartbeat
                // reported back); a short pause keeps a persistent one from spinning.
                asio::steady_timer pause(sock->get_executor(), kReceiveErrorPause);
                co_await pause.async_wait(asio::use_awaitable);
                continue;
            }
            if (n == 0) continue;
            deliver(plain(from.address()), std::span<const std::uint8_t>(buf.data(), n));
        }
    }

    // Only the camera a session is connected to may change its telemetry.
    void deliver(const asio::ip::address& from, std::span<const std::uint8_t> datagram)
    {
        std::vector<std::shared_ptr<HcRopTelemetryShared>> targets;
        {
            std::lock_guard lk(m_);
            for (const auto& e : entries_)
                if (e.camera == from) targets.push_back(e.state);
        }
        for (const auto& t : targets) {
            std::lock_guard lk(t->m);
            hcrop_decode_telemetry(datagram, t->telemetry);
            copy_into_readings(*t);
        }
    }

    std::mutex m_;
    std::string bind_address_ = "0.0.0.0";
    std::uint16_t bind_port_ = kHcRopTelemetryPort;
    std::shared_ptr<HcRopUdp::socket> sender_;  // present while the socket is open
    TaskHandle receiver_;                       // owns the receiving socket
    std::weak_ptr<HcRopUdp::socket> receiving_;  // expires when the receiver has let it go
    std::uint16_t local_port_ = 0;
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
    AsyncMutex opening_;
};

// Keeps a session entered in the hub for as long as its telemetry task lives.
struct HubEntry {
    std::uint64_t id;
    explicit HubEntry(std::uint64_t i) : id(i) {}
    HubEntry(const HubEntry&) = delete;
    HubEntry& operator=(const HubEntry&) = delete;
    ~HubEntry() { TelemetryHub::get().leave(id); }
};

Async<Result<HcRopUdp::endpoint>> heartbeat_target(const std::string& host, const HostResolver& lookup)
{
    auto found = co_await look_up_host(host, lookup);
    if (!found) co_return make_error(found.error());
    for (const auto& address : found.value()) {
        const auto a = plain(address);
        if (a.is_v4()) co_return HcRopUdp::endpoint(a, kHcRopTelemetryPort);
    }
    co_return make_error("no addresses to send data to");
}

Async<void> hcrop_telemetry_task(std::string host, HostResolver lookup, std::shared_ptr<HcRopTelemetryShared> state,
                                 std::shared_ptr<HubEntry> entry)
{
    (void)entry;
    for (;;) {
        // The host is resolved at every heartbeat: a camera that changes its address
        // keeps getting them.
        auto target = co_await heartbeat_target(host, lookup);
        Result<void> sent = target ? TelemetryHub::get().send_heartbeat(*target) : Result<void>(make_error(target.error()));
        {
            std::lock_guard lk(state->m);
            ++state->telemetry.heartbeats_sent;
            if (!sent) {
                auto text = fmt::format("heartbeat failed: {}", sent.error());
                state->telemetry.last_error = text;
                state->readings.telemetry_error = std::move(text);
            } else {
                state->readings.telemetry_error.reset();
            }
        }
        co_await app_clock().sleep(kHeartbeatEvery);
    }
}

}  // namespace

void hcrop_decode_telemetry(std::span<const std::uint8_t> d, HcRopTelemetry& t)
{
    if (d.empty()) return;
    ++t.datagrams_handled;
    t.last_length = d.size();
    t.last_first_byte = d[0];
    switch (d[0]) {
    case 0x00:
        if (d.size() >= 3) {
            if (d[2] == 0) t.flag = true;
            else if (d[2] == 1) t.flag = false;
        }
        break;
    case 0x0A:
        if (d.size() >= 28) {
            t.selector = d[11] == 1 ? "A" : d[11] == 2 ? "B" : "PRE";
            for (int i = 0; i < 3; ++i) t.values[i] = static_cast<std::int16_t>(be16(d, 12 + 2 * i));
        }
        break;
    case 0x06:
        if (d.size() >= 63) {
            decode_full_record(d, t);
            ++t.full_records;
        }
        break;
    default: break;
    }
}

Async<void> hcrop_start_telemetry(HcRopSessionPtr session)
{
    auto& in = session->internals();
    std::optional<asio::ip::address> camera;
    {
        std::lock_guard lk(in.address_m);
        camera = in.camera_address;
    }
    if (!camera) co_return;
    auto entered = co_await TelemetryHub::get().enter(in.ex, *camera, in.telemetry);
    if (!entered) {
        {
            std::lock_guard lk(in.telemetry->m);
            in.telemetry->telemetry.last_error = entered.error();
            in.telemetry->readings.telemetry_error = entered.error();
        }
        fmt::print(stderr, "hcrop: no telemetry — {}\n", entered.error());
        co_return;
    }
    auto entry = std::make_shared<HubEntry>(*entered);
    in.add_task(spawn_task(in.ex, hcrop_telemetry_task(in.host, in.lookup, in.telemetry, std::move(entry))));
}

void hcrop_set_telemetry_bind(std::string address, std::uint16_t port)
{
    TelemetryHub::get().set_bind(std::move(address), port);
}

std::uint16_t hcrop_telemetry_local_port() { return TelemetryHub::get().local_port(); }

}  // namespace kelmar
