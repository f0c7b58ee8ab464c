#include "control/control_server.hpp"

#include "control/line_reader.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/tcp_keepalive.hpp"
#include "core/text.hpp"
#include "core/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>

namespace kelmar {

namespace {

using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A refused peer is logged at most once a minute.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
// An accept that fails (out of file descriptors, buffers or memory) fails again at once
// while the connection waits: the loop pauses this long instead of spinning.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(300);

error_code last_system_error() { return error_code(errno, asio::error::get_system_category()); }

// The listening socket, close-on-exec from the start: the programs the application starts
// (the recording program) must not inherit it.
error_code open_listener(tcp::acceptor& acceptor)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return last_system_error();
    error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Accepts one connection, close-on-exec from the start (accept4), so that a child started
// on another thread at the same moment cannot inherit it. The listener is non-blocking:
// a connection that goes away between the wake-up and the accept only means waiting again.
Async<std::pair<error_code, int>> accept_connection(tcp::acceptor& acceptor)
{
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) co_return std::make_pair(error_code(), fd);
        const auto failed = last_system_error();
        if (failed.value() == EINTR) continue;
        if (failed.value() != EAGAIN && failed.value() != EWOULDBLOCK) co_return std::make_pair(failed, -1);
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec) co_return std::make_pair(ec, -1);
    }
}

bool in_v4_block(const asio::ip::address_v4& a, std::uint32_t net, int bits)
{
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a.to_uint() & mask) == net;
}

}  // namespace

