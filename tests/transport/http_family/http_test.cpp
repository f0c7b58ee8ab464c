// The shared HTTP client against the scripted server: exact requests, keep-alive reuse,
// every limit (a head that never comes, a trickling body, oversize answers), abort,
// redirects, piecewise reads, and the address checks.
#include "transport/http_url.hpp"

#include "http_server/http_server.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <map>

using namespace kelmar;
using namespace kelmar::test;
using sim::HttpServer;
using sim::HttpServerAnswer;
using sim::HttpServerRequest;
using ::testing::HasSubstr;
using Kind = HttpServerAnswer::Kind;

namespace {

constexpr const char* host_a = "127.0.0.60";
// A second loopback address gives a second origin, which the pool test needs to show that
// connections are kept apart by host.
constexpr const char* host_b = "127.0.0.61";

// The query must arrive already escaped: "k=1%202" goes out unchanged, without a second escaping
// of its percent sign. EXPECT is used because ASSERT cannot return from a function with a result.
boost::urls::url url_of(const HttpServer& s, std::string_view path, std::string_view query = {})
{
    auto u = camera_url(s.address(), s.port(), path, query);
    EXPECT_TRUE(u.ok());
    return *u;
}

// Only the URL is set, so the method stays at its default, GET, and the request brings no limits
// of its own; tests that need one set it on the returned value.
HttpRequest get(const HttpServer& s, std::string_view path = "/")
{
    HttpRequest r;
    r.url = url_of(s, path);
    return r;
}

// The lambda holds its own copy of the answer. A test may therefore change its variable and start
// another server with it, as the piecewise test does, without altering the server that already
// runs.
HttpServer::Handler answer_with(HttpServerAnswer a)
{
    return [a](const HttpServerRequest&) { return a; };
}

struct HttpClientTest : RuntimeTest {
    // The call blocks until the answer is there, so a temporary HttpClient{} lives long enough.
    // Such a client starts with an empty pool, which tests use when they need a fresh connection.
    HttpResult<HttpResponse> send(const HttpClient& c, HttpRequest r) { return run(c.send(std::move(r))); }
};

}  // namespace

