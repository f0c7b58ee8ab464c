// The remote-control transport against loopback clients: greeting, line framing, the
// limits on what one client may hold, applies that rebind or close, and the resynchronising
// of a client that fell behind the pushes. The line handler here is the test's own.
#include "control/control_server.hpp"
#include "core/tcp_keepalive.hpp"
#include "line_client.hpp"
#include "recording_event_sink.hpp"
#include "run_task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

// While a test sets an error here, every accept of this process fails with it; the
// calls are counted.
std::atomic<int> g_accept_failure{0};
std::atomic<int> g_failed_accepts{0};

extern "C" int accept4(int fd, struct sockaddr* __restrict addr, socklen_t* __restrict len, int flags)
{
    using Accept = int (*)(int, struct sockaddr*, socklen_t*, int);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept4"));
    if (const int e = g_accept_failure.load()) {
        ++g_failed_accepts;
        errno = e;
        return -1;
    }
    return real(fd, addr, len, flags);
}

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
                ++handled;
                const int now = ++running;
                for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
                if (gated) co_await gate.pop();
                if (delay.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor, delay);
                    co_await t.async_wait(asio::use_awaitable);
                }
                --running;
                if (reply_pad > 0) co_return "re:" + line + " " + std::string(reply_pad, '.');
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
    std::atomic<int> handled{0};
    std::size_t reply_pad = 0;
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

TEST_F(ControlServerTest, ALineIsInFlightUntilItsReplyIsWritten)
{
    // A client that sends fast and reads slowly: the replies it has not taken count against
    // its eight lines in flight, so its reading pauses instead of its queue growing.
    reply_pad = 64 * 1024;
    start();
    LineClient c(port(), {.receive_buffer = 4096});
    EXPECT_EQ(c.read_line(), "hello");
    EXPECT_EQ(c.read_line(), "greeting");
    constexpr int kLines = 1000;
    std::string burst;
    for (int i = 0; i < kLines; ++i) burst += fmt::format("l{}\n", i);
    c.send_raw(burst);
    // Handled: eight waiting for their replies, and what the socket buffers took.
    for (int seen = -1; handled.load() != seen;) {
        seen = handled.load();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(handled.load(), kLines / 2);

    // Reading on, the client gets every reply.
    std::set<std::string> replies;
    for (int i = 0; i < kLines; ++i) {
        auto line = c.read_line();
        replies.insert(line ? line->substr(0, line->find(' ')) : "none");
    }
    EXPECT_EQ(replies.size(), std::size_t(kLines));
    EXPECT_FALSE(replies.count("none"));
}

// The descriptors of this process's sockets whose own end is on `port`.
std::vector<int> sockets_on(std::uint16_t port)
{
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port)
            out.push_back(fd);
    }
    ::closedir(dir);
    return out;
}

TEST_F(ControlServerTest, ItsSocketsStayOutOfChildProcessesAndDeadClientsAreNoticed)
{
    start();
    auto c = greeted();
    int listeners = 0, connections = 0;
    for (const int fd : sockets_on(port())) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "close-on-exec";
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            ++listeners;
            continue;
        }
        ++connections;
        int on = 0, idle = 0;
        len = sizeof on;
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        len = sizeof idle;
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        EXPECT_EQ(on, 1) << "keep-alive";
        EXPECT_EQ(idle, kTcpKeepAliveIdleSeconds);
    }
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(connections, 1);
}

// In a process of its own (a child re-run of this test): with no file descriptor left, a
// waiting connection cannot be accepted and every accept fails at once. The accept loop
// pauses rather than spinning a worker, and accepts the connection once descriptors are free.
[[noreturn]] void accept_without_descriptors()
{
    RecordingEventSink events;
    Runtime rt{2, 1};
    auto server = std::make_shared<ControlServer>(rt.executor(), events, std::make_shared<DeskChangeMarks>());
    server->set_handlers([]() -> Async<std::vector<std::string>> { co_return std::vector<std::string>{"hello"}; },
                         [](std::string line) -> Async<std::string> { co_return line; });
    test_support::run_task(rt, server->apply({true, 0, false}));
    const std::uint16_t port = server->status().port;

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int highest = client;
    for (const int fd : sockets_on(port)) highest = std::max(highest, fd);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highest + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> spare;
    for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) spare.push_back(fd);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::_Exit(3);

    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(500ms);
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
    if (used > 150ms) {
        std::fprintf(stderr, "the accept loop spun: %lld ms of processor time in 500 ms\n",
                     static_cast<long long>(used.count()));
        std::_Exit(1);
    }

    for (const int fd : spare) ::close(fd);
    pollfd p{client, POLLIN, 0};
    char greeting[6] = {};
    if (::poll(&p, 1, 5000) != 1 || ::recv(client, greeting, 6, 0) != 6 || std::string(greeting, 6) != "hello\n") {
        std::fprintf(stderr, "not greeted once descriptors were free\n");
        std::_Exit(2);
    }
    std::_Exit(0);
}

TEST(ControlServerDescriptors, OutOfDescriptorsTheAcceptLoopPausesAndThenAccepts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(accept_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// An accept that fails with any error but the loop's own end pauses the loop rather than
// spinning it; once accepts work again the waiting client is greeted.
TEST_F(ControlServerTest, EveryAcceptErrorPausesTheLoop)
{
    start();
    for (const int error : {ENOBUFS, ENOMEM, EMFILE}) {
        g_failed_accepts = 0;
        g_accept_failure = error;
        LineClient client(port());  // wakes the loop, which then fails
        ASSERT_TRUE(eventually([] { return g_failed_accepts.load() > 0; }));
        std::this_thread::sleep_for(500ms);
        const int failed = g_failed_accepts.load();
        g_accept_failure = 0;
        EXPECT_LE(failed, 4) << "accepts failing with " << std::strerror(error) << " in 500 ms";
        EXPECT_EQ(client.read_line(), "hello");
    }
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
