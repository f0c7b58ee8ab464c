// The four host probes: HTTP (OBSBOT API, then the AW power query), VISCA over IP on UDP
// 52381, raw VISCA on TCP 5678 and the HC ROP login request on TCP 49152. They only ask
// and read; every failure, refusal, silence or unexpected answer yields no finding.
#include "discover/discover.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "discover/discover_text.hpp"
#include "transport/hcrop.hpp"
#include "transport/http_url.hpp"
#include "transport/visca_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace kelmar {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using discover_detail::trim_unicode_space;

namespace {

constexpr auto kConnectLimit = 350ms;
// Applied to the send and to the wait for the reply separately, so a VISCA probe may spend this
// time twice, over TCP after the connect limit as well.
constexpr auto kViscaReplyLimit = 450ms;
constexpr auto kHcRopReplyLimit = 900ms;
constexpr auto kHttpConnectLimit = 350ms;
constexpr auto kHttpRequestLimit = 1500ms;
// Identity answers are a few hundred bytes; a larger body is no camera's.
constexpr std::size_t kHttpMaxBody = 256 * 1024;

constexpr std::string_view kHcRopSearchUser = "kelmar-search";

// Makes an operation hand back its error code as the first value instead of throwing it, so a
// refused connection is an ordinary result for the probes.
const auto tuple_token = asio::as_tuple(asio::use_awaitable);

asio::ip::address_v4 v4(Ipv4 a) { return asio::ip::address_v4(a); }

ProbeFinding finding(Ipv4 address, std::string name, ProtocolKind kind, std::uint16_t port, ViscaTransport t,
                     std::string detail)
{
    return ProbeFinding{address, std::move(name), DiscoveryMatch{kind, port, t, std::move(detail)}};
}

// One HTTP client for every scan of the process. Connections are never kept: a probe asks
// once or twice and moves on, and an idle connection would outlive the run time it was
// opened on.
const HttpClient& discovery_http_client()
{
    static const HttpClient client = [] {
        HttpClientOptions o;
        o.limits.connect = kHttpConnectLimit;
        o.limits.total = kHttpRequestLimit;
        o.limits.max_body_bytes = kHttpMaxBody;
        // A redirect therefore ends as an unsuccessful status, and an answer from some other
        // address is never credited to the probed host.
        o.max_redirects = 0;
        o.max_idle_per_origin = 0;
        return HttpClient(o);
    }();
    return client;
}

Async<error_code> connect_op(tcp::socket& s, tcp::endpoint ep)
{
    auto [ec] = co_await s.async_connect(ep, tuple_token);
    co_return ec;
}

// The buffer only points at the bytes, so the caller keeps them alive until this ends. It
// completes once everything is written or an error occurs, whereas read_some_op returns with
// whatever arrives first.
Async<error_code> write_op(tcp::socket& s, asio::const_buffer b)
{
    auto [ec, n] = co_await asio::async_write(s, b, tuple_token);
    co_return ec;
}

Async<std::pair<error_code, std::size_t>> read_some_op(tcp::socket& s, asio::mutable_buffer b)
{
    auto [ec, n] = co_await s.async_read_some(b, tuple_token);
    co_return std::pair{ec, n};
}

Async<error_code> send_op(udp::socket& s, asio::const_buffer b)
{
    auto [ec, n] = co_await s.async_send(b, tuple_token);
    co_return ec;
}

Async<std::pair<error_code, std::size_t>> receive_op(udp::socket& s, asio::mutable_buffer b)
{
    auto [ec, n] = co_await s.async_receive(b, tuple_token);
    co_return std::pair{ec, n};
}

// Connects within the probe's connect limit; false on refusal, error or time-out.
Async<bool> connect_within(tcp::socket& s, Ipv4 address, std::uint16_t port)
{
    // An empty result means the time ran out; otherwise it holds the error code of the connect,
    // which is false on success.
    auto r = co_await with_timeout(connect_op(s, tcp::endpoint(v4(address), port)), kConnectLimit);
    co_return r && !*r;
}

const std::array<std::uint8_t, 5> kVersionInquiry = {0x81, 0x09, 0x00, 0x02, 0xFF};

}  // namespace