TEST_F(HttpClientTest, SendsExactlyTheRequestAndReadsTheAnswer)
{
    HttpServer server(host_a, 0, [](const HttpServerRequest&) {
        auto a = HttpServerAnswer::text(200, "hello");
        a.headers.emplace_back("X-Camera", "yes");
        return a;
    });
    HttpClient client;
    auto r = send(client, get(server, "/cgi-bin/x"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->body, "hello");
    // The server wrote "X-Camera"; finding it in lower case shows that header names are matched
    // without regard to case.
    EXPECT_EQ(r->header("x-camera").value_or(""), "yes");

    HttpRequest put;
    put.method = HttpMethod::put;
    put.url = url_of(server, "/camera/sdk/record/a", "k=1%202");
    put.headers.emplace_back("Content-Type", "application/json");
    put.body = R"({"v":1})";
    ASSERT_TRUE(send(client, put).ok());

    HttpRequest post;
    post.method = HttpMethod::post;
    post.url = url_of(server, "/p");
    ASSERT_TRUE(send(client, post).ok());

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string authority = std::string(host_a) + ":" + std::to_string(server.port());
    // The heads are compared byte for byte: Host comes first, then the caller's headers, then
    // Content-Length. The PUT body has 7 bytes. The POST has no body and still announces length 0,
    // while the GET carries no length at all.
    EXPECT_EQ(reqs[0].head, "GET /cgi-bin/x HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(reqs[1].head, "PUT /camera/sdk/record/a?k=1%202 HTTP/1.1\r\nHost: " + authority +
                                "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n");
    EXPECT_EQ(reqs[1].body, R"({"v":1})");
    EXPECT_EQ(reqs[2].head, "POST /p HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, AnswersOutsideTwoHundredAreAnswersNotFailures)
{
    HttpServer server(host_a, 0, answer_with(HttpServerAnswer::text(404, "<html>nope</html>")));
    auto r = send(HttpClient{}, get(server));
    // A result fails only when no complete answer was obtained. Callers must look at the status or
    // success() themselves, or they will take an error page for data.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->body, "<html>nope</html>");
}

TEST_F(HttpClientTest, KeepAliveConnectionsAreReusedPerOrigin)
{
    HttpServer a(host_a, 0, answer_with(HttpServerAnswer::text(200, "a")));
    HttpServer b(host_b, 0, answer_with(HttpServerAnswer::text(200, "b")));
    HttpClient client;
    // The two origins take turns, so a pool that kept just the latest connection would reconnect
    // on every request and the counts of 1 below would fail.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(client, get(a)).ok());
        ASSERT_TRUE(send(client, get(b)).ok());
    }
    EXPECT_EQ(a.connections(), 1u);
    EXPECT_EQ(b.connections(), 1u);
    EXPECT_EQ(client.idle_connections(), 2u);

    // A server that closes after each answer gets a new connection each time.
    auto closing = HttpServerAnswer::text(200, "c");
    // The connection must not go back to the pool after such an answer, so two requests have to
    // show up as two connections.
    closing.keep_alive = false;
    HttpServer c(host_a, 0, answer_with(closing));
    ASSERT_TRUE(send(client, get(c)).ok());
    ASSERT_TRUE(send(client, get(c)).ok());
    EXPECT_EQ(c.connections(), 2u);
}

TEST_F(HttpClientTest, APooledConnectionTheServerDroppedIsReplaced)
{
    HttpClient client;
    std::uint16_t port;
    {
        HttpServer first(host_a, 0, answer_with(HttpServerAnswer::text(200, "first")));
        // The port is kept because the second server must listen on the same one. Only then do
        // host and port match the pooled connection, and the client is tempted to use it.
        port = first.port();
        ASSERT_TRUE(send(client, get(first)).ok());
        ASSERT_EQ(client.idle_connections(), 1u);
    }
    HttpServer second(host_a, port, answer_with(HttpServerAnswer::text(200, "second")));
    // The client still holds the connection to the first server, which is gone. It has to notice
    // this and connect again without the caller seeing an error.
    auto r = send(client, get(second));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "second");
}

TEST_F(HttpClientTest, AKeptConnectionClosedWithoutAnAnswerIsRetriedOnceOnAFreshOne)
{
    // The server drops its first connection when the second request arrives on it, as a
    // camera does that times out idle connections just as a request goes out.
    HttpServer server(host_a, 0, [n = std::make_shared<std::map<int, int>>()](const HttpServerRequest& r) {
        if (++(*n)[r.connection] == 2 && r.connection == 1) return HttpServerAnswer::of(Kind::close);
        return HttpServerAnswer::text(200, "conn " + std::to_string(r.connection));
    });
    HttpClient client;
    ASSERT_TRUE(send(client, get(server)).ok());
    // This request is the second on connection 1, so it is dropped. The retry opens connection 2,
    // where the count starts at 1, and is answered "conn 2". Exactly two connections show that a
    // single retry was enough.
    auto r = send(client, get(server));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "conn 2");
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClient)
{
    // The server echoes the target, so every task can tell its own answer from another's; a mix-up
    // between connections would leave the count below 8.
    HttpServer server(host_a, 0, [](const HttpServerRequest& r) { return HttpServerAnswer::text(200, r.target); });
    HttpClient client;
    std::atomic<int> ok{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(spawn_fn(rt.executor(), [&, i]() -> Async<void> {
            auto r = co_await client.send(get(server, "/n" + std::to_string(i)));
            if (r.ok() && r->body == "/n" + std::to_string(i)) ++ok;
        }));
    }
    for (auto& t : tasks) run(t.join());
    EXPECT_EQ(ok, 8);
    // The number of idle connections depends on how the tasks overlapped, since a late one may
    // reuse an early one's connection. Only the upper bound is certain: eight requests need no
    // more than eight.
    EXPECT_LE(client.idle_connections(), 8u);
}

