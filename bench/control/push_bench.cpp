// One remote-control push to 16 connected clients: the time from the send on the push
// broadcast until every client has read the line, beside bare writes of the same text to
// 16 sockets measured with the same readers in the same run.
#include "bench_support.hpp"
#include "control/control_server.hpp"
#include "recording_event_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelmar;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 16;

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    return fd;
}

// One thread per client socket; each counts the lines it reads.
class Readers {
public:
    explicit Readers(std::vector<int> fds) : fds_(std::move(fds))
    {
        for (int fd : fds_)
            threads_.emplace_back([this, fd] {
                char buf[65536];
                for (;;) {
                    auto n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) return;
                    for (ssize_t i = 0; i < n; ++i)
                        if (buf[i] == '\n') lines_.fetch_add(1, std::memory_order_release);
                }
            });
    }
    ~Readers()
    {
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    std::uint64_t lines() const { return lines_.load(std::memory_order_acquire); }
    void wait_for(std::uint64_t n) const
    {
        while (lines() < n) std::this_thread::yield();
    }

private:
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> lines_{0};
};

const std::string kText = std::string(R"({"type":"channel","id":3,"name":"CAM 3","enabled":true,"status":"online",)") +
                          std::string(520, ' ') + "}";

void BM_PushToSixteenClients(benchmark::State& state)
{
    Runtime rt(2, 1);
    RecordingEventSink events;
    auto server = std::make_shared<ControlServer>(rt.executor(), events, std::make_shared<DeskChangeMarks>());
    server->set_handlers([]() -> Async<std::vector<std::string>> { co_return std::vector<std::string>{"hello"}; },
                         [](std::string) -> Async<std::string> { co_return std::string("{}"); });
    block_on(rt.executor(), server->apply({true, 0, false}));
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(connect_to(server->status().port));
    Readers readers(fds);
    readers.wait_for(kClients);  // the greetings

    // The bare reference: accepted sockets of our own, written one after the other.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(listener, 32);
    socklen_t len = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);
    std::vector<int> bare_clients, bare_servers;
    for (int i = 0; i < kClients; ++i) {
        bare_clients.push_back(connect_to(ntohs(any.sin_port)));
        int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bare_servers.push_back(s);
    }
    Readers bare(bare_clients);
    const std::string line = kText + "\n";

    std::vector<double> ours, reference;
    std::uint64_t seen = kClients, bare_seen = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        server->push_broadcast.send(kText);
        seen += kClients;
        readers.wait_for(seen);
        ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

        t0 = Clock::now();
        for (int s : bare_servers) ::send(s, line.data(), line.size(), MSG_NOSIGNAL);
        bare_seen += kClients;
        bare.wait_for(bare_seen);
        reference.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    kelmar::bench::report_beside_bare(state, ours, reference);
    for (int s : bare_servers) ::close(s);
    ::close(listener);
}
BENCHMARK(BM_PushToSixteenClients)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return kelmar::bench::run_benchmarks(argc, argv); }