// ---- Answers ------------------------------------------------------------------------------

std::optional<std::string> obsbot_device_name(std::string_view body)
{
    // With exceptions switched off, malformed JSON comes back as a discarded value, so an ordinary
    // web page on port 80 is just no match.
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto it = v.find("dev_name");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    // Copied into a string because the view points into `v`, which ends with this function. A
    // blank name yields an empty string, not nothing, so the device is still reported, only
    // without a name.
    return std::string(trim_unicode_space(it->get_ref<const std::string&>()));
}

bool is_aw_power_reply(std::string_view body)
{
    // White space goes first, then the quotes: "P1" in quotes with a line break behind it becomes
    // P1 and is accepted. White space inside the quotes stays and makes the answer fail the length
    // test.
    std::string_view t = trim_unicode_space(body);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    return t.size() == 2 && (t[0] == 'p' || t[0] == 'P') && t[1] >= '0' && t[1] <= '9';
}

std::optional<std::string> visca_version_vendor(std::span<const std::uint8_t> reply)
{
    // The length is tested first, so the indexing here and below stays inside the reply.
    if (reply.size() < 9 || reply[0] < 0x90 || reply[0] > 0x9F || reply[1] != 0x50) return std::nullopt;
    // The vendor number is sent high byte first: a reply starting 90 50 00 01 gives 0x0001, one
    // starting 90 50 00 20 gives 0x0020 and so plain "VISCA".
    const unsigned vendor = (unsigned{reply[2]} << 8) | reply[3];
    return std::string(vendor == 0x0001 ? "Sony-compatible VISCA" : "VISCA");
}

std::vector<std::uint8_t> visca_ip_version_inquiry()
{
    ViscaIpPacket p;
    p.payload_type = ViscaPayloadType::inquiry;
    // A fixed number is enough, as each UDP probe sends a single inquiry from a socket of its own
    // and does not compare the sequence in the reply.
    p.sequence = 1;
    p.payload.assign(kVersionInquiry.begin(), kVersionInquiry.end());
    return encode_visca_ip_header(p);
}

// ---- Semaphore ----------------------------------------------------------------------------

ProbeSemaphore::ProbeSemaphore(std::size_t permits) : available_(permits) {}

// Takes a free permit at once, or waits for release() to pass one on. Free permits, handed-over
// permits and permits held always add up to the number given to the constructor.
Async<ProbeSemaphore::Permit> ProbeSemaphore::acquire()
{
    std::unique_lock lk(m_);
    if (available_ > 0) {
        --available_;
        co_return Permit(this);
    }
    for (;;) {
        // A hand-over and an abort never both reach one waiter (see AsyncMutex).
        co_await waiters_.wait(lk, m_);
        // The permit was set aside in `handed_`, not in `available_`, so a task calling acquire()
        // before this one runs again cannot take it. A wake-up without a hand-over goes back to
        // waiting.
        if (handed_ > 0) {
            --handed_;
            co_return Permit(this);
        }
    }
}

void ProbeSemaphore::release()
{
    // With no permit free and one task waiting, `handed_` becomes 1 and `available_` stays 0; the
    // woken task then brings `handed_` back to 0. Only when nobody waits does the permit become
    // free.
    std::lock_guard lk(m_);
    if (waiters_.wake_one()) ++handed_;
    else ++available_;
}

std::size_t ProbeSemaphore::available() const
{
    std::lock_guard lk(m_);
    return available_;
}

// ---- Probes -------------------------------------------------------------------------------

