// The host probes against simulated cameras on loopback addresses of their own
// (127.0.19.N): what each camera's answer makes of it, and the answers that make nothing.
#include "discover/discover.hpp"

#include "aw_camera/aw_camera.hpp"
#include "hcrop_camera/hcrop_camera.hpp"
#include "http_server/http_server.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using sim::HttpServer;
using sim::HttpServerAnswer;
using sim::HttpServerRequest;

// The parse result is dereferenced unchecked, so the argument must be a valid IPv4 literal.
Ipv4 ip(std::string_view s) { return *parse_ipv4_strict(s); }

// GoogleTest builds a new fixture for each test, so no permit or runtime state carries over from
// one test to the next.
struct ProbeTest : ::testing::Test {
    Runtime rt{2, 1};
    ProbeSemaphore semaphore{kDiscoveryMaxProbes};

    // Blocks the test thread until the probe coroutine has finished, so what a camera or server
    // recorded can be checked right after the call.
    std::vector<ProbeFinding> probe(std::string_view address)
    {
        return block_on(rt.executor(), probe_host(semaphore, ip(address)));
    }
};

// Findings are compared whole, transport included: the tests below expect encapsulatedUDP even for
// matches that are not VISCA.
ProbeFinding finding(std::string_view address, std::string name, ProtocolKind kind, std::uint16_t port,
                     ViscaTransport t, std::string detail)
{
    return ProbeFinding{ip(address), std::move(name), DiscoveryMatch{kind, port, t, std::move(detail)}};
}

TEST_F(ProbeTest, ViscaOnUdpAndTcp)
{
    sim::ViscaCamera sony({.address = "127.0.19.2"});
    sim::ViscaCamera other({.address = "127.0.19.3"});
    // Only the vendor differs from the first camera, and it alone decides whether the detail text
    // says "Sony-compatible".
    other.update_settings([](sim::ViscaCameraSettings& s) { s.vendor_id = 0x0020; });

    // Vectors compare in order, so this also fixes that the UDP finding precedes the TCP one.
    EXPECT_EQ(probe("127.0.19.2"),
              (std::vector<ProbeFinding>{
                  finding("127.0.19.2", "", ProtocolKind::genericVisca, 52381, ViscaTransport::encapsulatedUDP,
                          "Sony-compatible VISCA"),
                  finding("127.0.19.2", "", ProtocolKind::genericVisca, 5678, ViscaTransport::rawTCP,
                          "Sony-compatible VISCA over TCP")}));
    EXPECT_EQ(probe("127.0.19.3"),
              (std::vector<ProbeFinding>{
                  finding("127.0.19.3", "", ProtocolKind::genericVisca, 52381, ViscaTransport::encapsulatedUDP, "VISCA"),
                  finding("127.0.19.3", "", ProtocolKind::genericVisca, 5678, ViscaTransport::rawTCP, "VISCA over TCP")}));

    // What the camera received: the version inquiry, over IP with sequence number 1.
    const auto got = sony.received();
    // Two findings from two packets: one inquiry per transport, with no repeats.
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.packet, (ViscaBytes{0x81, 0x09, 0x00, 0x02, 0xFF}));
        if (r.carrier == sim::ViscaCarrier::ip) {
            EXPECT_EQ(r.sequence, 1u);
            EXPECT_EQ(r.payload_type, 0x0110);
        }
    }
}

TEST_F(ProbeTest, TcpReplyIsReadOnce)
{
    // Without a UDP port only TCP could yield a finding, so an empty list speaks for the TCP reply
    // alone.
    sim::ViscaCamera cam({.address = "127.0.19.4", .udp_port = std::nullopt});
    sim::ViscaReaction split;
    // The reply is cut after 6 bytes and the rest follows 100 ms later, so a single read gets only
    // the first part, which must not count as an answer.
    split.split_at = {6};
    split.split_gap = 100ms;
    cam.set_default_reaction(split);
    EXPECT_TRUE(probe("127.0.19.4").empty());
}

