// A simulated ATEM switcher for tests (two M/Es: program 1 and 3, preview 2 and 4 at the
// start): answers a client's hello, then sends its tally to
// that client on a fixed interval (and at once after every change) in packets that ask
// for an acknowledgement, and records what it receives. It can go silent, ignore the
// hello, and send any datagram a test makes (short, malformed, oversized). Binds its own
// 127.0.0.N address and runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct AtemSwitcherOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // zero: any free port
    std::chrono::milliseconds interval{1000};
    bool answer_hello = true;
    // Neither answers nor sends anything while set.
    bool silent = false;
    // Packets carry a TlIn table built from the buses (else only PrgI/PrvI).
    bool send_index_tally = false;
    std::uint16_t index_sources = 8;
};

struct AtemSwitcherRecord {
    std::size_t hellos = 0;
    std::vector<std::uint16_t> hello_session_ids;
    std::vector<std::uint16_t> acked_packet_ids;  // in arrival order
    std::size_t other_datagrams = 0;
    std::size_t tally_packets_sent = 0;
};

class AtemSwitcher {
public:
    explicit AtemSwitcher(AtemSwitcherOptions options);
    ~AtemSwitcher();
    AtemSwitcher(const AtemSwitcher&) = delete;
    AtemSwitcher& operator=(const AtemSwitcher&) = delete;

    std::uint16_t port() const;

    void configure(const std::function<void(AtemSwitcherOptions&)>& change);
    // The bus of M/E `me` (sent as PrgI / PrvI); the tally goes out at once.
    void set_program(std::uint8_t me, std::uint16_t source);
    void set_preview(std::uint8_t me, std::uint16_t source);
    // Sends one datagram as given to the client (after its hello).
    void send_raw(std::vector<std::uint8_t> datagram);

    AtemSwitcherRecord record() const;
    bool wait_until(const std::function<bool(const AtemSwitcherRecord&)>& test,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One ATEM command: size, two unread bytes, the name and the body.
std::vector<std::uint8_t> atem_command(const char (&name)[5], const std::vector<std::uint8_t>& body);
// A packet of `commands` with the given flags (0x08: acknowledgement asked), session id
// and packet id; the length field says the packet's length unless `length_field` is given.
std::vector<std::uint8_t> atem_packet(std::uint8_t flags, std::uint16_t session, std::uint16_t packet_id,
                                      const std::vector<std::uint8_t>& commands,
                                      std::optional<std::size_t> length_field = std::nullopt);

}  // namespace kelmar::sim
