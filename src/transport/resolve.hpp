// Camera address resolution: a configured host text and port to one socket address.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// One resolved camera address; the same address serves the UDP and the TCP carriers.
struct SocketAddress {
    asio::ip::address address;
    std::uint16_t port = 0;

    asio::ip::udp::endpoint udp() const { return {address, port}; }
    asio::ip::tcp::endpoint tcp() const { return {address, port}; }
    // "192.168.1.20:52381", "[fe80::1]:52381"
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// The system resolver's answer for a host name: its addresses in the resolver's order,
// or its own failure text.
using HostResolver = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;

// getaddrinfo, blocking; the resolver's failure text is gai_strerror's.
Result<std::vector<asio::ip::address>> system_resolve_host(const std::string& host);

// Trims the host; a literal IPv4 or IPv6 address is used as it is; otherwise the name is
// resolved on the blocking pool (never on the run time's threads), every IPv4 address is
// put before every IPv6 address (stable) and the first is taken. No address at all gives
// "cannot resolve {}" with the host as given.
Async<Result<SocketAddress>> resolve_camera_host(asio::thread_pool& blocking, std::string_view host,
                                                 std::uint16_t port);
// The same with another resolver (tests).
Async<Result<SocketAddress>> resolve_camera_host(asio::thread_pool& blocking, std::string_view host,
                                                 std::uint16_t port, HostResolver resolver);

}  // namespace kelmar