TEST_F(ProbeTest, PanasonicAwAnswers)
{
    sim::AwCamera aw({.address = "127.0.19.5"});
    const auto aw_finding =
        finding("127.0.19.5", "", ProtocolKind::panasonicAW, 80, ViscaTransport::encapsulatedUDP, "Panasonic AW");
    EXPECT_EQ(probe("127.0.19.5"), std::vector<ProbeFinding>{aw_finding});
    // The OBSBOT question first (no AW command), then the power query.
    const auto asked = aw.commands();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].target, "/camera/sdk/setting_info");
    // The # travels as %23, since a bare # in a URL starts a fragment, which is not sent to the
    // server. The camera decodes it back to "#O".
    EXPECT_EQ(asked[1].target, "/cgi-bin/aw_ptz?cmd=%23O&res=1");
    EXPECT_EQ(asked[1].command, "#O");

    struct Case {
        sim::AwCameraAnswer answer;
        bool found;
    };
    // Either power state counts, in either letter case, with quotes or a trailing line end. The
    // whole body must match: "p10" and a page containing p1 fail, and so does a correct body with
    // an error status.
    const Case cases[] = {
        {{"p0"}, true}, {{"P1"}, true}, {{"\"p1\""}, true}, {{"p1\r\n"}, true},
        {{"p10"}, false}, {{"er1"}, false}, {{"<html><body>p1</body></html>"}, false}, {{""}, false},
        {{"p1", 404}, false}, {{"p1", 500}, false},
    };
    for (const auto& c : cases) {
        aw.set_answer("#O", c.answer);
        EXPECT_EQ(probe("127.0.19.5").size(), c.found ? 1u : 0u) << c.answer.body << " " << c.answer.status;
    }
}

TEST_F(ProbeTest, ObsbotApiComesBeforeTheAwQuery)
{
    // In the raw string \t stays a JSON escape that becomes a tab when parsed, so the expected
    // "Stage Left" shows trimming at both ends.
    std::string setting_info = R"({"dev_name":"  Stage Left \t","model":"x"})";
    std::mutex m;
    // The handler refers to setting_info and the mutex, so both are declared before the server and
    // outlive it.
    HttpServer server("127.0.19.6", 80, [&](const HttpServerRequest& r) {
        std::lock_guard lk(m);
        if (r.target == "/camera/sdk/setting_info") return HttpServerAnswer::text(200, setting_info, "application/json");
        // The AW query would succeed here, so the single request seen below shows that the probe
        // stopped by choice after the first answer.
        if (r.target == "/cgi-bin/aw_ptz?cmd=%23O&res=1") return HttpServerAnswer::text(200, "p1");
        return HttpServerAnswer::text(404, "no");
    });
    EXPECT_EQ(probe("127.0.19.6"),
              std::vector<ProbeFinding>{finding("127.0.19.6", "Stage Left", ProtocolKind::obsbotTail2, 52381,
                                                ViscaTransport::encapsulatedUDP, "OBSBOT Tail 2")});
    ASSERT_EQ(server.requests().size(), 1u);  // no AW query
    EXPECT_EQ(server.requests()[0].method, "GET");

    // No dev_name, or one that is no string: the AW query follows.
    for (const char* body : {R"({"model":"x"})", R"({"dev_name":12})", "[1]", "not json"}) {
        {
            // The lock must be released before the probe: the handler takes the same one, and
            // holding it while waiting for the answer would stall the request.
            std::lock_guard lk(m);
            setting_info = body;
        }
        // Drops the earlier rounds' requests, so the count of two below belongs to this body
        // alone.
        server.clear();
        auto found = probe("127.0.19.6");
        ASSERT_EQ(found.size(), 1u) << body;
        EXPECT_EQ(found[0].match.kind, ProtocolKind::panasonicAW) << body;
        ASSERT_EQ(server.requests().size(), 2u) << body;
        EXPECT_EQ(server.requests()[1].target, "/cgi-bin/aw_ptz?cmd=%23O&res=1");
    }
}

