// The remote-control transport against loopback clients: greeting, line framing, the
// limits on what one client may hold, applies that rebind or close, and the resynchronising
// of a client that fell behind the pushes. The line handler here is the test's own.
#include "control/control_server.hpp"
#include "line_client.hpp"
#include "recording_event_sink.hpp"
#include "run_task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>
#include <thread>

namespace kelmar {
namespace {

using test_support::LineClient;
using test_support::eventually;
using namespace std::chrono_literals;

class ControlServerTest : public ::testing::Test {
protected:
    void start(ControlLimits limits = {}, ControlConfig config = {true, 0, false})
    {
        server = std::make_shared<ControlServer>(rt.executor(), events, std::make_shared<DeskChangeMarks>(), limits);
        server->set_handlers(
            []() -> Async<std::vector<std::string>> { co_return std::vector<std::string>{"hello", "greeting"}; },
            [this](std::string line) -> Async<std::string> {
                const int now = ++running;
                for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
                if (gated) co_await gate.pop();
                if (delay.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor, delay);
                    co_await t.async_wait(asio::use_awaitable);
                }
                --running;
                co_return "re:" + line;
            });
        apply(config);
    }
    void apply(ControlConfig config) { test_support::run_task(rt, server->apply(config)); }
    std::uint16_t port() const { return server->status().port; }

    // A connected client that has read its greeting.
    std::unique_ptr<LineClient> greeted()
    {
        auto c = std::make_unique<LineClient>(port());
        EXPECT_EQ(c->read_line(), "hello");
        EXPECT_EQ(c->read_line(), "greeting");
        return c;
    }

    // What the server's tasks and the line handler touch is declared before the runtime,
    // so it outlives the runtime's threads: a client that closes at the end of a test still
    // makes the server emit its status on the way out.
    RecordingEventSink events;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    bool gated = false;
    UnboundedQueue<int> gate;
    std::chrono::milliseconds delay{0};
    Runtime rt{2, 1};
    std::shared_ptr<ControlServer> server;
};

TEST_F(ControlServerTest, GreetsThenAnswersEveryLineThatIsNotBlank)
{
    start();
    auto c = greeted();
    // LF and CR LF end a line; blank lines, a lone CR and spaces get no reply; a line is
    // handed over untrimmed.
    c->send_raw("one\r\n\n   \n\r\n\t\n  two \n");
    EXPECT_EQ(c->read_line(), "re:one");
    EXPECT_EQ(c->read_line(), "re:  two ");
    c->send_line("three");
    EXPECT_EQ(c->read_line(), "re:three");
}

TEST_F(ControlServerTest, CountsClientsAndReportsEachChange)
{
    start();
    EXPECT_NE(port(), 0) << "port 0 reports the port the system chose";
    EXPECT_EQ(control_status_to_json(server->status()),
              fmt::format(R"({{"listening":true,"port":{},"clients":0,"error":null,"addresses":[],"network":false}})", port()));
    {
        auto c = greeted();
        EXPECT_EQ(server->client_count(), 1u);
    }
    ASSERT_TRUE(eventually([&] { return server->client_count() == 0; }));
    std::vector<std::size_t> counts;
    for (auto& e : events.named("control-status")) counts.push_back(nlohmann::json::parse(e.payload)["clients"]);
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 1, 0}));
}

TEST_F(ControlServerTest, APortInUseIsReportedWithTheSystemsText)
{
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const auto busy = taken.local_endpoint().port();
    start({}, {true, busy, false});
    const auto s = server->status();
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(s.port, busy);
    EXPECT_EQ(s.error, fmt::format("Port {} is not available: Address already in use (os error 98)", busy));
}

TEST_F(ControlServerTest, APortChangeKeepsClientsAndDisablingClosesThem)
{
    start();
    const auto first = port();
    auto c = greeted();
    apply({true, 0, false});
    EXPECT_NE(port(), first);
    EXPECT_FALSE(LineClient(first).connected()) << "the old port no longer listens";
    c->send_line("still");
    EXPECT_EQ(c->read_line(), "re:still");
    auto d = greeted();

    const auto second = port();
    apply({false, second, false});
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_TRUE(d->closed_by_server());
    ASSERT_TRUE(eventually([&] { return server->client_count() == 0; }));
    EXPECT_EQ(control_status_to_json(server->status()),
              fmt::format(R"({{"listening":false,"port":{},"clients":0,"error":null,"addresses":[],"network":false}})", second));
    EXPECT_FALSE(LineClient(second).connected());
}

