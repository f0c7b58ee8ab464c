/*
 * Plays the camera's end of the control link on a background thread that runs one io_context. A
 * coroutine accepts TCP clients and starts another for each, which cuts the incoming bytes into
 * messages, lets respond() decide the answers under the lock and writes them once the lock is
 * free; a further coroutine counts UDP datagrams. The test's thread and the io thread share
 * options, record and client set through one mutex, and a condition variable wakes waiting tests.
 * Socket work a test asks for is posted to the io thread and waited for.
 */
#include "hcrop_camera/hcrop_camera.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelmar::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Messages carry no length, so this closing tag is what ends one; serve() cuts the stream at it.
constexpr std::string_view kEnd = "</P2Control>";

// Gives two lower-case digits per byte, high half first (0x5F becomes "5f"), so an MD5 has 32
// characters. The case matters, because expected_auth_locked() hashes this text again.
std::string md5_hex(std::string_view text)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Plain text search, not XML parsing: `a` must match to the letter, and the nearest `b` after it
// ends the result. A missing mark gives nullopt, while two marks that touch give an empty string.
std::optional<std::string> between(std::string_view text, std::string_view a, std::string_view b)
{
    auto i = text.find(a);
    if (i == std::string_view::npos) return std::nullopt;
    i += a.size();
    auto j = text.find(b, i);
    if (j == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(i, j - i));
}

// Cutting the view past each closing mark keeps the matches in order and apart. An opening mark
// that is not closed ends the search and is dropped.
std::vector<std::string> all_between(std::string_view text, std::string_view a, std::string_view b)
{
    std::vector<std::string> out;
    for (;;) {
        auto i = text.find(a);
        if (i == std::string_view::npos) break;
        i += a.size();
        auto j = text.find(b, i);
        if (j == std::string_view::npos) break;
        out.emplace_back(text.substr(i, j - i));
        text.remove_prefix(j + b.size());
    }
    return out;
}