TEST_F(HttpClientTest, AHeadThatNeverComesEndsAtTheHeadLimit)
{
    // One server sends nothing, the other stops within the head. Both must end in the same error,
    // because an incomplete head is of no more use to the caller than none.
    for (auto kind : {Kind::silence, Kind::stall_head}) {
        HttpServer server(host_a, 0, answer_with(HttpServerAnswer::of(kind)));
        HttpRequest r = get(server);
        r.limits.head = 150ms;
        Stopwatch sw;
        auto res = send(HttpClient{}, r);
        ASSERT_FALSE(res.ok());
        EXPECT_GE(sw.elapsed(), 140ms);
        EXPECT_LT(sw.elapsed(), 2s);
        EXPECT_TRUE(res.error().timed_out);
        EXPECT_EQ(res.error().stage, HttpStage::head);
        // This flag tells the caller that no head was received. The trickling test below expects
        // the opposite, although both errors count as timed out.
        EXPECT_TRUE(res.error().before_head());
        EXPECT_THAT(res.error().text(), HasSubstr("did not answer within 150 ms"));
    }
}

TEST_F(HttpClientTest, ATricklingBodyEndsAtTheTotalLimit)
{
    auto a = HttpServerAnswer::text(200, std::string(1000, 'x'));
    a.kind = Kind::trickle_body;
    a.trickle_interval = 20ms;
    HttpServer server(host_a, 0, answer_with(a));
    HttpClientOptions o;
    // The head limit is far above the total, so it cannot be the one that fires. Data keeps
    // arriving every 20 ms, which leaves the 250 ms total as the only thing to end the request.
    o.limits.head = 3s;
    o.limits.total = 250ms;
    HttpClient client(o);
    Stopwatch sw;
    auto res = send(client, get(server));
    ASSERT_FALSE(res.ok());
    EXPECT_LT(sw.elapsed(), 2s);
    EXPECT_TRUE(res.error().timed_out);
    EXPECT_EQ(res.error().stage, HttpStage::body);
    EXPECT_FALSE(res.error().before_head());
    EXPECT_THAT(res.error().text(), HasSubstr("did not complete within 250 ms"));
    EXPECT_EQ(client.idle_connections(), 0u);  // a connection cut off mid-answer is not reused
}

TEST_F(HttpClientTest, OversizeAnswersAreRefused)
{
    {
        HttpServer server(host_a, 0, answer_with(HttpServerAnswer::text(200, std::string(5000, 'x'))));
        HttpRequest r = get(server);
        // The cap set on the request applies to this request alone; the next case takes its cap
        // from the client's options.
        r.limits.max_body_bytes = 1000;
        auto res = send(HttpClient{}, r);
        ASSERT_FALSE(res.ok());
        EXPECT_TRUE(res.error().too_large);
        EXPECT_EQ(res.error().stage, HttpStage::body);
        EXPECT_THAT(res.error().text(), HasSubstr("larger than 1000 bytes"));
    }
    {
        // A body without a length, ended by the connection, is capped all the same.
        auto a = HttpServerAnswer::text(200, std::string(5000, 'y'));
        // Without a length the client cannot refuse the answer from its head. It has to count
        // while it reads and stop once 4096 of the 5000 bytes are exceeded.
        a.no_length = true;
        HttpServer server(host_a, 0, answer_with(a));
        HttpClientOptions o;
        o.default_max_body_bytes = 4096;
        auto res = send(HttpClient(o), get(server));
        ASSERT_FALSE(res.ok());
        EXPECT_TRUE(res.error().too_large);
    }
    {
        auto a = HttpServerAnswer::text(200, "ok");
        // The body is two bytes long and no limit is set here, so it is the 40000-byte header that
        // breaks the client's built-in cap on the head, and the error names the head stage.
        a.headers.emplace_back("X-Padding", std::string(40000, 'p'));
        HttpServer server(host_a, 0, answer_with(a));
        auto res = send(HttpClient{}, get(server));
        ASSERT_FALSE(res.ok());
        EXPECT_TRUE(res.error().too_large);
        EXPECT_EQ(res.error().stage, HttpStage::head);
    }
}

