/*
 * Serves HTTP/1.1 to tests from a background thread, with one coroutine per connection. Each
 * request is read whole, passed to the test's handler and recorded, and the returned answer
 * decides whether the reply is sent normally, in pieces, cut short or withheld, or whether the
 * socket is handed to the upgrade hook. Handler and hook run on the io thread, so a slow one holds
 * up the other connections. The request list and connection count are shared with the test's
 * thread under a mutex, and a condition variable announces new requests.
 */
#include "http_server/http_server.hpp"

#include "http_server/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmar::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The casts are needed because tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Used when the answer gives no reason of its own; codes not listed get a placeholder so that the
// status line stays complete.
std::string usual_reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// Ignores case in the name, and the first of repeated headers wins.
std::optional<std::string> HttpServerRequest::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HttpServerAnswer HttpServerAnswer::text(int status, std::string body, std::string content_type)
{
    HttpServerAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.emplace_back("Content-Type", std::move(content_type));
    return a;
}

HttpServerAnswer HttpServerAnswer::of(Kind kind)
{
    HttpServerAnswer a;
    a.kind = kind;
    return a;
}

// Members are initialised in declaration order, so `io` has to stay ahead of the acceptor built on
// it.
struct HttpServer::Impl {
    Impl(std::string addr, Handler h, UpgradeHook u)
        : address(std::move(addr)), handler(std::move(h)), upgrade(std::move(u)), acceptor(io)
    {
    }

    std::string address;
    Handler handler;
    UpgradeHook upgrade;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<HttpServerRequest> requests;
    std::size_t connections = 0;

    awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
            if (ec) {
                // A closed acceptor ends the loop; after other errors it goes on accepting.
                if (!acceptor.is_open()) co_return;
                continue;
            }
            int id;
            {
                std::lock_guard lk(m);
                // Numbers start at 1 and are stored in each request, so a test can tell which
                // requests shared a connection.
                id = static_cast<int>(++connections);
            }
            asio::co_spawn(io, serve(std::move(s), id), asio::detached);
        }
    }

    // Waits until the client closes (or the server stops).
    static awaitable<void> drain(tcp::socket& s)
    {
        char b[512];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(use_awaitable));
            if (ec) co_return;
        }
    }

    // The coroutine owns the socket, so each co_return closes the connection unless the socket was
    // moved to the upgrade hook. One pass of the loop handles one request.
    awaitable<void> serve(tcp::socket s, int id)
    {
        std::string buf;
        for (;;) {
            // The read may go past the blank line. `n` counts up to and including it, and what
            // follows stays in `buf` as the body or the next request. A head that does not fit in
            // 65536 bytes ends the connection.
            auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf, 1 << 16), "\r\n\r\n",
                                                          asio::as_tuple(use_awaitable));
            if (ec) co_return;
            HttpServerRequest req;
            req.connection = id;
            req.head = buf.substr(0, n);
            buf.erase(0, n);
            std::string_view head = req.head;
            const auto line_end = head.find("\r\n");
            const std::string_view line = head.substr(0, line_end);
            // Taking the first and the last space leaves inner spaces to the target: "GET /a b
            // HTTP/1.1" gives "/a b". With fewer than two spaces the connection is closed without
            // an answer.
            const auto sp1 = line.find(' ');
            const auto sp2 = line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            std::size_t pos = line_end + 2;
            while (pos < head.size()) {
                // The head ends with a blank line, so a line end is found for each line, and the
                // empty one stops the loop.
                const auto e = head.find("\r\n", pos);
                const std::string_view h = head.substr(pos, e - pos);
                pos = e + 2;
                if (h.empty()) break;
                const auto colon = h.find(':');
                if (colon == std::string_view::npos) continue;
                // Only the first colon splits, so "Host: localhost:80" keeps its port in the
                // value.
                req.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
            }
            std::size_t length = 0;
            if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
            // Part of the body may have come with the head: with a length of 10 and 4 bytes
            // buffered, reading goes on until at least 10 are there. Surplus bytes stay for the
            // next request.
            while (buf.size() < length) {
                char b[4096];
                auto [e2, got] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(use_awaitable));
                if (e2) co_return;
                buf.append(b, got);
            }
            req.body = buf.substr(0, length);
            buf.erase(0, length);
            req.received = std::chrono::steady_clock::now();
            // A client that asks for the connection to close gets an answer that closes it.
            const auto connection = req.header("Connection");
            const bool client_closes = connection && iequals(*connection, "close");

            // The handler runs without the lock, so it may call requests(), which does not yet
            // show the current request.
            HttpServerAnswer a = handler ? handler(req) : HttpServerAnswer::text(404, "no handler");
            {
                std::lock_guard lk(m);
                // Stored as a copy because an upgrade moves `req` away later. This happens before
                // the answer is sent, so a waiting test can wake before the client has its reply.
                requests.push_back(req);
            }
            cv.notify_all();

            using K = HttpServerAnswer::Kind;
            if (a.kind == K::close) co_return;
            if (a.kind == K::upgrade) {
                // `buf` goes along because bytes read past the request already belong to the new
                // protocol. With no hook set, the connection just closes.
                if (upgrade) upgrade(HttpServerUpgrade{std::move(req), std::move(buf), std::move(s)});
                co_return;
            }
            if (a.kind == K::silence) {
                co_await drain(s);
                co_return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                              (a.reason.empty() ? usual_reason(a.status) : a.reason) + "\r\n";
            // Only the status line goes out, with no blank line after it, so the client keeps
            // waiting for the rest of the head.
            if (a.kind == K::stall_head) {
                co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(use_awaitable));
                co_await drain(s);
                co_return;
            }
            // Without a length, only the closing of the connection marks the end of the body.
            const bool closes = !a.keep_alive || a.no_length || client_closes;
            for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
            if (!a.no_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            if (closes) out += "Connection: close\r\n";
            out += "\r\n";
            // The length header above still states the full size: a 100-byte body with a limit of
            // 40 promises 100 and sends 40. A limit beyond the size changes nothing.
            const std::string_view body = std::string_view(a.body).substr(0, a.body_limit.value_or(a.body.size()));
            if (a.kind == K::trickle_body) {
                if (!co_await send_pieces(s, out, body, a.trickle_bytes, a.trickle_interval, true)) co_return;
            } else if (a.piece_bytes > 0) {
                if (!co_await send_pieces(s, out, body, a.piece_bytes, a.piece_pause, false)) co_return;
            } else {
                out += body;
                auto [we, wn] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(use_awaitable));
                if (we) co_return;
            }
            if (a.body_limit && a.stall_at_limit) {
                co_await drain(s);
                co_return;
            }
            // A shortened body closes the connection even with keep-alive, since the client would
            // take the next answer for the missing bytes. Shutting down only the sending side and
            // then draining avoids a reset that could destroy data still on its way.
            if (closes || a.body_limit) {
                boost::system::error_code ignored;
                s.shutdown(tcp::socket::shutdown_send, ignored);
                co_await drain(s);
                co_return;
            }
        }
    }

    // The head, then the body `piece` bytes at a time with `pause` between pieces (and
    // before the first when `pause_first`). False when the client went.
    static awaitable<bool> send_pieces(tcp::socket& s, const std::string& head, std::string_view body,
                                       std::size_t piece, std::chrono::microseconds pause, bool pause_first)
    {
        auto [we, wn] = co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(use_awaitable));
        if (we) co_return false;
        // A piece size of zero would keep the loop below from advancing.
        piece = std::max<std::size_t>(piece, 1);
        asio::steady_timer t(s.get_executor());
        // Ten bytes in pieces of 4 go as 4, 4 and 2, with two pauses, or three when `pause_first`
        // is set.
        for (std::size_t i = 0; i < body.size(); i += piece) {
            if ((i > 0 || pause_first) && pause.count() > 0) {
                t.expires_after(pause);
                co_await t.async_wait(asio::as_tuple(use_awaitable));
            }
            const auto part = body.substr(i, piece);
            auto [pe, pn] = co_await asio::async_write(s, asio::buffer(part.data(), part.size()),
                                                       asio::as_tuple(use_awaitable));
            if (pe) co_return false;
        }
        co_return true;
    }
};

// Opens and binds before the thread starts, so a failure throws from here. The accept loop is
// queued first, which gives run() work to wait for.
HttpServer::HttpServer(std::string address, std::uint16_t port, Handler handler, UpgradeHook upgrade)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(upgrade)))
{
    const tcp::endpoint ep(asio::ip::make_address(impl_->address), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The acceptor is closed on the io thread because that thread is using it. Destroying the server
// from a handler would make the thread join itself, so another thread must do it.
HttpServer::~HttpServer()
{
    asio::post(impl_->io, [this] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->io.stop();
    });
    impl_->thread.join();
}

const std::string& HttpServer::address() const { return impl_->address; }
std::uint16_t HttpServer::port() const { return impl_->port; }

std::vector<HttpServerRequest> HttpServer::requests() const
{
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

std::size_t HttpServer::connections() const
{
    std::lock_guard lk(impl_->m);
    return impl_->connections;
}

// Leaves the connection count alone, so connection numbers go on rising, while wait_for_requests()
// counts from zero again.
void HttpServer::clear()
{
    std::lock_guard lk(impl_->m);
    impl_->requests.clear();
}

// Returns without waiting for `f`, which runs later on the io thread.
void HttpServer::post(std::function<void()> f) { asio::post(impl_->io, std::move(f)); }

// Counts requests already stored, so it returns at once when enough are there; false means the
// limit passed first.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->requests.size() >= n; });
}

}  // namespace kelmar::sim
