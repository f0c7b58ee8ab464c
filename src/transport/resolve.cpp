#include "transport/resolve.hpp"

#include <algorithm>

#include <fmt/format.h>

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

Async<Result<SocketAddress>> resolve_camera_host(std::string_view host, std::uint16_t port, HostResolver resolver)
{
    const std::string given(host);
    auto resolved = co_await look_up_host(std::string(trim(host)), std::move(resolver));
    if (!resolved) co_return make_error(resolved.error());
    auto addresses = std::move(resolved).value();
    std::stable_partition(addresses.begin(), addresses.end(), [](const asio::ip::address& a) { return a.is_v4(); });
    if (addresses.empty()) co_return make_error(fmt::format("cannot resolve {}", given));
    co_return SocketAddress{addresses.front(), port};
}

}  // namespace kelmar
