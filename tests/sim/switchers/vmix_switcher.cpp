/*
 * Serves tally lines over TCP to clients that open with the right subscription. One thread runs
 * the handlers and owns the client list; test calls that send or close are posted to it. Options
 * and record are shared with the test's threads under one mutex, and a condition variable wakes
 * waiters after a change to the record. A connection's first bytes are gathered and judged once;
 * after that it either gets tally lines and raw bytes or stays open unanswered. The first accept
 * must be queued before the thread starts, or run() would find no work and end.
 */
#include "vmix_switcher.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace kelmar::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kSubscribe = "SUBSCRIBE TALLY\r\n";

}  // namespace

struct VmixSwitcher::Impl {
    explicit Impl(VmixSwitcherOptions o) : options(std::move(o)), acceptor(io) {}

    struct Client {
        explicit Client(tcp::socket s) : sock(std::move(s)) {}
        tcp::socket sock;
        std::string head;  // the first bytes, until the subscription is told apart
        bool subscribed = false;
        std::array<char, 4096> buf{};
    };

    VmixSwitcherOptions options;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::list<std::shared_ptr<Client>> clients;  // the switcher's thread only

    // Guards options and rec. It is not recursive, so a function run under it must not call back
    // into note, record or set_tally.
    mutable std::mutex m;
    mutable std::condition_variable changed;
    VmixSwitcherRecord rec;

    void note(const std::function<void(VmixSwitcherRecord&)>& f)
    {
        {
            std::lock_guard lk(m);
            f(rec);
        }
        changed.notify_all();
    }

    void accept()
    {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                auto c = std::make_shared<Client>(std::move(s));
                clients.push_back(c);
                note([](VmixSwitcherRecord& r) {
                    ++r.connections;
                    ++r.open_connections;
                });
                read(c);
            }
            accept();
        });
    }

    void drop(const std::shared_ptr<Client>& c)
    {
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (*it != c) continue;
            clients.erase(it);
            note([](VmixSwitcherRecord& r) { --r.open_connections; });
            return;
        }
    }

    void read(std::shared_ptr<Client> c)
    {
        c->sock.async_read_some(asio::buffer(c->buf), [this, c](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                drop(c);
                return;
            }
            const std::string got(c->buf.data(), n);
            note([&got](VmixSwitcherRecord& r) { r.received += got; });
            // Once 17 bytes are in, the opening has been judged, and later input is recorded but
            // not looked at. "SUBSCRIBE " (10 bytes) followed by "TALLY" and CRLF (7) is accepted
            // at the second read; a connection that ends sooner counts as neither subscribed nor
            // bad.
            if (!c->subscribed && c->head.size() < kSubscribe.size()) {
                c->head += got;
                if (c->head.size() >= kSubscribe.size()) {
                    if (c->head.compare(0, kSubscribe.size(), kSubscribe) == 0) {
                        c->subscribed = true;
                        note([](VmixSwitcherRecord& r) { ++r.subscribed; });
                        std::string tally;
                        {
                            // The text is copied out and the lock let go first, because
                            // write_tally takes the same mutex.
                            std::lock_guard lk(m);
                            tally = options.tally;
                        }
                        write(c, "SUBSCRIBE OK TALLY\r\n");
                        write_tally(c, tally);
                    } else {
                        note([](VmixSwitcherRecord& r) { ++r.bad_requests; });
                    }
                }
            }
            read(c);
        });
    }

    void write(const std::shared_ptr<Client>& c, std::string bytes)
    {
        auto shared = std::make_shared<std::string>(std::move(bytes));
        asio::async_write(c->sock, asio::buffer(*shared), [shared, c](boost::system::error_code, std::size_t) {});
    }

    void write_tally(const std::shared_ptr<Client>& c, const std::string& states)
    {
        const std::string line = "TALLY OK " + states + "\r\n";
        std::optional<std::size_t> split;
        {
            std::lock_guard lk(m);
            split = options.split_at;
        }
        // With the states 0120 the line is 15 bytes: a split at 5 sends "TALLY", then " OK 0120"
        // and the CRLF; 15 or more sends it whole.
        if (!split || *split >= line.size()) {
            write(c, line);
            return;
        }
        // The second part goes out a little later, so the client reads the two apart.
        write(c, line.substr(0, *split));
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(30));
        // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled,
        // on return from here.
        timer->async_wait([this, timer, c, rest = line.substr(*split)](boost::system::error_code) { write(c, rest); });
    }
};

VmixSwitcher::VmixSwitcher(VmixSwitcherOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    auto& im = *impl_;
    tcp::endpoint ep(asio::ip::make_address(im.options.address), im.options.port);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(tcp::acceptor::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    im.accept();
    im.thread = std::thread([&im] { im.io.run(); });
}

VmixSwitcher::~VmixSwitcher()
{
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t VmixSwitcher::port() const { return impl_->acceptor.local_endpoint().port(); }

// Sends nothing by itself: a changed tally shows at the next subscription, a changed split at the
// next tally line. Address and port were used in the constructor, so changing them here has no
// effect.
void VmixSwitcher::configure(const std::function<void(VmixSwitcherOptions&)>& change)
{
    std::lock_guard lk(impl_->m);
    change(impl_->options);
}

void VmixSwitcher::set_tally(std::string states)
{
    {
        // Stored before the post, so a client that subscribes in between already gets the new
        // states.
        std::lock_guard lk(impl_->m);
        impl_->options.tally = states;
    }
    asio::post(impl_->io, [im = impl_.get(), states] {
        for (auto& c : im->clients)
            if (c->subscribed) im->write_tally(c, states);
    });
}

void VmixSwitcher::send_raw(std::string bytes)
{
    asio::post(impl_->io, [im = impl_.get(), bytes] {
        for (auto& c : im->clients)
            if (c->subscribed) im->write(c, bytes);
    });
}

void VmixSwitcher::close_clients()
{
    asio::post(impl_->io, [im = impl_.get()] {
        // Takes in unsubscribed connections too. They leave the list later, when their pending
        // reads fail and call drop.
        for (auto& c : im->clients) {
            boost::system::error_code ec;
            c->sock.shutdown(tcp::socket::shutdown_both, ec);
            c->sock.close(ec);
        }
    });
}

void VmixSwitcher::reset_clients()
{
    asio::post(impl_->io, [im = impl_.get()] {
        for (auto& c : im->clients) {
            boost::system::error_code ec;
            // Linger with a zero time-out: the close sends a reset.
            c->sock.set_option(asio::socket_base::linger(true, 0), ec);
            c->sock.close(ec);
        }
    });
}

VmixSwitcherRecord VmixSwitcher::record() const
{
    std::lock_guard lk(impl_->m);
    return impl_->rec;
}

bool VmixSwitcher::wait_until(const std::function<bool(const VmixSwitcherRecord&)>& test,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(impl_->m);
    // The test runs with the mutex held and is tried once more when the time runs out, so the
    // answer is that last result.
    return impl_->changed.wait_for(lk, timeout, [&] { return test(impl_->rec); });
}

}  // namespace kelmar::sim
