#include "transport/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>

#include <vector>

namespace kelmar {

using tcp = asio::ip::tcp;

Async<Result<tcp::socket, TcpConnectError>> connect_tcp(Executor ex, std::string host, std::uint16_t port,
                                                       SteadyClock::time_point deadline, HostResolver resolver)
{
    using Step = TcpConnectError::Step;
    auto found = co_await with_deadline(look_up_host(std::move(host), std::move(resolver)), deadline);
    if (!found) co_return TcpConnectError{Step::look_up, true, {}};
    if (!*found) co_return TcpConnectError{Step::look_up, false, found->error()};
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : found->value()) endpoints.emplace_back(a, port);
    if (endpoints.empty())
        co_return TcpConnectError{Step::look_up, false, error_code(asio::error::host_not_found).message()};

    tcp::socket sock(ex);
    auto connected =
        co_await with_deadline(asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable)), deadline);
    if (!connected) co_return TcpConnectError{Step::connect, true, {}};
    const auto ec = std::get<0>(*connected);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return TcpConnectError{Step::connect, false, ec.message()};
    co_return std::move(sock);
}

Async<Result<tcp::socket, TcpConnectError>> connect_tcp(std::string host, std::uint16_t port,
                                                       SteadyClock::time_point deadline)
{
    co_return co_await connect_tcp(co_await asio::this_coro::executor, std::move(host), port, deadline);
}

}  // namespace kelmar