TEST_F(HttpClientTest, BodyEndedByTheConnectionIsReadWhole)
{
    auto a = HttpServerAnswer::text(200, "until close");
    // The server's close is what marks the end of this body, so it counts as success here and not
    // as a broken answer. The connection is used up by it, hence the empty pool.
    a.no_length = true;
    HttpServer server(host_a, 0, answer_with(a));
    HttpClient client;
    auto r = send(client, get(server));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "until close");
    EXPECT_EQ(client.idle_connections(), 0u);
}

TEST_F(HttpClientTest, TransportFailuresDescribeThemselves)
{
    std::uint16_t free_port;
    {
        // The server is created just to learn a free port and is gone at the end of the block, so
        // connecting there is refused.
        HttpServer gone(host_a, 0, nullptr);
        free_port = gone.port();
    }
    HttpRequest r;
    r.url = *camera_url(host_a, free_port, "/");
    auto refused = send(HttpClient{}, r);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().stage, HttpStage::connect);
    EXPECT_THAT(refused.error().text(), HasSubstr("Could not connect to 127.0.0.60:"));
    EXPECT_FALSE(refused.error().causes.empty());

    HttpServer closing(host_a, 0, answer_with(HttpServerAnswer::of(Kind::close)));
    // A new client has no kept connection, so this close cannot be blamed on a stale one. It is
    // reported as an error, unlike the drop on a reused connection above, which is retried.
    auto closed = send(HttpClient{}, get(closing));
    ASSERT_FALSE(closed.ok());
    EXPECT_THAT(closed.error().text(), HasSubstr("closed the connection without answering"));

    HttpRequest https;
    // The URL is built directly because camera_url writes http addresses. The request stage in the
    // error means that the scheme was refused before any connection was tried.
    https.url = boost::urls::url("https://127.0.0.60/");
    auto no_tls = send(HttpClient{}, https);
    ASSERT_FALSE(no_tls.ok());
    EXPECT_EQ(no_tls.error().stage, HttpStage::request);

    HttpRequest bad_header = get(closing);
    // The line break would end this header and start a second Host line in the request. The client
    // refuses the whole request and does not try to clean the value.
    bad_header.headers.emplace_back("X-Evil", "a\r\nHost: elsewhere");
    auto refused_header = send(HttpClient{}, bad_header);
    ASSERT_FALSE(refused_header.ok());
    EXPECT_EQ(refused_header.error().stage, HttpStage::request);
}

TEST_F(HttpClientTest, AbortingTheTaskAbandonsAnUnboundedRequest)
{
    HttpServer server(host_a, 0, answer_with(HttpServerAnswer::of(Kind::silence)));
    HttpClient client;  // no limits at all
    std::atomic<bool> finished{false};
    auto task = spawn_fn(rt.executor(), [&]() -> Async<void> {
        auto r = co_await client.send(get(server));
        finished = true;
    });
    // Waiting for the request makes sure that the task is suspended on the answer when it is
    // aborted. Without this the abort could come before anything was sent and prove little.
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
    Stopwatch sw;
    task.abort();
    run(task.join());
    EXPECT_LT(sw.elapsed(), 1s);
    // The flag is set only after the await returns. That it stays false shows the coroutine was
    // abandoned there and not resumed with an error. The connection may still get a late answer,
    // so it must not be pooled.
    EXPECT_FALSE(finished);
    EXPECT_EQ(client.idle_connections(), 0u);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAskedAndNeverToAnotherHost)
{
    HttpServer server(host_a, 0, [](const HttpServerRequest& r) {
        if (r.target == "/old") {
            auto a = HttpServerAnswer::text(302, "");
            // This location is relative and has to be resolved against the request's own URL; the
            // one for "/away" is absolute and names a host other than the server's.
            a.headers.emplace_back("Location", "/new");
            return a;
        }
        if (r.target == "/away") {
            auto a = HttpServerAnswer::text(301, "");
            a.headers.emplace_back("Location", "http://127.0.0.62/elsewhere");
            return a;
        }
        return HttpServerAnswer::text(200, "arrived at " + r.target);
    });
    // A default client hands the 302 to the caller as an ordinary answer.
    auto plain = send(HttpClient{}, get(server, "/old"));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->status, 302);

    HttpClientOptions o;
    o.max_redirects = 3;
    HttpClient following(o);
    auto followed = send(following, get(server, "/old"));
    ASSERT_TRUE(followed.ok()) << followed.error().text();
    EXPECT_EQ(followed->body, "arrived at /new");

    // The redirect limit of 3 is not reached here. The new host alone is the reason for the
    // failure, so a camera cannot send the client on to another machine.
    auto away = send(following, get(server, "/away"));
    ASSERT_FALSE(away.ok());
    EXPECT_EQ(away.error().stage, HttpStage::redirect);
    EXPECT_THAT(away.error().text(), HasSubstr("another host"));
}

