/*
 * Plays hosts that accept probes but are no camera, with one epoll thread doing all the work. The
 * constructor binds the sockets in the caller's namespace and hands them to that thread, which
 * accepts, drains and answers until a byte arrives on the stop pipe. Once it runs, the listeners
 * and the held connections are touched by that thread alone and need no lock; the recorded
 * addresses and the counters are shared with the test's thread under one mutex. The destructor
 * joins the thread before it closes any descriptor.
 */
#include "far_hosts.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelmar::test_support {

namespace {

constexpr std::uint16_t kUdpPort = 52381;

std::string text_of(in_addr a)
{
    // Zeroed, so a failed conversion yields an empty string.
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Reports errno, so call it right after the failed system call, before anything else can overwrite
// it.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("far hosts: " + what + ": " + std::strerror(errno));
}

}  // namespace

struct FarHosts::Impl {
    FarHostsOptions options;
    int epoll_fd = -1;
    // The read end sits in the epoll set; the destructor writes to the other end.
    int stop_fd[2] = {-1, -1};
    int udp_fd = -1;
    std::map<int, std::uint16_t> listeners;  // fd → port
    // Held connections only; stays empty when `hold` is off.
    std::set<int> open;
    std::thread thread;

    // Guards `targets`, `peak` and `total`, which the test may read while the thread is still
    // running.
    mutable std::mutex m;
    std::map<std::uint16_t, std::set<std::string>> targets;
    std::size_t peak = 0;
    std::size_t total = 0;

    // Level-triggered, so a descriptor with something left to read is reported again. The stored
    // fd is what run() dispatches on.
    void watch(int fd, std::uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
    }

    void close_conn(int fd)
    {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // The kernel reuses the number for a later accept, so a stale entry here would stand for
        // the wrong connection.
        open.erase(fd);
    }

    void accept_all(int listener, std::uint16_t port)
    {
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            // The connection's own local address is the one the prober dialled, even when the
            // listener is bound to 0.0.0.0.
            sockaddr_in self{};
            socklen_t slen = sizeof self;
            ::getsockname(c, reinterpret_cast<sockaddr*>(&self), &slen);
            {
                std::lock_guard lk(m);
                targets[port].insert(text_of(self.sin_addr));
                ++total;
                // The new connection is not in `open` yet, hence the one: with 95 held, this
                // accept makes the peak 96.
                if (options.hold) peak = std::max(peak, open.size() + 1);
            }
            if (options.hold) {
                open.insert(c);
                watch(c, EPOLLIN | EPOLLRDHUP);
            } else {
                ::close(c);
            }
        }
    }

    // Discards whatever the prober sends and closes only when the stream ends or fails; running
    // out of data leaves the connection held.
    void drain(int fd)
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_conn(fd);  // end of stream or error: the prober is gone
            return;
        }
    }

    // Takes datagrams until the non-blocking socket has none left. The destination comes from the
    // IP_PKTINFO control message, because a socket bound to every address cannot tell it
    // otherwise.
    void datagrams()
    {
        for (;;) {
            char buf[2048];
            char control[256];
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (::recvmsg(udp_fd, &msg, 0) < 0) return;
            in_addr to{};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            {
                std::lock_guard lk(m);
                targets[kUdpPort].insert(text_of(to));
            }
            if (!options.answer_udp) continue;
            // Answered from the address it was sent to, as the prober's socket expects.
            char reply = 0x42;
            iovec out_iov{&reply, 1};
            // CMSG_SPACE counts the trailing padding the buffer needs; the header's CMSG_LEN
            // leaves it out.
            char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr out{};
            out.msg_name = &from;
            out.msg_namelen = sizeof from;
            out.msg_iov = &out_iov;
            out.msg_iovlen = 1;
            out.msg_control = out_control;
            out.msg_controllen = sizeof out_control;
            cmsghdr* c = CMSG_FIRSTHDR(&out);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // Sets the source address of the reply. The interface index stays 0, which leaves the
            // route to the kernel.
            info.ipi_spec_dst = to;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            ::sendmsg(udp_fd, &out, 0);
        }
    }

    void run()
    {
        epoll_event events[256];
        for (;;) {
            const int n = ::epoll_wait(epoll_fd, events, 256, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Closed connections first, then new ones: a prober closes one connection
            // before it opens the next with the same permit, and counting them in the
            // other order would see both open at once.
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // Connections still held are left for the destructor.
                if (fd == stop_fd[0]) return;
                if (open.count(fd)) drain(fd);
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // A number closed in the first pass may already belong to a connection accepted in
                // this one. Its old event matches neither a listener nor the UDP socket and is
                // passed over.
                if (auto it = listeners.find(fd); it != listeners.end()) accept_all(fd, it->second);
                else if (fd == udp_fd) datagrams();
            }
        }
    }
};

FarHosts::FarHosts(FarHostsOptions options) : impl_(std::make_unique<Impl>())
{
    auto& d = *impl_;
    d.options = std::move(options);
    in_addr bind_to{};
    if (::inet_pton(AF_INET, d.options.address.c_str(), &bind_to) != 1) throw std::runtime_error("far hosts: bad address");
    d.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (d.epoll_fd < 0) fail("epoll");
    if (::pipe2(d.stop_fd, O_CLOEXEC) != 0) fail("pipe");
    d.watch(d.stop_fd[0], EPOLLIN);

    // Every socket is non-blocking: accept_all and datagrams loop until a call fails, and would
    // otherwise block the only thread.
    const auto make = [&](int type, std::uint16_t port) {
        const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("socket");
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr = bind_to;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind port " + std::to_string(port));
        return fd;
    };
    for (std::uint16_t port : d.options.tcp_ports) {
        const int fd = make(SOCK_STREAM, port);
        if (::listen(fd, 1024) != 0) fail("listen");
        d.listeners[fd] = port;
        d.watch(fd, EPOLLIN);
    }
    if (d.options.udp) {
        d.udp_fd = make(SOCK_DGRAM, kUdpPort);
        int one = 1;
        ::setsockopt(d.udp_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        d.watch(d.udp_fd, EPOLLIN);
    }
    // Started last, when all descriptors and maps are in place, since the thread reads them
    // without a lock.
    d.thread = std::thread([&d] { d.run(); });
}

FarHosts::~FarHosts()
{
    auto& d = *impl_;
    if (d.thread.joinable()) {
        (void)!::write(d.stop_fd[1], "x", 1);
        d.thread.join();
    }
    // With the thread joined, `open` can be read here without a race.
    for (int fd : d.open) ::close(fd);
    for (auto& [fd, port] : d.listeners) ::close(fd);
    for (int fd : {d.udp_fd, d.epoll_fd, d.stop_fd[0], d.stop_fd[1]})
        if (fd >= 0) ::close(fd);
}

std::set<std::string> FarHosts::targets(std::uint16_t port) const
{
    std::lock_guard lk(impl_->m);
    auto it = impl_->targets.find(port);
    // Returns a copy made under the lock; a port that was never probed gives an empty set.
    return it == impl_->targets.end() ? std::set<std::string>{} : it->second;
}

std::size_t FarHosts::peak_open() const
{
    std::lock_guard lk(impl_->m);
    return impl_->peak;
}

std::size_t FarHosts::connections() const
{
    std::lock_guard lk(impl_->m);
    return impl_->total;
}

}  // namespace kelmar::test_support