Async<std::optional<std::string>> probe_http_identity(std::string url)
{
    // The parsed result refers to the characters of `url`, which is taken by value and so lives as
    // long as this coroutine, across the wait for the answer.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) co_return std::nullopt;
    HttpRequest req;
    req.url = *parsed;
    req.headers = {{"Connection", "close"}};
    auto r = co_await discovery_http_client().send(std::move(req));
    if (!r || !r->success()) co_return std::nullopt;
    // The readers of the body step through it as UTF-8, so invalid bytes are replaced here first.
    co_return utf8_lossy(r->body);
}

Async<std::optional<ProbeFinding>> probe_http(ProbeSemaphore& semaphore, Ipv4 address)
{
    // Held for both requests and given back however the coroutine ends, by a finding, by nothing
    // or by an exception.
    auto permit = co_await semaphore.acquire();
    const std::string base = fmt::format("http://{}:{}", ipv4_text(address), kProbeHttpPort);
    try {
        if (auto body = co_await probe_http_identity(fmt::format("{}/camera/sdk/setting_info", base))) {
            // A device recognised here ends the probe, so the AW query is not sent to it. Although
            // it answered over HTTP, the finding carries port 52381, the one the UDP VISCA probe
            // uses.
            if (auto name = obsbot_device_name(*body))
                co_return finding(address, std::move(*name), ProtocolKind::obsbotTail2, 52381,
                                  ViscaTransport::encapsulatedUDP, "OBSBOT Tail 2");
        }
        // The # of the command is written %23, since a bare # would start the URL's fragment,
        // which is not sent to the server.
        if (auto body = co_await probe_http_identity(fmt::format("{}/cgi-bin/aw_ptz?cmd=%23O&res=1", base))) {
            if (is_aw_power_reply(*body))
                co_return finding(address, {}, ProtocolKind::panasonicAW, kProbeHttpPort,
                                  ViscaTransport::encapsulatedUDP, "Panasonic AW");
        }
    } catch (const boost::system::system_error& e) {
        // An abort has to travel on so that the task really ends; any other system error just
        // means no finding.
        if (e.code() == asio::error::operation_aborted) throw;
    }
    co_return std::nullopt;
}

Async<std::optional<ProbeFinding>> probe_visca_udp(ProbeSemaphore& semaphore, Ipv4 address)
{
    auto permit = co_await semaphore.acquire();
    // Declared after the permit and so destroyed before it: the socket is already closed when the
    // next probe may start.
    udp::socket s(co_await asio::this_coro::executor);
    error_code ec;
    s.open(udp::v4(), ec);
    // Port 0 lets the system choose a free port, so probes running side by side do not collide.
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
    // are not delivered here.
    if (!ec) s.connect(udp::endpoint(v4(address), kProbeViscaUdpPort), ec);
    if (ec) co_return std::nullopt;

    const auto message = visca_ip_version_inquiry();
    auto sent = co_await with_timeout(send_op(s, asio::buffer(message)), kViscaReplyLimit);
    if (!sent || *sent) co_return std::nullopt;
    std::array<std::uint8_t, 128> buf{};
    // Only one datagram is read: if the first is not a version reply, the probe ends without a
    // finding and does not wait for another.
    auto got = co_await with_timeout(receive_op(s, asio::buffer(buf)), kViscaReplyLimit);
    if (!got || got->first) co_return std::nullopt;
    // Only the received bytes are passed on; the rest of the buffer is zero filling, which must
    // not count towards the reply's length.
    auto packet = decode_visca_ip_header(std::span<const std::uint8_t>(buf.data(), got->second));
    if (!packet) co_return std::nullopt;
    auto vendor = visca_version_vendor(packet->payload);
    if (!vendor) co_return std::nullopt;
    co_return finding(address, {}, ProtocolKind::genericVisca, kProbeViscaUdpPort, ViscaTransport::encapsulatedUDP,
                      std::move(*vendor));
}

