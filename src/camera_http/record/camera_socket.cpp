#include "camera_http/record/camera_socket.hpp"

#include "camera_http/client/camera_http.hpp"
#include "camera_http/client/camera_url.hpp"
#include "core/text.hpp"
#include "core/timeout.hpp"
#include "transport/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>


namespace kelmar {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_step = asio::as_tuple(asio::use_awaitable);
// A message of the camera is a small JSON object; anything far larger is not one.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

void throw_if_aborted(const error_code& ec)
{
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

struct CameraWebSocket::Impl {
    explicit Impl(const Executor& ex) : ws(ex) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
};

CameraWebSocket::CameraWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CameraWebSocket::~CameraWebSocket() = default;

Async<Result<std::unique_ptr<CameraWebSocket>>> CameraWebSocket::connect(std::string host_text,
                                                                         std::chrono::steady_clock::duration connect_limit,
                                                                         std::chrono::steady_clock::duration idle_limit)
{
    const auto deadline = SteadyClock::now() + connect_limit;
    auto url = camera_ws_url(host_text);
    if (!url) co_return make_error(url.error());
    auto host = parse_camera_host(host_text);
    if (!host) co_return make_error(host.error());
    const std::string authority = host->authority();

    // The lookup is abandoned at the deadline, so a slow one never holds the watcher past
    // its limit.
    std::string name = host->host;
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    auto connected = co_await connect_tcp(name, host->port_or_default(), deadline);
    if (!connected) {
        const auto& e = connected.error();
        if (e.step == TcpConnectError::Step::look_up)
            co_return make_error(fmt::format("Could not find the address of {}", authority));
        if (e.timed_out) co_return make_error(fmt::format("Could not connect to {} in time", authority));
        co_return make_error(fmt::format("Could not connect to {}: {}", authority, e.text));
    }
    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
    impl->ws.next_layer() = std::move(connected).value();

    impl->ws.read_message_max(kMaxMessageBytes);
    const std::string target(url->encoded_target());
    auto handshake_op = impl->ws.async_handshake(authority, target, as_step);
    auto shook = co_await with_deadline(std::move(handshake_op), deadline);
    if (!shook) co_return make_error(fmt::format("{} did not open its websocket in time", authority));
    throw_if_aborted(std::get<0>(*shook));
    if (std::get<0>(*shook))
        co_return make_error(fmt::format("{} refused its websocket: {}", authority, std::get<0>(*shook).message()));

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = idle_limit;
    opt.keep_alive_pings = true;
    impl->ws.set_option(opt);
    co_return std::make_unique<CameraWebSocket>(std::move(impl));
}

Async<std::optional<std::string>> CameraWebSocket::next_message()
{
    impl_->buffer.clear();
    auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, as_step);
    throw_if_aborted(ec);
    if (ec) co_return std::nullopt;
    const auto data = impl_->buffer.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (impl_->ws.got_text()) co_return std::string(bytes);
    co_return utf8_lossy(bytes);
}

}  // namespace kelmar
