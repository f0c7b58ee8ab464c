#include "tally/hub.hpp"

#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "desk/desk_json.hpp"

#include <array>

namespace kelmar {

namespace {

constexpr std::array<std::string_view, 3> kStateNames = {"off", "preview", "program"};

// A new task may start running at once on the spawning thread (a fresh strand
// dispatches); the client must not reach the hub while the restart still holds its
// lock, so it first yields to the run time.
Async<void> after_yield(Async<void> client)
{
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(client);
}

}  // namespace

std::string_view tally_state_name(TallyState s) { return kStateNames.at(static_cast<std::size_t>(s)); }

nlohmann::ordered_json tally_snapshot_to_value(const TallySnapshot& s)
{
    nlohmann::ordered_json o;
    o["status"] = s.status;
    auto states = nlohmann::ordered_json::object();
    for (const auto& [key, state] : s.states) states[key] = tally_state_name(state);
    o["states"] = std::move(states);
    auto names = nlohmann::ordered_json::array();
    for (const auto& n : s.discovered_tarvo) names.push_back(n);
    o["discoveredTarvo"] = std::move(names);
    return o;
}

std::string tally_snapshot_to_json(const TallySnapshot& s) { return write_json_compact(tally_snapshot_to_value(s)); }

std::shared_ptr<TallyHub> TallyHub::create(Executor ex, TallyNotify notify, TallyClientFactory clients)
{
    std::shared_ptr<TallyHub> hub(new TallyHub(std::move(ex), std::move(notify), std::move(clients)));
    hub->self_ = hub;
    return hub;
}

TallyHub::TallyHub(Executor ex, TallyNotify notify, TallyClientFactory clients)
    : ex_(std::move(ex)), notify_(std::move(notify)), clients_(std::move(clients))
{
}

// The client is left alone: the run time may already be gone (it ends at exit), and a
// client whose hub is gone only makes updates that are dropped.
TallyHub::~TallyHub() = default;

TallySnapshot TallyHub::snapshot_locked() const { return TallySnapshot{f_.status, f_.states, f_.discovered_tarvo}; }

std::pair<std::uint64_t, TallySnapshot> TallyHub::change_locked() { return {++changes_, snapshot_locked()}; }

void TallyHub::deliver(std::uint64_t change, TallySnapshot snapshot)
{
    std::lock_guard lk(notify_m_);
    if (change <= delivered_) return;
    delivered_ = change;
    if (notify_) notify_(std::move(snapshot));
}

void apply_tally_config(TallyHub& hub, TallyConfig config)
{
    {
        std::lock_guard lk(hub.m_);
        if (hub.f_.started && hub.f_.config == config) return;
        hub.f_.config = std::move(config);
    }
    restart_tally_client(hub);
}

void restart_tally_client(TallyHub& hub)
{
    std::pair<std::uint64_t, TallySnapshot> change;
    {
        std::lock_guard lk(hub.m_);
        auto& f = hub.f_;
        f.started = true;
        // The abort takes effect at the old client's next wait; what it reports before
        // that carries the old generation and is dropped.
        auto old = std::exchange(f.client_task, TaskHandle{});
        old.abort();
        ++f.generation;
        f.states.clear();
        const auto& facts = tally_kind_facts(f.config.kind);
        if (!facts.discovery) f.discovered_tarvo.clear();
        const std::string host(trim_white_space(f.config.host));
        // Kind none neither connects nor discovers.
        const bool runs = facts.discovery || (facts.address && !host.empty());
        f.status = runs ? "Connecting\u2026" : "Off";
        if (runs) {
            // Started under the lock, so its first update lands after this change.
            TallyClientStart start{f.config.kind, host, f.config.port, f.config.password, hub.self_, f.generation};
            f.client_task = spawn_task(hub.ex_, after_yield(hub.clients_(std::move(start))));
        }
        change = hub.change_locked();
    }
    hub.deliver(change.first, std::move(change.second));
}

template <class Change>
void TallyHub::update(const TallyHubRef& ref, std::uint64_t generation, Change&& change)
{
    auto hub = ref.lock();
    if (!hub) return;
    std::pair<std::uint64_t, TallySnapshot> next;
    {
        std::lock_guard lk(hub->m_);
        if (generation != hub->f_.generation) return;
        if (!change(hub->f_)) return;
        next = hub->change_locked();
    }
    hub->deliver(next.first, std::move(next.second));
}

void set_tally_status(const TallyHubRef& hub, std::uint64_t generation, std::string_view text)
{
    TallyHub::update(hub, generation, [text](TallyHub::Fields& f) {
        if (f.status == text) return false;
        f.status = std::string(text);
        return true;
    });
}

void set_tally_error_status(const TallyHubRef& hub, std::uint64_t generation, std::string text)
{
    TallyHub::update(hub, generation, [&text](TallyHub::Fields& f) {
        if (f.status == text) return false;
        f.status = std::move(text);
        return true;
    });
}

void set_tally_states(const TallyHubRef& hub, std::uint64_t generation, TallyStates states)
{
    // Maps compare by their entries, whatever the order they were filled in.
    TallyHub::update(hub, generation, [&states](TallyHub::Fields& f) {
        if (f.states == states) return false;
        f.states = std::move(states);
        return true;
    });
}

void set_discovered_tarvo(const TallyHubRef& hub, std::uint64_t generation, std::vector<std::string> names)
{
    TallyHub::update(hub, generation, [&names](TallyHub::Fields& f) {
        if (f.discovered_tarvo == names) return false;
        f.discovered_tarvo = std::move(names);
        return true;
    });
}

TallyConfig tally_config_snapshot(TallyHub& hub)
{
    std::lock_guard lk(hub.m_);
    return hub.f_.config;
}

TallySnapshot tally_snapshot(TallyHub& hub)
{
    std::lock_guard lk(hub.m_);
    return hub.snapshot_locked();
}

std::optional<TallyState> channel_tally(TallyHub& hub, const std::optional<std::string>& tally_key)
{
    if (tally_config_snapshot(hub).kind == TallyKind::none || !tally_key) return std::nullopt;
    const auto key = trim_white_space(*tally_key);
    if (key.empty()) return std::nullopt;
    const auto snap = tally_snapshot(hub);
    const auto it = snap.states.find(std::string(key));
    return it == snap.states.end() ? TallyState::off : it->second;
}

}  // namespace kelmar