TEST_F(ProbeTest, RedirectsAreNotFollowed)
{
    HttpServer server("127.0.19.7", 80, [](const HttpServerRequest& r) {
        if (r.target == "/camera/sdk/setting_info" || r.target.starts_with("/cgi-bin/aw_ptz")) {
            HttpServerAnswer a = HttpServerAnswer::text(301, "moved");
            a.headers.push_back({"Location", "/elsewhere"});
            return a;
        }
        // A probe that followed the redirect would get a valid OBSBOT answer here and report the
        // name "Wrong".
        if (r.target == "/elsewhere") return HttpServerAnswer::text(200, R"({"dev_name":"Wrong"})", "application/json");
        return HttpServerAnswer::text(404, "no");
    });
    EXPECT_TRUE(probe("127.0.19.7").empty());
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/elsewhere");
}

TEST_F(ProbeTest, HcRopLoginRequestOnly)
{
    sim::HcRopCamera cam({.address = "127.0.19.8", .control_port = 49152, .telemetry = false,
                          .delivery = sim::HcRopCameraOptions::Delivery::split});
    EXPECT_EQ(probe("127.0.19.8"), std::vector<ProbeFinding>{finding("127.0.19.8", "", ProtocolKind::panasonicHcRop, 49152,
                                                                      ViscaTransport::encapsulatedUDP,
                                                                      "Panasonic camcorder (HC ROP)")});
    auto rec = cam.record();
    // The raw record holds everything the probe sent: the login and nothing after it, not even a
    // line end. The length is 11 + 7 + 13 + 8 + 12 = 51 bytes.
    EXPECT_EQ(rec.raw, "<P2Control><Login>kelmar-search</Login></P2Control>");
    EXPECT_EQ(rec.raw.size(), 51u);

    // An answer without a Nonce element, silence, or a closed connection: nothing.
    cam.configure([](auto& o) { o.login = sim::HcRopCameraOptions::Login::answer_without_nonce_text; });
    EXPECT_TRUE(probe("127.0.19.8").empty());
    cam.configure([](auto& o) { o.login = sim::HcRopCameraOptions::Login::silent; });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe("127.0.19.8").empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // bounded by the probe's own wait
}

TEST_F(ProbeTest, NothingListening)
{
    EXPECT_TRUE(probe("127.0.19.99").empty());
}

TEST(ProbeSemaphoreTest, BoundsAndHandsOverPermits)
{
    Runtime rt{4, 1};
    ProbeSemaphore sem(2);
    std::atomic<int> inside{0}, peak{0}, done{0};
    auto worker = [&]() -> Async<void> {
        // The permit lives in the coroutine's frame and goes back when the worker ends.
        auto permit = co_await sem.acquire();
        const int now = ++inside;
        int p = peak.load();
        // Raises the peak without a lock. A failed exchange reloads p: with now 2 and p 1, if
        // another worker stores 2 first, p becomes 2 and the loop ends.
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        // Holding the permit for 10 ms makes the workers overlap; otherwise the peak might never
        // reach 2.
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
        // Must come before the permit is released at the end of the coroutine, or the next worker
        // could be counted alongside this one and push the peak to 3.
        --inside;
        ++done;
    };
    block_on(rt.executor(), [&]() -> Async<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (worker() && worker() && worker() && worker() && worker() && worker());
    }());
    EXPECT_EQ(done.load(), 6);
    // Equality checks both sides: never more than two inside, and both permits really used at
    // once.
    EXPECT_EQ(peak.load(), 2);
    EXPECT_EQ(sem.available(), 2u);

    // A waiter that is aborted does not take a permit with it.
    block_on(rt.executor(), [&]() -> Async<void> {
        using namespace asio::experimental::awaitable_operators;
        // With both permits taken, the third acquire below has to wait.
        auto held = co_await sem.acquire();
        auto held2 = co_await sem.acquire();
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // When the timer completes first, the operator cancels the pending acquire; index 1 is the
        // timer's branch.
        auto r = co_await (sem.acquire() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
    }());
    EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace kelmar
