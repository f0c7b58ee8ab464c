// Hosts on the far side that are no camera, on the probe ports: TCP listeners (80, 5678,
// 49152) and a UDP socket (52381), bound to one address or to every address of the far
// namespace. They record where each connection and datagram was addressed, so a test sees
// which hosts were probed, and how many connections were open at once.
//
//   hold:       connections are accepted and kept open, silent, until the prober closes
//               them; otherwise they are closed at once.
//   answer_udp: every datagram gets at once a one-byte answer that is no VISCA reply;
//               otherwise datagrams get no answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelmar::test_support {

struct FarHostsOptions {
    std::string address = "0.0.0.0";
    bool hold = false;
    bool answer_udp = true;
    std::vector<std::uint16_t> tcp_ports{80, 5678, 49152};
    bool udp = true;  // port 52381
};

class FarHosts {
public:
    // Binds in the calling thread's network namespace.
    explicit FarHosts(FarHostsOptions options);
    ~FarHosts();
    FarHosts(const FarHosts&) = delete;
    FarHosts& operator=(const FarHosts&) = delete;

    // Addresses that got a connection on `port` (TCP) or a datagram (port 52381).
    std::set<std::string> targets(std::uint16_t port) const;
    // The most connections open at one time (all ports together).
    std::size_t peak_open() const;
    std::size_t connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::test_support
