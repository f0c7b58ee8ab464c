/*
 * Runs a one-thread TCP server that pushes lines at its clients and merely counts what they send
 * back. The constructor binds, queues the first accept and only then starts the thread; from then
 * on accepting, reading and writing happen in handlers on that thread. Sending and closing asked
 * for by a test are posted to it, so those calls return before the bytes go out. The destructor
 * stops the loop and joins before the state goes away.
 */
#include "tarvo_switcher.hpp"

#include "sim_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace kelmar::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TarvoSwitcher::Impl {
    Impl(std::string a, std::string t) : address(std::move(a)), tally(std::move(t)), acceptor(io) {}

    struct Client {
        explicit Client(tcp::socket s) : sock(std::move(s)) {}
        tcp::socket sock;
        std::array<char, 1024> buf{};
    };

    std::string address;
    std::string tally;  // the switcher's thread only
    // Declared ahead of the acceptor, which is built on it and must be destroyed before it.
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::list<std::shared_ptr<Client>> clients;

    RecordKeeper<TarvoSwitcherRecord> rec;

    template <class F>
    void note(F&& f)
    {
        rec.note(std::forward<F>(f));
    }

    void write(const std::shared_ptr<Client>& c, std::string bytes)
    {
        auto shared = std::make_shared<std::string>(std::move(bytes));
        // The handler holds both the bytes and the client, so neither goes away while the write is
        // under way; a failed write is ignored.
        asio::async_write(c->sock, asio::buffer(*shared), [shared, c](boost::system::error_code, std::size_t) {});
    }

    void read(std::shared_ptr<Client> c)
    {
        c->sock.async_read_some(asio::buffer(c->buf), [this, c](boost::system::error_code ec, std::size_t n) {
            // A peer's close and close_clients both end up here, the one place where a client
            // leaves the list.
            if (ec) {
                clients.remove(c);
                note([](TarvoSwitcherRecord& r) { --r.open_connections; });
                return;
            }
            note([n](TarvoSwitcherRecord& r) { r.bytes_received += n; });
            read(c);
        });
    }

    void accept()
    {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                auto c = std::make_shared<Client>(std::move(s));
                clients.push_back(c);
                note([](TarvoSwitcherRecord& r) {
                    ++r.connections;
                    ++r.open_connections;
                });
                if (!tally.empty()) write(c, tally + "\n");
                read(c);
            }
            accept();
        });
    }
};

TarvoSwitcher::TarvoSwitcher(std::string address, std::string tally)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(tally)))
{
    auto& im = *impl_;
    listen_on(im.acceptor, im.address, 0);
    im.accept();
    im.thread = std::thread([&im] { im.io.run(); });
}

TarvoSwitcher::~TarvoSwitcher()
{
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TarvoSwitcher::port() const { return impl_->acceptor.local_endpoint().port(); }

void TarvoSwitcher::set_tally(std::string line)
{
    asio::post(impl_->io, [im = impl_.get(), line] {
        // An empty line still goes out as a lone LF to those connected, but later connections get
        // nothing on arrival.
        im->tally = line;
        for (auto& c : im->clients) im->write(c, line + "\n");
    });
}

void TarvoSwitcher::send_raw(std::string bytes)
{
    asio::post(impl_->io, [im = impl_.get(), bytes] {
        for (auto& c : im->clients) im->write(c, bytes);
    });
}

void TarvoSwitcher::close_clients()
{
    asio::post(impl_->io, [im = impl_.get()] {
        // The list is not shortened here: the pending reads fail afterwards and remove their
        // clients, so a test waits for open_connections to fall.
        for (auto& c : im->clients) close_quietly(c->sock);
    });
}

TarvoSwitcherRecord TarvoSwitcher::record() const { return impl_->rec.snapshot(); }

bool TarvoSwitcher::wait_until(const std::function<bool(const TarvoSwitcherRecord&)>& test,
                               std::chrono::milliseconds timeout) const
{
    return impl_->rec.wait_until(test, timeout);
}

}  // namespace kelmar::sim