Async<std::optional<ProbeFinding>> probe_visca_tcp(ProbeSemaphore& semaphore, Ipv4 address)
{
    auto permit = co_await semaphore.acquire();
    tcp::socket s(co_await asio::this_coro::executor);
    if (!co_await connect_within(s, address, kProbeViscaTcpPort)) co_return std::nullopt;
    // Over TCP the five inquiry bytes go out bare, without the VISCA-over-IP header that the UDP
    // probe puts before them.
    auto wrote = co_await with_timeout(write_op(s, asio::buffer(kVersionInquiry)), kViscaReplyLimit);
    if (!wrote || *wrote) co_return std::nullopt;
    // One read only: a reply split over several reads is not put together.
    std::array<std::uint8_t, 64> buf{};
    auto got = co_await with_timeout(read_some_op(s, asio::buffer(buf)), kViscaReplyLimit);
    if (!got || got->first) co_return std::nullopt;
    auto vendor = visca_version_vendor(std::span<const std::uint8_t>(buf.data(), got->second));
    if (!vendor) co_return std::nullopt;
    co_return finding(address, {}, ProtocolKind::genericVisca, kProbeViscaTcpPort, ViscaTransport::rawTCP,
                      fmt::format("{} over TCP", *vendor));
}

Async<std::optional<ProbeFinding>> probe_hcrop(ProbeSemaphore& semaphore, Ipv4 address)
{
    auto permit = co_await semaphore.acquire();
    tcp::socket s(co_await asio::this_coro::executor);
    if (!co_await connect_within(s, address, kProbeHcRopPort)) co_return std::nullopt;
    // Only the first message of the login: the camera answers it with a nonce.
    const std::string login = hcrop_login_message(kHcRopSearchUser);
    auto wrote = co_await with_timeout(write_op(s, asio::buffer(login)), kHcRopReplyLimit);
    if (!wrote || *wrote) co_return std::nullopt;
    // One deadline covers all the reads. With a fresh limit for each read, a peer sending a byte
    // now and then could hold the permit for as long as it liked.
    const auto deadline = app_clock().now() + kHcRopReplyLimit;

    // Only "<Nonce>" is looked for, so only its length minus one of the earlier text is
    // kept: a camera that keeps talking cannot make the probe hold its whole answer.
    constexpr std::string_view marker = "<Nonce>";
    std::string tail;
    std::array<char, 1024> buf{};
    for (;;) {
        const auto left = deadline - app_clock().now();
        if (left <= Clock::duration::zero()) co_return std::nullopt;
        auto got = co_await with_timeout(read_some_op(s, asio::buffer(buf)), app_clock().real(left));
        if (!got || got->first || got->second == 0) co_return std::nullopt;
        // A character split between two reads turns into replacement characters, which does no
        // harm, as the marker is pure ASCII.
        tail += utf8_lossy(std::string_view(buf.data(), got->second));
        if (tail.find(marker) != std::string::npos)
            co_return finding(address, {}, ProtocolKind::panasonicHcRop, kProbeHcRopPort,
                              ViscaTransport::encapsulatedUDP, "Panasonic camcorder (HC ROP)");
        // The marker has 7 characters, so 6 are kept: after "abc<Non" the tail is "bc<Non", and a
        // next read beginning "ce>" completes the match.
        if (tail.size() >= marker.size()) tail.erase(0, tail.size() - (marker.size() - 1));
    }
}

Async<std::vector<ProbeFinding>> probe_host(ProbeSemaphore& semaphore, Ipv4 address)
{
    using namespace asio::experimental::awaitable_operators;
    // Waits for all four; an exception from one cancels the others. Each takes its own permit, and
    // this function must not hold one meanwhile: if enough hosts did, their probes would wait for
    // permits that never come free.
    auto [http, visca_udp, visca_tcp, hcrop] =
        co_await (probe_http(semaphore, address) && probe_visca_udp(semaphore, address) &&
                  probe_visca_tcp(semaphore, address) && probe_hcrop(semaphore, address));
    std::vector<ProbeFinding> out;
    // The order is fixed here, whichever probe answered first.
    for (auto* f : {&http, &visca_udp, &visca_tcp, &hcrop})
        if (*f) out.push_back(std::move(**f));
    co_return out;
}

}  // namespace kelmar
