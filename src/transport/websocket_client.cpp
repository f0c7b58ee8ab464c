/*
 * Opens a websocket in three steps that share one deadline (name lookup, TCP connect, upgrade
 * handshake), then moves whole messages over it. The stream is built once the TCP connection
 * exists and is handed to the caller only after the handshake, so reads and writes start on an
 * upgraded connection. An aborted operation leaves as an exception, while other stream failures
 * come back as values.
 */
#include "transport/websocket_client.hpp"

#include "core/tcp_keepalive.hpp"
#include "core/text.hpp"
#include "core/timeout.hpp"
#include "transport/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace kelmar {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Operations started with this token yield their error code in a tuple instead of throwing, so the
// code below can sort aborts from ordinary failures.
constexpr auto as_step = asio::as_tuple(asio::use_awaitable);

void throw_if_aborted(const error_code& ec)
{
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The TCP connector knows no handshake step, so whatever is not a lookup failure counts as
// connect.
WebSocketOpenError::Step open_step(TcpConnectError::Step s)
{
    return s == TcpConnectError::Step::look_up ? WebSocketOpenError::Step::look_up : WebSocketOpenError::Step::connect;
}

}  // namespace

struct WebSocketClient::Impl {
    explicit Impl(const Executor& ex) : ws(ex) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
WebSocketClient::~WebSocketClient() = default;

Async<Result<std::unique_ptr<WebSocketClient>, WebSocketOpenError>> WebSocketClient::open(
    WebSocketTarget target, WebSocketOptions options, std::chrono::steady_clock::time_point deadline)
{
    using Step = WebSocketOpenError::Step;
    std::string name = target.host;
    // "[::1]" has 5 characters, so substr(1, 3) leaves "::1" for the lookup; the Host header comes
    // from authority and is untouched.
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    // The lookup is abandoned at the deadline, so a slow one never holds the caller past
    // its limit.
    auto connected = co_await connect_tcp(name, target.port, deadline);
    if (!connected) {
        const auto& e = connected.error();
        co_return WebSocketOpenError{open_step(e.step), e.timed_out, e.text};
    }
    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
    impl->ws.next_layer() = std::move(connected).value();
    if (options.tcp_tuned) {
        set_tcp_keepalive(impl->ws.next_layer());
        error_code ignored;
        impl->ws.next_layer().set_option(tcp::no_delay(true), ignored);
    }

    impl->ws.read_message_max(options.max_message_bytes);
    auto shook = co_await with_deadline(impl->ws.async_handshake(target.authority, target.path, as_step), deadline);
    // An empty outer result means the deadline passed; otherwise the tuple inside holds the
    // handshake's own error code.
    if (!shook) co_return WebSocketOpenError{Step::handshake, true, {}};
    throw_if_aborted(std::get<0>(*shook));
    if (std::get<0>(*shook)) co_return WebSocketOpenError{Step::handshake, false, std::get<0>(*shook).message()};

    // Set only after the handshake, which the deadline already bounded. Beast applies
    // handshake_timeout to the closing handshake too, hence close_limit here.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = options.close_limit ? *options.close_limit : websocket::stream_base::none();
    opt.idle_timeout = options.idle_limit ? *options.idle_limit : websocket::stream_base::none();
    opt.keep_alive_pings = options.idle_limit.has_value();
    impl->ws.set_option(opt);
    co_return std::make_unique<WebSocketClient>(std::move(impl));
}

Async<std::variant<WebSocketClient::Message, WebSocketClient::Ended>> WebSocketClient::next()
{
    // async_read appends to the buffer, so without this a message would begin with the one before
    // it.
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
    // Beast has already checked a text message as UTF-8; binary bytes have had no such check.
    if (impl_->ws.got_text()) co_return Message{std::string(bytes)};
    co_return Message{utf8_lossy(bytes)};
}

Async<Result<void>> WebSocketClient::send(std::string text)
{
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), as_step);
    throw_if_aborted(ec);
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
}

}  // namespace kelmar
