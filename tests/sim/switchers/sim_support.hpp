// What the simulated switchers share: the record of what a switcher received, behind a
// lock, which tests read and wait on; and listening on a test's address.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kelmar::sim {

template <class Record>
class RecordKeeper {
public:
    // Changes the record (under its lock) and wakes the waiting tests.
    template <class F>
    void note(F&& change)
    {
        {
            std::lock_guard lk(m_);
            change(rec_);
        }
        cv_.notify_all();
    }
    Record snapshot() const
    {
        std::lock_guard lk(m_);
        return rec_;
    }
    // Waits until `test` holds or the time is up; answers the last test.
    bool wait_until(const std::function<bool(const Record&)>& test, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return test(rec_); });
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    Record rec_;
};

// Binds `acceptor` to the address and port (0: any free port) and listens.
inline void listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port)
{
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
}

// Ends a connection the orderly way (a FIN after what is queued).
inline void close_quietly(boost::asio::ip::tcp::socket& sock)
{
    boost::system::error_code ec;
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

}  // namespace kelmar::sim
