// The remote-control server: control surfaces drive the desk over TCP, one JSON object per
// line in both directions. This is the transport: the listener that each apply of the
// desk's "control" settings (re)binds, the per-client reader, writer and line tasks, the
// push broadcast every client's writer reads, and the status the page shows.
//
// What a line means is the line handler's (the dispatcher), what a client is greeted with
// the greeting's; both are installed by the application.
//
// Surfaces cannot log in, so exposure is narrowed instead: the server listens on 127.0.0.1
// unless the settings open it to the network, and then serves only peers on loopback,
// private or link-local addresses. It also bounds what one client can hold: the number of
// clients, the length of a line, the lines of one client in flight at once (a line is in
// flight until its reply is written), and how long a write may stall. Accepted connections
// use TCP keep-alive, so a client whose machine died does not hold its slot for ever, and
// are close-on-exec, like the listening socket, so no child process inherits them.
#pragma once

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desk/records.hpp"
#include "operations/desk_change.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmar {

// The status as the page sees it (a copy).
struct ControlStatus {
    bool listening = false;
    // The port of the last apply; the port the system chose when the settings ask for 0.
    std::uint16_t port = 0;
    std::size_t clients = 0;
    std::optional<std::string> error;
    // This machine's IPv4 addresses (no loopback or link-local), when open to the network.
    std::vector<std::string> addresses;
    bool network = false;
    bool operator==(const ControlStatus&) const = default;
};

// {"listening","port","clients","error","addresses","network"}, compact.
std::string control_status_to_json(const ControlStatus& status);

// The IPv4 addresses of the machine's interfaces (up or down), without 127.x.x.x and
// 169.254.x.x, as dotted texts sorted as texts, each once. Empty when the list cannot be read.
std::vector<std::string> machine_ipv4_addresses();
// The same rules over a given list, for tests.
std::vector<std::string> listable_ipv4_addresses(const std::vector<boost::asio::ip::address_v4>& all);

// True for a peer the server serves when open to the network: loopback, private (10/8,
// 172.16/12, 192.168/16) or link-local (169.254/16) IPv4, or loopback or link-local IPv6.
bool is_local_network_peer(const boost::asio::ip::address& peer);

// What one client may hold.
struct ControlLimits {
    std::size_t max_clients = 16;
    std::size_t max_line_bytes = 64 * 1024;
    std::size_t max_lines_running = 8;  // handled or waiting for their reply to be written
    std::chrono::milliseconds write_stall{10000};
    // After a client half-closes, how long the replies of its last lines may take.
    std::chrono::milliseconds reply_drain{5000};
};

inline constexpr std::size_t kControlPushCapacity = 512;

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // The greeting: the texts a new client receives first (and a client that fell behind
    // receives again). The line handler: the reply text to one received line.
    using Greeting = std::function<Async<std::vector<std::string>>()>;
    using LineHandler = std::function<Async<std::string>(std::string line)>;

    ControlServer(Executor executor, EventSink& events, std::shared_ptr<DeskChangeMarks> notices,
                  ControlLimits limits = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Installed once, before the first apply.
    void set_handlers(Greeting greeting, LineHandler handler);

    // Where desk changes are marked for the push.
    const std::shared_ptr<DeskChangeMarks> notices;
    // Every connected client's writer reads it; a client more than 512 texts behind is
    // greeted afresh in place of what it lost.
    BroadcastQueue<std::string> push_broadcast{kControlPushCapacity};

    // True for the first caller only: the one that starts the push task.
    bool claim_push_task() { return !push_claimed_.exchange(true); }

    // Stops the listener, closes the clients the settings no longer admit (all when
    // disabled, those not on loopback when closed to the network; a port change alone
    // keeps them), binds when enabled, stores the status and emits "control-status".
    // Applies run one at a time. Never fails: the outcome is in the status.
    Async<void> apply(ControlConfig config);

    ControlStatus status() const;
    void emit_status();
    std::size_t client_count() const { return client_count_.load(); }

    // The push caches: the last channel texts and desk text sent on the broadcast.
    struct PushCache {
        std::mutex m;
        std::array<std::string, kChannelCount> channels;
        std::string desk;
    };
    PushCache push_cache;

    struct Client;

private:
    Async<void> accept_clients(std::shared_ptr<void> acceptor);
    Async<void> serve_client(std::shared_ptr<Client> client);
    Async<void> write_client(std::shared_ptr<Client> client, BroadcastQueue<std::string>::Receiver receiver);
    void run_line(const std::shared_ptr<Client>& client, std::string line);
    void refuse_peer(const boost::asio::ip::address& peer);
    void close_clients(bool keep_loopback);

    Executor executor_;
    EventSink& events_;
    const ControlLimits limits_;
    Greeting greeting_;
    LineHandler handler_;
    std::atomic<bool> push_claimed_{false};
    std::atomic<std::size_t> client_count_{0};

    AsyncMutex apply_lock_;
    TaskHandle listener_;  // under apply_lock_
    bool network_ = false; // under apply_lock_: the accept task's copy is its own

    mutable std::mutex status_lock_;
    ControlStatus status_;

    std::mutex clients_lock_;
    std::list<std::weak_ptr<Client>> clients_;

    std::mutex refused_lock_;
    std::vector<std::pair<boost::asio::ip::address, Clock::time_point>> refused_;
};

}  // namespace kelmar
