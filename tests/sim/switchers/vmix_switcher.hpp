// A simulated vMix for tests: a TCP server that expects "SUBSCRIBE TALLY\r\n" as the first
// bytes of a connection, answers "SUBSCRIBE OK TALLY" and the current tally line, and
// sends "TALLY OK {states}" to every subscribed client at each change, optionally split
// across two writes. Tests can send any bytes (over-long lines, lone LF), close the
// connections quietly or reset them. Binds its own 127.0.0.N address and runs on its own
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct VmixSwitcherOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // zero: any free port
    std::string tally = "0120";
    // Tally lines go out in two writes, split this many bytes in (none: one write).
    std::optional<std::size_t> split_at;
};

struct VmixSwitcherRecord {
    std::size_t connections = 0;
    std::size_t open_connections = 0;
    std::size_t subscribed = 0;    // connections that began with the subscription
    std::size_t bad_requests = 0;  // connections that began with anything else
    std::string received;          // every byte received, all connections
};

class VmixSwitcher {
public:
    explicit VmixSwitcher(VmixSwitcherOptions options);
    ~VmixSwitcher();
    VmixSwitcher(const VmixSwitcher&) = delete;
    VmixSwitcher& operator=(const VmixSwitcher&) = delete;

    std::uint16_t port() const;

    void configure(const std::function<void(VmixSwitcherOptions&)>& change);
    // Stores the states text and sends the tally line to every subscribed client.
    void set_tally(std::string states);
    // Writes bytes as given to every subscribed client.
    void send_raw(std::string bytes);
    // Ends every connection: with a FIN, or with a reset.
    void close_clients();
    void reset_clients();

    VmixSwitcherRecord record() const;
    bool wait_until(const std::function<bool(const VmixSwitcherRecord&)>& test,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
