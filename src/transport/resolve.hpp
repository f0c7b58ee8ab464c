// Camera address resolution: a configured host text and port to one socket address.
#pragma once

#include "core/host_lookup.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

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

// Trims the host; a literal IPv4 or IPv6 address is used as it is; otherwise the name is
// looked up with look_up_host (`resolver` in place of the system's when given; abandoned
// when the task is aborted), every IPv4 address is put before every IPv6 address (stable)
// and the first is taken. No address at all gives "cannot resolve {}" with the host as
// given.
Async<Result<SocketAddress>> resolve_camera_host(std::string_view host, std::uint16_t port,
                                                 HostResolver resolver = {});

}  // namespace kelmar