std::string control_status_to_json(const ControlStatus& s)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["listening"] = s.listening;
    j["port"] = s.port;
    j["clients"] = s.clients;
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    j["addresses"] = s.addresses;
    j["network"] = s.network;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> listable_ipv4_addresses(const std::vector<asio::ip::address_v4>& all)
{
    std::vector<std::string> out;
    for (const auto& a : all) {
        if (in_v4_block(a, 0x7F000000, 8) || in_v4_block(a, 0xA9FE0000, 16)) continue;
        out.push_back(a.to_string());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> machine_ipv4_addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<asio::ip::address_v4> all;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        all.emplace_back(ntohl(sin->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return listable_ipv4_addresses(all);
}

bool is_local_network_peer(const asio::ip::address& peer)
{
    if (peer.is_v6()) {
        const auto v6 = peer.to_v6();
        if (v6.is_v4_mapped()) return is_local_network_peer(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        return v6.is_loopback() || v6.is_link_local();
    }
    const auto a = peer.to_v4();
    return in_v4_block(a, 0x7F000000, 8) || in_v4_block(a, 0x0A000000, 8) || in_v4_block(a, 0xAC100000, 12) ||
           in_v4_block(a, 0xC0A80000, 16) || in_v4_block(a, 0xA9FE0000, 16);
}

// One client connection. Its reader, writer and socket share one strand, so the socket is
// never used from two threads at once; the line tasks reach it only through the queue.
struct ControlServer::Client {
    explicit Client(tcp::socket s, bool on_loopback) : socket(std::move(s)), loopback(on_loopback) {}

    tcp::socket socket;
    const bool loopback;
    // Replies and greetings; the writer takes from it.
    struct Outgoing {
        std::string text;
        bool reply = false;  // the reply to a line: the line is running until it is written
    };
    UnboundedQueue<Outgoing> own;
    // Lines in flight, from their reading until their reply is written (or dropped), and a
    // wake-up each time one ends. Counting the replies waiting to be written keeps a client
    // that sends fast and reads slowly from growing its queue: its reading pauses instead.
    std::atomic<std::size_t> running{0};
    Notify line_done;

    void line_ended()
    {
        --running;
        line_done.notify_one();
    }
    // Ends the replies that will never be written (the writer has ended), and takes no more.
    void drop_replies()
    {
        own.close();
        while (auto o = own.try_pop())
            if (o->reply) line_ended();
    }

    // Closes the connection from any thread: the reader and writer end at their next wait.
    void close()
    {
        closing = true;
        asio::post(socket.get_executor(), [self = this, keep = keep_alive.lock()] {
            if (!keep) return;
            error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
        });
    }
    std::weak_ptr<Client> keep_alive;
    // Set when the server closes the connection: no replies are waited for then.
    std::atomic<bool> closing{false};
};

ControlServer::ControlServer(Executor executor, EventSink& events, std::shared_ptr<DeskChangeMarks> marks,
                             ControlLimits limits)
    : notices(std::move(marks)), executor_(std::move(executor)), events_(events), limits_(limits)
{
}

ControlServer::~ControlServer() = default;

void ControlServer::set_handlers(Greeting greeting, LineHandler handler)
{
    greeting_ = std::move(greeting);
    handler_ = std::move(handler);
}

ControlStatus ControlServer::status() const
{
    ControlStatus s;
    {
        std::lock_guard lk(status_lock_);
        s = status_;
    }
    s.clients = client_count_.load();
    return s;
}

void ControlServer::emit_status() { events_.emit_event("control-status", control_status_to_json(status())); }

void ControlServer::close_clients(bool keep_loopback)
{
    std::lock_guard lk(clients_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        auto c = it->lock();
        if (!c) {
            it = clients_.erase(it);
            continue;
        }
        if (!(keep_loopback && c->loopback)) c->close();
        ++it;
    }
}

Async<void> ControlServer::apply(ControlConfig config)
{
    auto serial = co_await apply_lock_.lock();
    // The old listening socket is closed before a new one is bound (it may be the same port).
    if (listener_.valid()) {
        listener_.abort();
        co_await listener_.join();
        listener_ = {};
    }
    if (!config.enabled) close_clients(false);
    else if (!config.network) close_clients(true);
    network_ = config.network;

    ControlStatus next;
    next.port = config.port;
    next.network = config.network;
    if (config.network) next.addresses = machine_ipv4_addresses();

    if (config.enabled) {
        auto acceptor = std::make_shared<tcp::acceptor>(executor_);
        const auto where = config.network ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
        error_code ec = open_listener(*acceptor);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(where, config.port), ec);
        if (!ec) acceptor->listen(128, ec);
        if (!ec) acceptor->native_non_blocking(true, ec);
        if (ec) {
            next.error = fmt::format("Port {} is not available: {} (os error {})", config.port, ec.message(), ec.value());
        } else {
            next.listening = true;
            // Port 0 asks the system to choose: report the port it chose.
            next.port = acceptor->local_endpoint(ec).port();
            listener_ = spawn_task(executor_, accept_clients(acceptor));
        }
    }
    {
        std::lock_guard lk(status_lock_);
        status_ = next;
    }
    emit_status();
}

void ControlServer::refuse_peer(const asio::ip::address& peer)
{
    const auto now = app_clock().now();
    {
        std::lock_guard lk(refused_lock_);
        std::erase_if(refused_, [&](const auto& e) { return now - e.second >= kRefusalLogInterval; });
        for (const auto& e : refused_)
            if (e.first == peer) return;
        refused_.emplace_back(peer, now);
    }
    log_warn("control", fmt::format("refused a connection from {}: not a local network address", peer.to_string()));
}

Async<void> ControlServer::accept_clients(std::shared_ptr<void> acceptor_holder)
{
    auto self = shared_from_this();
    auto& acceptor = *std::static_pointer_cast<tcp::acceptor>(acceptor_holder);
    const bool network = network_;
    for (;;) {
        auto [ec, fd] = co_await accept_connection(acceptor);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            co_await app_clock().sleep(kAcceptErrorPause);
            continue;
        }
        tcp::socket socket(Executor(asio::make_strand(executor_)));
        error_code ignored;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        // A client whose machine died or left the network would otherwise hold its slot
        // for ever: nothing is sent to an idle client.
        set_tcp_keepalive(socket);
        const auto peer = socket.remote_endpoint(ignored).address();
        if (network && !is_local_network_peer(peer)) {
            refuse_peer(peer);
            socket.close(ignored);
            continue;
        }
        // One more than the limit is closed at once; the count is taken here, so a burst
        // of connections cannot pass it.
        if (client_count_.load() >= limits_.max_clients) {
            socket.close(ignored);
            continue;
        }
        ++client_count_;
        auto client = std::make_shared<Client>(std::move(socket), peer.is_loopback());
        client->keep_alive = client;
        {
            std::lock_guard lk(clients_lock_);
            std::erase_if(clients_, [](const auto& w) { return w.expired(); });
            clients_.push_back(client);
        }
        spawn_task(client->socket.get_executor(), serve_client(client));
    }
}

void ControlServer::run_line(const std::shared_ptr<Client>& client, std::string line)
{
    ++client->running;
    spawn_task(executor_, [](std::shared_ptr<ControlServer> self, std::shared_ptr<Client> c,
                             std::string text) -> Async<void> {
        // Until the reply is on the queue the line is this task's to end; then the writer's.
        struct Done {
            Client& c;
            bool handed_over = false;
            ~Done()
            {
                if (!handed_over) c.line_ended();
            }
        } done{*c};
        if (!self->handler_) co_return;
        auto reply = co_await self->handler_(std::move(text));
        // Refused once the writer has ended: the reply is dropped.
        done.handed_over = c->own.push({std::move(reply), true});
    }(shared_from_this(), client, std::move(line)));
}

Async<void> ControlServer::serve_client(std::shared_ptr<Client> client)
{
    auto self = shared_from_this();
    emit_status();
    // The receiver is taken before the greeting is built, so no push after this is missed.
    auto receiver = push_broadcast.subscribe();
    if (greeting_)
        for (auto& text : co_await greeting_()) client->own.push({std::move(text)});
    auto writer = spawn_task(client->socket.get_executor(), write_client(client, std::move(receiver)));

    ControlLineReader lines(limits_.max_line_bytes);
    std::array<char, 8192> buffer;
    bool end_of_stream = false;
    auto handle = [&](std::string line) -> Async<void> {
        if (trim_white_space(line).empty()) co_return;
        // Reading pauses while the client has its limit of lines running or waiting for
        // their replies to be written; nothing is dropped.
        while (client->running.load() >= limits_.max_lines_running) co_await client->line_done.wait();
        run_line(client, std::move(line));
    };
    try {
        for (;;) {
            while (auto line = lines.next_line()) co_await handle(std::move(*line));
            if (lines.fault() != ControlLineReader::Fault::none) break;
            auto [ec, n] = co_await client->socket.async_read_some(asio::buffer(buffer), use_tuple);
            if (ec == asio::error::eof) {
                end_of_stream = !client->closing.load();
                break;
            }
            if (ec) break;
            lines.feed(std::string_view(buffer.data(), n));
        }
        if (end_of_stream) {
            if (auto last = lines.end_of_stream()) co_await handle(std::move(*last));
            // A client that half-closes after its last line still gets the replies of the
            // lines that are running, within a bound.
            co_await with_timeout(
                [](Client& c) -> Async<void> {
                    while (c.running.load() > 0) co_await c.line_done.wait();
                }(*client),
                limits_.reply_drain);
            client->own.close();
            co_await with_timeout(writer.join(), limits_.write_stall + limits_.reply_drain);
        }
    } catch (const boost::system::system_error&) {
        // aborted: the server is going away
    }
    client->own.close();
    writer.abort();
    error_code ignored;
    client->socket.shutdown(tcp::socket::shutdown_both, ignored);
    client->socket.close(ignored);
    --client_count_;
    emit_status();
}

Async<void> ControlServer::write_client(std::shared_ptr<Client> client, BroadcastQueue<std::string>::Receiver receiver)
{
    auto self = shared_from_this();
    // However the writer ends, the replies it will not write end their lines.
    struct DropReplies {
        Client& c;
        ~DropReplies() { c.drop_replies(); }
    } drop{*client};
    auto write_line = [&](std::string text) -> Async<bool> {
        text.push_back('\n');
        auto result = co_await with_timeout(
            [](tcp::socket& s, const std::string& t) -> Async<error_code> {
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(t), use_tuple);
                co_return ec;
            }(client->socket, text),
            limits_.write_stall);
        if (result && !*result) co_return true;
        if (!result) {
            // A client that takes nothing for this long is gone in all but name.
            error_code ignored;
            client->socket.shutdown(tcp::socket::shutdown_both, ignored);
            client->socket.close(ignored);
        }
        co_return false;
    };
    for (;;) {
        if (auto out = client->own.try_pop()) {
            const bool written = co_await write_line(std::move(out->text));
            if (out->reply) client->line_ended();
            if (!written) co_return;
            continue;
        }
        const auto lost = receiver.lost();
        if (auto text = receiver.try_recv()) {
            if (receiver.lost() != lost) {
                // Fell behind: what is left of the missed pushes is stale too; a fresh
                // greeting stands in for all of it.
                receiver.skip_to_end();
                if (greeting_)
                    for (auto& g : co_await greeting_()) client->own.push({std::move(g)});
                continue;
            }
            if (!co_await write_line(std::move(*text))) co_return;
            continue;
        }
        if (client->own.closed() || receiver.finished()) co_return;
        co_await (client->own.wait_ready() || receiver.wait_ready());
    }
}

}  // namespace kelmar
