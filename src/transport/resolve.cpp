#include "transport/resolve.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

namespace kelmar {

namespace {

std::string_view trim(std::string_view s)
{
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string SocketAddress::to_string() const
{
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

Result<std::vector<asio::ip::address>> system_resolve_host(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return make_error(::gai_strerror(rc));
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

Async<Result<SocketAddress>> resolve_camera_host(asio::thread_pool& blocking, std::string_view host,
                                                 std::uint16_t port)
{
    co_return co_await resolve_camera_host(blocking, host, port, system_resolve_host);
}

Async<Result<SocketAddress>> resolve_camera_host(asio::thread_pool& blocking, std::string_view host,
                                                 std::uint16_t port, HostResolver resolver)
{
    const std::string given(host);
    const std::string trimmed(trim(host));

    error_code ec;
    const auto literal = asio::ip::make_address(trimmed, ec);
    if (!ec) co_return SocketAddress{literal, port};

    // The system resolver blocks (files, DNS): never on a run-time thread. (The job is a
    // named local: g++ 12 destroys a temporary lambda inside a co_await expression twice;
    // its answer comes back behind a pointer, which keeps g++ from a false alarm.)
    auto job = [resolver = std::move(resolver), trimmed] {
        return std::make_shared<Result<std::vector<asio::ip::address>>>(resolver(trimmed));
    };
    const auto answer = co_await run_blocking(blocking, std::move(job));
    auto resolved = std::move(*answer);
    if (!resolved) co_return make_error(resolved.error());
    auto addresses = std::move(resolved).value();
    std::stable_partition(addresses.begin(), addresses.end(), [](const asio::ip::address& a) { return a.is_v4(); });
    if (addresses.empty()) co_return make_error(fmt::format("cannot resolve {}", given));
    co_return SocketAddress{addresses.front(), port};
}

}  // namespace kelmar
