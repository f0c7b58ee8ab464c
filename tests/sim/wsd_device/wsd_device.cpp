/*
 * Plays the device side of WS-Discovery on one background thread. The constructor opens the
 * sockets and the stop pipe before it starts the thread; the thread records each datagram, then
 * may reply to its sender. A test reads the record and the answer count from its own thread while
 * this goes on. The destructor wakes the thread through the pipe and joins it before closing the
 * descriptors.
 */
#include "wsd_device/wsd_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelmar::sim {

namespace {

// Works in one pass over the input, so an ampersand it has written itself is not escaped a second
// time.
std::string escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Looks for the closing text only after the end of the opening one, and gives an empty string when
// either is missing. For "x[ab]y]" with "[" and "]", a is 1, b is 4 and the result is the 2
// characters from position 2, "ab".
std::string between(const std::string& s, const std::string& open, const std::string& close)
{
    const auto a = s.find(open);
    if (a == std::string::npos) return {};
    const auto b = s.find(close, a + open.size());
    if (b == std::string::npos) return {};
    return s.substr(a + open.size(), b - a - open.size());
}

// Takes a numeric IPv4 address only, not a host name. inet_pton does not set errno for malformed
// text, so this throws by itself instead of going through fail().
in_addr parse(const std::string& text)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::runtime_error("wsd: bad address " + text);
    return a;
}

// Reads errno, so it must be called directly after the system call that failed.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("wsd: " + what + ": " + std::strerror(errno));
}

}  // namespace

// The options and descriptors are set before the thread starts and only read while it runs, so
// they need no lock; m guards received, and answers is atomic.
struct WsdDevice::Impl {
    WsdDeviceOptions options;
    int listen_fd = -1;
    int send_fd = -1;
    // -1 marks a descriptor that was not opened, which the destructor skips.
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    mutable std::mutex m;
    std::vector<WsdReceived> received;
    std::atomic<std::size_t> answers{0};

    std::string answer_for(const std::string& probe) const
    {
        if (options.raw_answer) return *options.raw_answer;
        // The search leaves out the namespace prefix, so a probe may use any. Without a match the
        // RelatesTo element is sent empty.
        const std::string relates = between(probe, "MessageID>", "</");
        return R"(<?xml version="1.0" encoding="UTF-8"?>)"
               R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope")"
               R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
               R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
               R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:tds="http://www.onvif.org/ver10/device/wsdl">)"
               "<SOAP-ENV:Header><wsa:MessageID>uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9</wsa:MessageID>"
               "<wsa:RelatesTo>" + escape(relates) + "</wsa:RelatesTo>"
               "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
               "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
               "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
               "<wsa:EndpointReference><wsa:Address>urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9</wsa:Address></wsa:EndpointReference>"
               "<d:Types>" + escape(options.types) + "</d:Types>"
               "<d:Scopes>" + escape(options.scopes) + "</d:Scopes>"
               "<d:XAddrs>" + escape(options.xaddrs) + "</d:XAddrs>"
               "<d:MetadataVersion>1</d:MetadataVersion>"
               "</d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    }

    void run()
    {
        // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut.
        std::vector<char> buf(65536);
        for (;;) {
            // The poll has no timeout; the pipe is what ends the wait when the device is
            // destroyed.
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the socket, so a stop wins over datagrams still queued.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(listen_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const std::string text(buf.data(), static_cast<std::size_t>(n));
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
            {
                // Recorded before the filter and the reply: other messages and unanswered probes
                // are kept too, and a prober that has its answer will find its probe in
                // received().
                std::lock_guard lk(m);
                received.push_back({std::string(host) + ":" + std::to_string(ntohs(from.sin_port)), text});
            }
            // Matches the end of a Probe tag whatever its prefix. "ProbeMatches>" does not contain
            // this text, so another device's answer gets no reply.
            if (!options.answer || text.find("Probe>") == std::string::npos) continue;
            const std::string reply = answer_for(text);
            if (::sendto(send_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) >= 0)
                ++answers;
        }
    }
};

WsdDevice::WsdDevice(WsdDeviceOptions options) : impl_(std::make_unique<Impl>())
{
    auto& d = *impl_;
    d.options = std::move(options);
    const in_addr own = parse(d.options.address);

    d.listen_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.listen_fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(d.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(3702);
    // Bound to the wildcard because on Linux a socket bound to the unicast address would not get
    // datagrams sent to the group.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(d.listen_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fail("bind 3702");
    ip_mreq group{};
    group.imr_multiaddr = parse("239.255.255.250");
    group.imr_interface = own;
    if (::setsockopt(d.listen_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) fail("join group");

    d.send_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (d.send_fd < 0) fail("socket");
    sockaddr_in self{};
    self.sin_family = AF_INET;
    // The port stays 0, so replies leave from the device's address but from a port the system
    // picks, not 3702.
    self.sin_addr = own;
    if (::bind(d.send_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) fail("bind " + d.options.address);
    if (::pipe2(d.stop_pipe, O_CLOEXEC) != 0) fail("pipe");
    // Started last, when every descriptor is valid. The captured reference stays good because Impl
    // lives on the heap until the destructor has joined.
    d.thread = std::thread([&d] { d.run(); });
}

WsdDevice::~WsdDevice()
{
    auto& d = *impl_;
    if (d.thread.joinable()) {
        (void)!::write(d.stop_pipe[1], "x", 1);
        // Joining before the close keeps the thread from polling a descriptor number that is
        // closed or already reused.
        d.thread.join();
    }
    for (int fd : {d.listen_fd, d.send_fd, d.stop_pipe[0], d.stop_pipe[1]})
        if (fd >= 0) ::close(fd);
}

// Returns a copy made under the lock, so the caller can walk it while the thread adds more.
std::vector<WsdReceived> WsdDevice::received() const
{
    std::lock_guard lk(impl_->m);
    return impl_->received;
}

// Counts sends the system accepted. It rises after the send, so a prober can hold its answer a
// moment before the count shows it.
std::size_t WsdDevice::answers_sent() const { return impl_->answers.load(); }

}  // namespace kelmar::sim
