// The tally hub: the one place that keeps the tally source in force and what its client
// reports (a status text, the state of every switcher source it knows, and the Tarvo
// switchers found). It runs at most one switcher client at a time and hands a snapshot to
// its notify callback after every change. Cameras pick their lamp out of the states by
// their tally key (`channel_tally`); nothing is ever sent to the cameras.
//
// Clients hold only a weak reference to the hub and the generation they were started
// with; an update whose generation is no longer current is dropped, so a client that was
// replaced is harmless between its abort and its actual end.
#pragma once

#include "core/runtime.hpp"
#include "desk/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmar {

enum class TallyState : std::uint8_t { off = 0, preview = 1, program = 2 };
std::string_view tally_state_name(TallyState s);

// Source key (as the client reports it) → state.
using TallyStates = std::map<std::string, TallyState>;

struct TallySnapshot {
    std::string status;
    TallyStates states;
    std::vector<std::string> discovered_tarvo;
    bool operator==(const TallySnapshot&) const = default;
};

// {"status", "states", "discoveredTarvo"}, in that order.
nlohmann::ordered_json tally_snapshot_to_value(const TallySnapshot& s);
std::string tally_snapshot_to_json(const TallySnapshot& s);

class TallyHub;
using TallyHubRef = std::weak_ptr<TallyHub>;

// What a client is started with. `host` is already trimmed; `password` is as stored.
struct TallyClientStart {
    TallyKind kind = TallyKind::none;
    std::string host;
    std::uint16_t port = 0;
    std::string password;
    TallyHubRef hub;
    std::uint64_t generation = 0;
};

// Makes the task of the client for `start.kind` (never called for kind none).
using TallyClientFactory = std::function<Async<void>(TallyClientStart start)>;
// The clients of this build, by kind: the kind's check of the settings (its "Bad …"
// status and the end when they do not do), then its attempts in the reconnect loop.
Async<void> default_tally_client(TallyClientStart start);

// One connection of a client (for Tarvo, one discovery session) until it ends: the
// failure to show, or nothing.
using TallyAttempt = std::function<Async<std::optional<std::string>>()>;
// The one reconnect loop of the clients: `attempt` for ever, each failure shown as
// "{the kind's name}: {failure}", the kind's pause (clock time) after each, then the
// kind's reconnecting status, if it has one.
Async<void> run_tally_attempts(TallyKind kind, TallyAttempt attempt, TallyHubRef hub, std::uint64_t generation);

// What a kind is, as the hub and the page need it.
struct TallyKindFacts {
    std::uint16_t port;  // the one its switcher usually listens on; 0: none to enter
    bool address;        // connects to the host and port of the settings (a blank host: no client)
    bool password;       // uses the password of the settings
    bool discovery;      // finds its switchers on the network; the names found outlast a restart
};
const TallyKindFacts& tally_kind_facts(TallyKind kind);
// Every kind's facts, in the order of their numbers.
std::vector<std::pair<TallyKind, TallyKindFacts>> tally_kinds_facts();

using TallyNotify = std::function<void(TallySnapshot)>;

class TallyHub {
public:
    // `ex`: where client tasks run. `notify` is called after every change, on the
    // changing thread, with no lock held.
    static std::shared_ptr<TallyHub> create(Executor ex, TallyNotify notify,
                                            TallyClientFactory clients = default_tally_client);
    ~TallyHub();
    TallyHub(const TallyHub&) = delete;
    TallyHub& operator=(const TallyHub&) = delete;

    struct Fields {
        TallyConfig config;
        std::string status = "Off";
        std::vector<std::string> discovered_tarvo;
        TallyStates states;
        TaskHandle client_task;
        std::uint64_t generation = 0;
        bool started = false;
    };

private:
    TallyHub(Executor ex, TallyNotify notify, TallyClientFactory clients);

    friend void apply_tally_config(TallyHub& hub, TallyConfig config);
    friend void restart_tally_client(TallyHub& hub);
    friend TallyConfig tally_config_snapshot(TallyHub& hub);
    friend TallySnapshot tally_snapshot(TallyHub& hub);
    friend void set_tally_status(const TallyHubRef& hub, std::uint64_t generation, std::string_view text);
    friend void set_tally_error_status(const TallyHubRef& hub, std::uint64_t generation, std::string text);
    friend void set_tally_states(const TallyHubRef& hub, std::uint64_t generation, TallyStates states);
    friend void set_discovered_tarvo(const TallyHubRef& hub, std::uint64_t generation, std::vector<std::string> names);

    // The shape of the four updates: `change` compares and stores under the lock and
    // answers whether anything changed.
    template <class Change>
    static void update(const TallyHubRef& ref, std::uint64_t generation, Change&& change);

    TallySnapshot snapshot_locked() const;
    // Takes the snapshot and its place in the order of changes (lock held).
    std::pair<std::uint64_t, TallySnapshot> change_locked();
    // Hands the snapshot to `notify` unless a later change has gone out already.
    void deliver(std::uint64_t change, TallySnapshot snapshot);

    Executor ex_;
    TallyNotify notify_;
    TallyClientFactory clients_;
    std::weak_ptr<TallyHub> self_;
    std::mutex m_;
    Fields f_;
    std::uint64_t changes_ = 0;  // under m_

    // Two changes on two threads reach `notify` in the order they were made: a snapshot
    // that comes after a newer one is dropped, so the last one told is the hub's state.
    std::mutex notify_m_;
    std::uint64_t delivered_ = 0;  // under notify_m_
};

// Makes `config` the settings in force and restarts the client, unless the hub has
// started before and all four fields equal the ones in force (texts byte for byte, the
// host untrimmed).
void apply_tally_config(TallyHub& hub, TallyConfig config);
// Stops the running client, clears the states (and the Tarvo names unless the kind is
// tarvo), sets "Off" or "Connecting…", starts the client for the configured kind and
// notifies, also when nothing visible changed.
void restart_tally_client(TallyHub& hub);

// The client's updates: dropped when the hub is gone or `generation` is not current;
// notify only when the value changed.
void set_tally_status(const TallyHubRef& hub, std::uint64_t generation, std::string_view text);
void set_tally_error_status(const TallyHubRef& hub, std::uint64_t generation, std::string text);
void set_tally_states(const TallyHubRef& hub, std::uint64_t generation, TallyStates states);
void set_discovered_tarvo(const TallyHubRef& hub, std::uint64_t generation, std::vector<std::string> names);

TallyConfig tally_config_snapshot(TallyHub& hub);
TallySnapshot tally_snapshot(TallyHub& hub);

// The tally of one camera: nothing while the kind is none or the trimmed key is empty;
// else the state of the source with exactly that (trimmed) key, off when it is not known.
std::optional<TallyState> channel_tally(TallyHub& hub, const std::optional<std::string>& tally_key);

}  // namespace kelmar