TEST_F(HttpClientTest, BodiesCanBeReadPieceByPiece)
{
    auto a = HttpServerAnswer::text(200, "abcdefghij");
    a.kind = Kind::trickle_body;
    // Ten characters in steps of four are sent as 4, 4 and 2. TCP may join pieces on the way, so
    // the test asks for at least two and not for exactly three.
    a.trickle_bytes = 4;
    a.trickle_interval = 10ms;
    HttpServer server(host_a, 0, answer_with(a));
    HttpClient client;
    auto opened = run(client.open(get(server)));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto reader = std::move(opened.value());
    EXPECT_EQ(reader.head().status, 200);
    std::string all;
    int pieces = 0;
    for (;;) {
        // The limit applies to the wait for one piece, not to the whole body, so a long stream may
        // run on as long as data keeps coming.
        auto p = run(reader.next_piece(1s));
        ASSERT_TRUE(p.ok()) << p.error().text();
        // An empty optional marks the end of the body; it is no error. The loop has to read up to
        // it, because the connection returns to the pool only then.
        if (!p.value()) break;
        all += *p.value();
        ++pieces;
    }
    EXPECT_EQ(all, "abcdefghij");
    EXPECT_GE(pieces, 2);
    EXPECT_EQ(client.idle_connections(), 1u);  // read to its end: back in the pool

    a.trickle_interval = 300ms;
    HttpServer slow(host_b, 0, answer_with(a));
    auto opened_slow = run(client.open(get(slow)));
    ASSERT_TRUE(opened_slow.ok());
    // The head has already arrived, so opening succeeds, and the 300 ms gap between pieces exceeds
    // this 50 ms wait. The error says "stalled" to set it apart from the head and total limits.
    auto stalled = run(opened_slow.value().next_piece(50ms));
    ASSERT_FALSE(stalled.ok());
    EXPECT_TRUE(stalled.error().timed_out);
    EXPECT_THAT(stalled.error().text(), HasSubstr("stalled for 50 ms"));
}

TEST_F(HttpClientTest, HostNamesAreLookedUp)
{
    // The server listens on the IPv4 loopback only. Where "localhost" also stands for ::1, the
    // client has to get past that address to reach it.
    HttpServer server("127.0.0.1", 0, answer_with(HttpServerAnswer::text(200, "by name")));
    HttpRequest r;
    r.url = *camera_url("localhost", server.port(), "/");
    r.limits.total = 2s;
    auto res = send(HttpClient{}, r);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->body, "by name");
}

// ---- Addresses and texts ----------------------------------------------------------------

TEST(CameraHost, OnlyHostNamesAndIpLiteralsPass)
{
    // Blanks around the host are dropped and a bare IPv6 address gains brackets, so the result can
    // go straight into a URL. Case, underscores and a trailing dot are left as they are.
    const std::pair<const char*, const char*> good[] = {
        {"192.168.1.5", "192.168.1.5"}, {"  10.0.0.7\t", "10.0.0.7"}, {"cam-1.studio.local", "cam-1.studio.local"},
        {"CAM_2", "CAM_2"},           {"::1", "[::1]"},             {"[fe80::1]", "[fe80::1]"},
        {"camera.", "camera."},
    };
    for (const auto& [in, out] : good) {
        auto h = check_camera_host(in);
        ASSERT_TRUE(h.ok()) << in;
        EXPECT_EQ(*h, out);
    }
    // Each entry would reach beyond the host part of a URL or is no valid name: a path, user,
    // query, fragment, escape or scheme, an empty label, an unclosed bracket, a zone, a letter
    // outside ASCII. "cam:80" fails as well, because a port belongs to parse_camera_authority.
    const char* bad[] = {"",           "   ",         "a b",       "cam/../x",     "user@cam",   "cam?x=1", "cam#frag",
                         "cam%2Fx",     "a..b",        ".",         "cam:80",       "[::1",       "fe80::1%eth0",
                         "http://cam", "caméra.local", "x\r\nHost"};
    for (const char* in : bad) {
        auto h = check_camera_host(in);
        EXPECT_FALSE(h.ok()) << in;
    }
    EXPECT_EQ(check_camera_host("a b").error(), "The camera address \"a b\" is not a host name or an IP address.");
}

