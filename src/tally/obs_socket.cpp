#include "tally/obs_socket.hpp"

#include "core/tcp_keepalive.hpp"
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
// OBS's messages are JSON objects of a few kilobytes (a scene's item list is the
// largest); anything far larger is not one of them.
constexpr std::size_t kMaxMessageBytes = 4 << 20;

void throw_if_aborted(const error_code& ec)
{
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

struct ObsSocket::Impl {
    explicit Impl(const Executor& ex) : ws(ex) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
};

ObsSocket::ObsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ObsSocket::~ObsSocket() = default;

Async<Result<std::unique_ptr<ObsSocket>>> ObsSocket::open(std::string host, std::uint16_t port,
                                                         std::chrono::steady_clock::duration limit)
{
    const auto deadline = SteadyClock::now() + limit;
    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);

    auto connected = co_await connect_tcp(name, port, deadline);
    if (!connected) co_return make_error(connected.error().timed_out ? "connection timed out" : connected.error().text);
    impl->ws.next_layer() = std::move(connected).value();
    set_tcp_keepalive(impl->ws.next_layer());
    error_code ignored;
    impl->ws.next_layer().set_option(tcp::no_delay(true), ignored);

    impl->ws.read_message_max(kMaxMessageBytes);
    const std::string authority = fmt::format("{}:{}", host, port);
    auto shook = co_await with_deadline(impl->ws.async_handshake(authority, "/", as_step), deadline);
    if (!shook) co_return make_error("connection timed out");
    throw_if_aborted(std::get<0>(*shook));
    if (std::get<0>(*shook)) co_return make_error(std::get<0>(*shook).message());

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(5);
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    impl->ws.set_option(opt);
    co_return std::make_unique<ObsSocket>(std::move(impl));
}

Async<std::variant<ObsSocket::Message, ObsSocket::Ended>> ObsSocket::next()
{
    impl_->buffer.clear();
    auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, as_step);
    throw_if_aborted(ec);
    if (ec == websocket::error::closed) {
        const auto reason = std::string(impl_->ws.reason().reason.c_str());
        co_return Ended{reason.empty() ? "connection closed" : reason};
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return Ended{"connection closed"};
    if (ec) co_return Ended{ec.message()};
    const auto data = impl_->buffer.cdata();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (impl_->ws.got_text()) co_return Message{std::string(bytes)};
    co_return Message{utf8_lossy(bytes)};
}

Async<Result<void>> ObsSocket::send(std::string text)
{
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), as_step);
    throw_if_aborted(ec);
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
}

}  // namespace kelmar