// Works in one pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". An ampersand that starts none of the listed entities is copied as it is.
std::string unescape(std::string_view s)
{
    static const std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&') {
            for (auto [e, c] : entities) {
                if (s.substr(i, e.size()) == e) {
                    out += c;
                    i += e.size();
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

std::string wrap(std::string_view body) { return "<P2Control>" + std::string(body) + "</P2Control>"; }

}  // namespace

// The mutex guards the options, the record and the fields from `paused` to `answered_nonce`,
// except `port`, which is set before the thread starts. Sockets are worked on the io thread once
// it runs.
struct HcRopCamera::Impl {
    explicit Impl(HcRopCameraOptions o) : options(std::move(o)) {}

    // Declared ahead of the acceptor and the sockets so that it is destroyed after them; they need
    // a living io_context until they are gone.
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::vector<int> queue_fillers;
    std::optional<udp::socket> telemetry;
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    HcRopCameraOptions options;
    HcRopCameraRecord rec;
    bool paused = false;
    std::uint16_t port = 0;
    std::optional<udp::endpoint> heartbeat_source;
    // Ownership is shared with serve(), so a copy of this set keeps the sockets alive even if a
    // connection ends meanwhile.
    std::set<std::shared_ptr<tcp::socket>> clients;
    // Compared by address and not dereferenced. serve() clears it when that client goes, so a
    // later socket at the same address does not inherit the place.
    const tcp::socket* active = nullptr;  // the client being served
    // Kept apart from options.nonce so that a configure() call after the login does not change the
    // digest expected for the nonce already sent.
    std::optional<std::string> answered_nonce;  // the nonce of the last login answer

    void changed() { cv.notify_all(); }

    // The caller must hold the mutex, which is not recursive. The inner hash takes user, realm and
    // password joined by colons; the outer one takes its 32 hex digits, a colon and the nonce,
    // which is 41 characters for an eight-character nonce.
    std::string expected_auth_locked() const
    {
        const std::string realm = options.realm ? *options.realm : "MovieRemote";
        const std::string nonce = answered_nonce ? *answered_nonce : options.nonce;
        return md5_hex(md5_hex(options.user + ":" + realm + ":" + options.password) + ":" + nonce);
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto sock = std::make_shared<tcp::socket>(std::move(s));
            // Without this, the second half of a split answer could be held back until the first
            // is acknowledged. The error_code form keeps a client that has already gone from
            // raising an exception here.
            sock->set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io, serve(sock), asio::detached);
        }
    }

    // Takes the bytes by value so that the buffer lives in the coroutine frame until the write
    // ends. Write errors are dropped; a broken connection shows up at the next read in serve().
    asio::awaitable<void> write(std::shared_ptr<tcp::socket> sock, std::string bytes)
    {
        co_await asio::async_write(*sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }

    // Copies its settings under the lock and lets go before the first co_await. If the lock were
    // held across one, another coroutine on the same thread could block on it for good.
    asio::awaitable<void> answer(std::shared_ptr<tcp::socket> sock, std::string message)
    {
        HcRopCameraOptions::Delivery delivery;
        bool garbage;
        {
            std::lock_guard lk(m);
            delivery = options.delivery;
            // Reading and resetting in one locked step gives the garbage to a single answer,
            // whichever client that goes to.
            garbage = std::exchange(options.garbage_before_next_answer, false);
        }
        if (garbage) co_await write(sock, std::string(70000, 'x'));
        switch (delivery) {
        case HcRopCameraOptions::Delivery::whole: co_await write(sock, message); break;
        case HcRopCameraOptions::Delivery::split: {
            // The cut takes no notice of tags: 101 bytes go out as 50 and then 51.
            const auto half = message.size() / 2;
            co_await write(sock, message.substr(0, half));
            asio::steady_timer t(io, 30ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await write(sock, message.substr(half));
            break;
        }
        case HcRopCameraOptions::Delivery::coalesced:
            // Joined before the write, so both messages can reach the client in a single read.
            co_await write(sock, wrap("<Status>$Busy:0</Status>") + message);
            break;
        }
    }

    // Decides the answer to one client message (none: empty). Runs under the lock.
    std::string respond(const tcp::socket* client, const std::string& msg)
    {
        // Recording comes before the checks below, so messages, digests and controls are noted
        // even for a client that then gets silence.
        rec.messages.push_back(msg);
        auto auth = between(msg, "<Auth>", "</Auth>");
        if (auth) rec.auths.push_back(unescape(*auth));
        auto controls = all_between(msg, "<CamCtl>", "</CamCtl>");
        for (auto& c : controls) rec.controls.push_back(unescape(c));

        // While nobody holds the place, anyone gets through; the first login then claims it.
        if (options.one_client_at_a_time && active && active != client) return {};

        if (auto login = between(msg, "<Login>", "</Login>")) {
            rec.logins.push_back(unescape(*login));
            // The place is taken even when the login is left unanswered. With one_client_at_a_time
            // off, the latest login simply replaces the earlier one.
            active = client;
            const std::string realm = options.realm ? "<Realm>" + *options.realm + "</Realm>" : "";
            switch (options.login) {
            case HcRopCameraOptions::Login::answer:
                answered_nonce = options.nonce;
                return wrap("<Response><Nonce>" + options.nonce + "</Nonce>" + realm + "</Response>");
            case HcRopCameraOptions::Login::answer_without_nonce_text:
                // Setting the optional, even to an empty string, stops expected_auth_locked() from
                // falling back to options.nonce.
                answered_nonce = std::string();
                return wrap("<Response><Nonce>" + realm + "</Response>");
            case HcRopCameraOptions::Login::silent: return {};
            }
        }
        // The query must be spelled exactly like this. A message that also holds a login does not
        // get this far, since the login branch returns in each of its cases.
        if (msg.find("<Query Type=\"env\"/>") != std::string::npos) {
            const std::string model = "<ModelName>" + options.model_name + "</ModelName>";
            const std::string error = "<Error>Unauthorized</Error>";
            switch (options.env) {
            case HcRopCameraOptions::Env::check: {
                // A right digest is not enough: the last login recorded, from whichever client,
                // must also name the configured user.
                const bool ok = auth && unescape(*auth) == expected_auth_locked() && !rec.logins.empty() &&
                                rec.logins.back() == options.user;
                return wrap("<Response>" + (ok ? model : error) + "</Response>");
            }
            case HcRopCameraOptions::Env::model: return wrap("<Response>" + model + "</Response>");
            case HcRopCameraOptions::Env::error: return wrap("<Response>" + error + "</Response>");
            case HcRopCameraOptions::Env::model_and_error: return wrap("<Response>" + model + error + "</Response>");
            case HcRopCameraOptions::Env::silent: return {};
            }
        }
        // Worked out once, because one Auth element covers all the controls of a message.
        const bool authorised = auth && unescape(*auth) == expected_auth_locked();
        std::string out;
        // Controls are handled in order and their replies joined, each as a complete message. In
        // one message "$X:=5" followed by "$X:?" is therefore answered with 5.
        for (auto& raw : controls) {
            const std::string c = unescape(raw);
            // Opening a session looks at neither the digest nor a session id; those count for the
            // value controls further down.
            if (c == "$Connect:=On") {
                switch (options.session) {
                case HcRopCameraOptions::Session::open:
                    out += wrap("<Response SessionID=\"" + options.session_id + "\"/>");
                    break;
                case HcRopCameraOptions::Session::silent: break;
                case HcRopCameraOptions::Session::error:
                    out += wrap("<Response><Error>" + options.session_error + "</Error></Response>");
                    break;
                case HcRopCameraOptions::Session::error_unmarked:
                    // The Error element is left unclosed, so a search for the pair of tags, as
                    // between() does it, finds nothing.
                    out += wrap("<Response><Error>" + options.session_error + "</Response>");
                    break;
                case HcRopCameraOptions::Session::empty_id: out += wrap("<Response SessionID=\"\"/>"); break;
                }
                continue;
            }
            if (c == "$Connect:=Off") {
                // The comparison matters when several clients are served at once: one that leaves
                // must not free the place of another.
                if (active == client) active = nullptr;
                continue;
            }
            if (c.rfind("$MyName:", 0) == 0) continue;
            auto sid = between(msg, "<SessionID>", "</SessionID>");
            // Runs once per control, so a message with three value controls adds its id three
            // times.
            if (sid) rec.session_ids.push_back(unescape(*sid));
            if (!options.answer_controls || !authorised || !sid || unescape(*sid) != options.session_id) continue;
            // The first colon splits name from operation: "$Gain:=12" gives "Gain" and "=12",
            // "$Gain:?" gives "Gain" and "?". As the text must start with '$', a colon found sits
            // at index 1 or later and the length below cannot wrap.
            const auto colon = c.find(':');
            if (c.empty() || c[0] != '$' || colon == std::string::npos) continue;
            const std::string name = c.substr(1, colon - 1);
            const std::string op = c.substr(colon + 1);
            auto reply = [&](const std::string& v) {
                out += wrap("<Response><CamCtl>$" + name + ":" + v + "</CamCtl></Response>");
            };
            if (op == "?") {
                auto it = options.values.find(name);
                reply(it == options.values.end() ? "!" : it->second);
            } else if (op == "c") {
                auto it = options.ranges.find(name);
                reply(it == options.ranges.end() ? "!" : it->second);
            } else if (op.rfind("=", 0) == 0) {
                // A set gets no reply; a later query shows it. The value is stored in the options,
                // so it outlives the connection.
                options.values[name] = op.substr(1);
            }
        }
        return out;
    }

    // Runs once per client until a read fails. The shared pointer is taken by value, so the socket
    // lives at least as long as this coroutine.
    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> sock)
    {
        {
            std::lock_guard lk(m);
            ++rec.connections;
            ++rec.open_connections;
            clients.insert(sock);
            changed();
        }
        std::string buffer;
        char chunk[4096];
        for (;;) {
            bool is_paused;
            {
                std::lock_guard lk(m);
                is_paused = paused;
            }
            // The flag is polled every 10 ms. A read already waiting when the pause begins is not
            // cancelled, so one more chunk can still arrive and be answered. During the pause a
            // closed connection also goes unnoticed.
            if (is_paused) {
                asio::steady_timer t(io, 10ms);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            // Answers are collected under the lock and sent after it is released, because sending
            // suspends the coroutine.
            std::vector<std::string> answers;
            {
                std::lock_guard lk(m);
                rec.raw.append(chunk, n);
                buffer.append(chunk, n);
                for (;;) {
                    // One read may hold several messages or part of one. With one and a half in
                    // the buffer, the first is taken out and the half waits for the next read.
                    // Stray bytes ahead of a message become part of it.
                    auto at = buffer.find(kEnd);
                    if (at == std::string::npos) break;
                    std::string msg = buffer.substr(0, at + kEnd.size());
                    buffer.erase(0, at + kEnd.size());
                    auto a = respond(sock.get(), msg);
                    if (!a.empty()) answers.push_back(std::move(a));
                }
                // Signals before the answers go out, so a test may see a message in the record
                // while its client is still waiting for the reply.
                changed();
            }
            for (auto& a : answers) co_await answer(sock, std::move(a));
        }
        // Reached when the client closes, on a read error, and after close_clients(). No co_await
        // follows, so the lock may be held to the end.
        std::lock_guard lk(m);
        --rec.open_connections;
        if (active == sock.get()) active = nullptr;
        clients.erase(sock);
        error_code ignored;
        sock->close(ignored);
        changed();
    }

    asio::awaitable<void> telemetry_loop()
    {
        std::uint8_t buf[2048];
        udp::endpoint from;
        for (;;) {
            auto [ec, n] =
                co_await telemetry->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            // A failed receive is skipped and does not end the loop; only cancellation does.
            if (ec) continue;
            std::lock_guard lk(m);
            // The length must fit as well: a longer datagram that starts with the same three bytes
            // counts as other.
            if (n == 3 && buf[0] == 0xFF && buf[1] == 0x01 && buf[2] == 0xFF) {
                ++rec.heartbeats;
                heartbeat_source = from;
                rec.heartbeat_from = from.address().to_string() + ":" + std::to_string(from.port());
            } else {
                ++rec.other_datagrams;
            }
            changed();
        }
    }

    // Fills the listen queue of a listener that never accepts, so that further
    // connection attempts wait for an answer that never comes.
    void fill_queue(const tcp::endpoint& ep)
    {
        // The kernel completes handshakes for queued connections without an accept, so connects
        // succeed until the queue is full. The loop stops at the first that is still pending after
        // 100 ms, or after eight.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            // Noted before the connect, so that the destructor closes descriptors whose connect
            // failed too.
            queue_fillers.push_back(fd);
            const auto* addr = ep.data();
            if (::connect(fd, addr, static_cast<socklen_t>(ep.size())) == 0) continue;
            if (errno != EINPROGRESS) return;
            // A handshake that does not finish at once means the queue is full.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) return;
        }
    }

    ~Impl()
    {
        for (int fd : queue_fillers) ::close(fd);
    }
};

// Everything is opened and spawned before the thread exists, so no lock is needed here, and a
// failed bind throws with no thread to clean up.
HcRopCamera::HcRopCamera(HcRopCameraOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    auto& im = *impl_;
    const auto addr = asio::ip::make_address(im.options.address);
    if (im.options.listen) {
        im.acceptor.emplace(im.io);
        im.acceptor->open(tcp::v4());
        im.acceptor->set_option(tcp::acceptor::reuse_address(true));
        im.acceptor->bind(tcp::endpoint(addr, im.options.control_port));
        // The shortest backlog lets fill_queue() fill the queue with few connections.
        im.acceptor->listen(im.options.accept ? asio::socket_base::max_listen_connections : 0);
        // Read back because port 0 lets the system choose.
        im.port = im.acceptor->local_endpoint().port();
        if (im.options.accept) asio::co_spawn(im.io, im.accept_loop(), asio::detached);
        else im.fill_queue(tcp::endpoint(addr, im.port));
    } else {
        // A port nothing listens on: bind one, note it, let it go.
        tcp::acceptor probe(im.io, tcp::endpoint(addr, im.options.control_port));
        im.port = probe.local_endpoint().port();
    }
    if (im.options.telemetry) {
        im.telemetry.emplace(im.io);
        im.telemetry->open(udp::v4());
        im.telemetry->set_option(udp::socket::reuse_address(true));
        im.telemetry->bind(udp::endpoint(addr, im.options.telemetry_port));
        asio::co_spawn(im.io, im.telemetry_loop(), asio::detached);
    }
    im.thread = std::thread([&im] { im.io.run(); });
}

// The thread must have ended before impl_ is destroyed, since its coroutines use that state.
// stop() makes run() return without waiting for clients to finish.
HcRopCamera::~HcRopCamera()
{
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& HcRopCamera::address() const { return impl_->options.address; }
std::uint16_t HcRopCamera::control_port() const { return impl_->port; }

// `change` runs with the lock held, so it must not call record(), expected_auth() or other members
// that lock. The port, listen, accept and telemetry settings are read by the constructor alone;
// changing them here has no effect.
void HcRopCamera::configure(const std::function<void(HcRopCameraOptions&)>& change)
{
    std::lock_guard lk(impl_->m);
    change(impl_->options);
}

HcRopCameraRecord HcRopCamera::record() const
{
    std::lock_guard lk(impl_->m);
    return impl_->rec;
}

// The test runs at once and again after each signal, on the caller's thread and under the lock, so
// it must not call locking members of the camera.
bool HcRopCamera::wait_until(const std::function<bool(const HcRopCameraRecord&)>& test,
                             std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(impl_->m);
    return impl_->cv.wait_for(lk, timeout, [&] { return test(impl_->rec); });
}

// Follows the nonce last sent, or options.nonce before any login answer, so the result can change
// with a login.
std::string HcRopCamera::expected_auth() const
{
    std::lock_guard lk(impl_->m);
    return impl_->expected_auth_locked();
}

// The lambda may refer to the caller's locals because this call blocks until it has run. Calling
// it from the io thread would therefore wait forever. A failed send also gives false.
bool HcRopCamera::send_telemetry(const std::vector<std::uint8_t>& datagram)
{
    std::promise<bool> done;
    asio::post(impl_->io, [this, &datagram, &done] {
        std::optional<udp::endpoint> to;
        {
            std::lock_guard lk(impl_->m);
            to = impl_->heartbeat_source;
        }
        if (!to || !impl_->telemetry) return done.set_value(false);
        error_code ec;
        impl_->telemetry->send_to(asio::buffer(datagram), *to, 0, ec);
        done.set_value(!ec);
    });
    return done.get_future().get();
}

// Writes from a copy of the client set, with the lock released. The bytes can land between the
// halves of a split answer, which waits on a timer in the meantime.
void HcRopCamera::send_to_clients(const std::string& bytes)
{
    std::promise<void> done;
    asio::post(impl_->io, [this, &bytes, &done] {
        std::set<std::shared_ptr<tcp::socket>> clients;
        {
            std::lock_guard lk(impl_->m);
            clients = impl_->clients;
        }
        for (auto& c : clients) {
            error_code ec;
            asio::write(*c, asio::buffer(bytes), ec);
        }
        done.set_value();
    });
    done.get_future().get();
}

// Closing makes the pending reads fail, and serve() does the bookkeeping afterwards. The record
// may still count the connections as open on return; wait_until() can wait for the drop.
void HcRopCamera::close_clients()
{
    std::promise<void> done;
    asio::post(impl_->io, [this, &done] {
        std::set<std::shared_ptr<tcp::socket>> clients;
        {
            std::lock_guard lk(impl_->m);
            clients = impl_->clients;
        }
        for (auto& c : clients) {
            error_code ec;
            c->shutdown(tcp::socket::shutdown_both, ec);
            c->close(ec);
        }
        done.set_value();
    });
    done.get_future().get();
}

void HcRopCamera::pause_reading(bool paused)
{
    std::lock_guard lk(impl_->m);
    impl_->paused = paused;
}

// A shorter length gives a cut-off record for tests; zero still yields the type byte. Bytes that
// no field covers stay zero.
std::vector<std::uint8_t> hcrop_full_record(const HcRopFullRecord& r, std::size_t length)
{
    std::vector<std::uint8_t> d(std::max<std::size_t>(length, 1), 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        // Both bytes must fit or neither is written: at length 13 the value for offset 12 is left
        // out whole.
        if (at + 1 < d.size()) {
            d[at] = static_cast<std::uint8_t>(v >> 8);
            d[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
        }
    };
    auto put8 = [&](std::size_t at, std::uint8_t v) {
        if (at < d.size()) d[at] = v;
    };
    d[0] = 0x06;
    put16(8, r.iris);
    put16(10, r.focus);
    put16(12, r.focal);
    put16(44, r.gain);
    put16(46, r.shutter_speed);
    put8(48, r.shutter_mode);
    put8(49, r.shutter_fraction);
    put8(52, r.color_temp_hi);
    put8(53, r.color_temp_lo);
    put8(54, r.nd);
    put8(57, r.flags);
    put8(62, r.byte62);
    return d;
}

std::vector<std::uint8_t> hcrop_wb_datagram(std::uint8_t selector, std::int16_t a, std::int16_t b, std::int16_t c)
{
    std::vector<std::uint8_t> d(28, 0);
    d[0] = 0x0A;
    d[11] = selector;
    const std::int16_t v[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        // The cast keeps the two's complement bits, so -2 becomes 0xFFFE and goes out as FF FE.
        // The three values fill bytes 12 to 17.
        const auto u = static_cast<std::uint16_t>(v[i]);
        d[12 + 2 * i] = static_cast<std::uint8_t>(u >> 8);
        d[13 + 2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    }
    return d;
}

std::vector<std::uint8_t> hcrop_flag_datagram(std::uint8_t value) { return {0x00, 0x00, value}; }

}  // namespace kelmar::sim