TEST(CameraHost, AuthorityWithAndWithoutPort)
{
    auto a = parse_camera_authority(" 10.0.0.5:8080 ", 80);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->host, "10.0.0.5");
    EXPECT_EQ(a->port, 8080);
    auto b = parse_camera_authority("[::1]:81", 80);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->host, "[::1]");
    EXPECT_EQ(b->port, 81);
    // The colons of a bare IPv6 address must not be read as a port separator, so "::1" gets the
    // default port. A port for such an address needs the brackets, as in "[::1]:81".
    auto c = parse_camera_authority("::1", 80);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->port, 80);
    // A colon demands a complete port from 1 to 65535: an empty one, 0, 99999 and "8x" fail and do
    // not fall back to the default. The host part is still checked, so "a/b:80" fails despite its
    // good port.
    for (const char* in : {"cam:", "cam:0", "cam:99999", "cam:8x", "[::1]x", "a/b:80"})
        EXPECT_FALSE(parse_camera_authority(in, 80).ok()) << in;
}

TEST(CameraHost, UrlsAreBuiltAndPinned)
{
    auto u = camera_url(" 127.0.0.5 ", 80, "/cgi-bin/aw_ptz", "cmd=%23O&res=1");
    ASSERT_TRUE(u.ok());
    // The port is written even when it is 80, and the %23 of the query is not escaped again into
    // %2523.
    EXPECT_EQ(u->buffer(), "http://127.0.0.5:80/cgi-bin/aw_ptz?cmd=%23O&res=1");
    auto v6 = camera_url("::1", 8080, "/onvif/device_service");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->buffer(), "http://[::1]:8080/onvif/device_service");
    EXPECT_FALSE(camera_url("cam/x", 80, "/").ok());
    // Paths from the code are escaped where they must be; they never change the target.
    EXPECT_EQ(camera_url("cam", 80, "/a b?c")->buffer(), "http://cam:80/a%20b%3Fc");

    // Only the host is replaced. The port 8080, the path and the query survive, while the user
    // name, password and fragment are dropped, so credentials inside a camera's own URL are not
    // passed on.
    auto pinned = with_camera_host(boost::urls::url_view("http://user:pw@10.9.9.9:8080/onvif/ptz?a=1#f"), "127.0.0.70");
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(pinned->buffer(), "http://127.0.0.70:8080/onvif/ptz?a=1");
}

TEST(HttpText, Utf8IsDecodedWithReplacements)
{
    EXPECT_EQ(utf8_lossy("plain ä €"), "plain ä €");
    // The literal is split because a hexadecimal escape takes in every hex digit that follows:
    // "\xFFb" would be read as one escape and not as the byte FF and a "b".
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");           // cut-off sequence: one replacement
    // A cut-off but valid start counts as one error, whereas here neither byte can begin or
    // continue a valid sequence, so each gets its own replacement. The surrogate below gives three
    // for the same reason.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(trim_ascii(" \t x y \r\n"), "x y");
}

TEST(HttpText, ReasonPhrases)
{
    EXPECT_EQ(http_reason_phrase(404), "Not Found");
    EXPECT_EQ(http_reason_phrase(200), "OK");
    // An unknown code gives an empty phrase, so a caller that builds a message has to cope with a
    // missing text.
    EXPECT_EQ(http_reason_phrase(599), "");
}