TEST_F(ControlServerTest, TheClientAfterTheLimitIsClosedAtOnce)
{
    start();
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(greeted());
    LineClient extra(port());
    EXPECT_FALSE(extra.read_line(2000ms)) << "no greeting";
    EXPECT_TRUE(extra.closed_by_server(100ms));
    clients.pop_back();
    ASSERT_TRUE(eventually([&] { return server->client_count() == 15; }));
    clients.push_back(greeted());
}

TEST_F(ControlServerTest, ALineLongerThanTheLimitClosesItsConnection)
{
    start();
    auto c = greeted();
    const std::string longest(64 * 1024, 'a');
    c->send_line(longest);
    EXPECT_EQ(c->read_line(), "re:" + longest);
    c->send_raw(longest + "b");  // no line end yet, and already too long
    EXPECT_TRUE(c->closed_by_server());
    auto d = greeted();
    d->send_raw("\xC3\x28\n");  // not UTF-8
    EXPECT_TRUE(d->closed_by_server());
}

TEST_F(ControlServerTest, AtMostEightLinesOfOneClientRunAndNoneIsDropped)
{
    gated = true;
    start();
    auto c = greeted();
    std::string burst;
    for (int i = 0; i < 12; ++i) burst += fmt::format("l{}\n", i);
    c->send_raw(burst);
    ASSERT_TRUE(eventually([&] { return running.load() == 8; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peak.load(), 8);
    for (int i = 0; i < 12; ++i) gate.push(i);
    std::set<std::string> replies;
    for (int i = 0; i < 12; ++i) replies.insert(c->read_line().value_or("none"));
    EXPECT_EQ(replies.size(), 12u);
    EXPECT_FALSE(replies.count("none"));
}

TEST_F(ControlServerTest, TheLastLinesAreAnsweredAfterTheClientHalfCloses)
{
    delay = 150ms;
    start();
    auto c = greeted();
    c->send_raw("first\nlast");  // the last one without a line end
    c->shutdown_write();
    std::set<std::optional<std::string>> got{c->read_line(), c->read_line()};
    EXPECT_EQ(got, (std::set<std::optional<std::string>>{"re:first", "re:last"}));
    EXPECT_TRUE(c->closed_by_server());
}

TEST_F(ControlServerTest, AClientWhoseWritesStallIsClosed)
{
    start({.write_stall = 300ms});
    LineClient c(port(), {.receive_buffer = 2048});
    ASSERT_TRUE(eventually([&] { return server->client_count() == 1; }));
    const std::string text(4000, 'x');
    for (int i = 0; i < 4000 && server->client_count() == 1; ++i) {
        server->push_broadcast.send(text);
        if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(eventually([&] { return server->client_count() == 0; }));
}

TEST_F(ControlServerTest, AClientThatFellBehindIsGreetedAfresh)
{
    start();
    LineClient c(port(), {.receive_buffer = 4096});
    EXPECT_EQ(c.read_line(), "hello");
    EXPECT_EQ(c.read_line(), "greeting");
    const std::string pad(1000, '.');
    constexpr int kPushes = 3000;
    for (int i = 0; i < kPushes; ++i) server->push_broadcast.send(fmt::format("p{} {}", i, pad));

    // What arrives: some pushes in order, then a fresh greeting in place of the rest.
    int pushes = 0, hellos = 0, last = -1;
    bool in_order = true;
    while (auto line = c.read_line(300ms)) {
        if (*line == "hello") {
            ++hellos;
            EXPECT_EQ(c.read_line(), "greeting");
            continue;
        }
        const int n = std::stoi(line->substr(1));
        ++pushes;
        if (n <= last) in_order = false;
        last = n;
    }
    EXPECT_GE(hellos, 1);
    EXPECT_LT(pushes, kPushes) << "the lost pushes are not sent";
    EXPECT_TRUE(in_order);
    // After the greeting, only what is pushed later: the client is up to date.
    for (int i = 0; i < 3; ++i) server->push_broadcast.send(fmt::format("q{}", i));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read_line(), fmt::format("q{}", i));
}

}  // namespace
}  // namespace kelmar
