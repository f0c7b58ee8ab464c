// A simulated Tarvo switcher for tests: a TCP server that sends its tally as one JSON line
// to every client on connecting and at every change, and sends whatever else a test asks
// for (two messages in one write, half a message, invalid or over-long lines), or closes
// its connections. Its mDNS announcement is the test's business (a scripted browser).
// Binds its own 127.0.0.N address and runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelmar::sim {

struct TarvoSwitcherRecord {
    std::size_t connections = 0;
    std::size_t open_connections = 0;
    std::size_t bytes_received = 0;  // a Tarvo client sends nothing
};

class TarvoSwitcher {
public:
    // `tally`: the line (without its LF) sent on connecting; none when empty.
    TarvoSwitcher(std::string address, std::string tally);
    ~TarvoSwitcher();
    TarvoSwitcher(const TarvoSwitcher&) = delete;
    TarvoSwitcher& operator=(const TarvoSwitcher&) = delete;

    std::uint16_t port() const;
    // Stores the line and sends it, with an LF, to every client.
    void set_tally(std::string line);
    void send_raw(std::string bytes);
    void close_clients();

    TarvoSwitcherRecord record() const;
    bool wait_until(const std::function<bool(const TarvoSwitcherRecord&)>& test,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
