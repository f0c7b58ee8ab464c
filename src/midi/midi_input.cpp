#include "midi/midi_input.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_thread.hpp"
#include "desk/desk_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

namespace kelmar {

bool midi_binding_matches(const MidiBinding& binding, const MidiEvent& event)
{
    bool cc = binding.kind == MidiBindingKind::controlChange;
    return cc == event.is_control_change && binding.channel == event.channel && binding.number == event.number;
}

MidiBinding midi_binding_of(const MidiEvent& event)
{
    return MidiBinding{event.is_control_change ? MidiBindingKind::controlChange : MidiBindingKind::note, event.channel,
                       event.number};
}

void write_optional_int_entry(nlohmann::ordered_json& object, std::string_view key, std::optional<std::int32_t> value)
{
    if (value) object[std::string(key)] = *value;
    else object[std::string(key)] = nullptr;
}

nlohmann::ordered_json midi_status_to_value(const MidiStatus& status)
{
    nlohmann::ordered_json o;
    o["sources"] = status.sources;
    write_optional_int_entry(o, "learningFor", status.learning_for);
    if (status.last_received) o["lastReceived"] = *status.last_received;
    else o["lastReceived"] = nullptr;
    return o;
}

nlohmann::ordered_json midi_learned_to_value(std::int32_t slot, const MidiEvent& event)
{
    nlohmann::ordered_json o;
    o["slot"] = slot;
    o["binding"] = midi_binding_to_value(midi_binding_of(event));
    return o;
}

std::string midi_event_label(const MidiEvent& event)
{
    return fmt::format("{} {} \u00b7 CH {}", event.is_control_change ? "CC" : "NOTE", event.number,
                       event.channel + 1);
}

std::vector<MidiEvent> parse_midi_bytes(std::span<const std::uint8_t> bytes, std::uint8_t& running_status)
{
    std::vector<MidiEvent> events;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        if (b >= 0xF8) {  // real time: leaves the running status alone
            ++i;
            continue;
        }
        if (b >= 0xF0) {  // system common or exclusive
            running_status = 0;
            ++i;
            continue;
        }
        std::size_t data = i;
        if (b >= 0x80) {
            running_status = b;
            data = i + 1;
        } else if (running_status == 0) {  // a stray data byte
            ++i;
            continue;
        }
        const std::size_t count = (running_status >= 0xC0 && running_status <= 0xDF) ? 1 : 2;
        if (bytes.size() - data < count) break;
        // A status byte where a data byte belongs starts over there.
        if (bytes[data] & 0x80) {
            i = data;
            continue;
        }
        if (count == 2 && (bytes[data + 1] & 0x80)) {
            i = data + 1;
            continue;
        }
        i = data + count;
        const std::uint8_t number = bytes[data];
        const std::uint8_t value = count == 2 ? bytes[data + 1] : 0;
        MidiEvent e;
        e.channel = running_status & 0x0F;
        e.number = number;
        e.value = value;
        switch (running_status & 0xF0) {
        case 0x80: e.released = true; break;
        case 0x90: e.released = value == 0; break;
        case 0xB0:
            e.is_control_change = true;
            e.released = value == 0;
            break;
        default: continue;  // key pressure, program change, channel pressure, pitch bend
        }
        events.push_back(e);
    }
    return events;
}

// ---------------------------------------------------------------------------

MidiState::MidiState(std::shared_ptr<MidiBackend> backend, Callbacks callbacks)
    : backend_(std::move(backend)), callbacks_(std::move(callbacks))
{
}

MidiState::~MidiState()
{
    ended_.request_stop();
    scan_thread_stop_.request_stop();
    // The ports go before the backend they came from.
    connections_.clear();
}

template <class F>
void MidiState::report(F&& report)
{
    std::shared_lock open(reporting_);
    if (!ended_.stop_requested()) std::forward<F>(report)();
}

void MidiState::stop()
{
    ended_.request_stop();
    scan_thread_stop_.request_stop();
    if (scan_lock_.try_lock_for(std::chrono::milliseconds(500))) scan_lock_.unlock();
    // Waits for the callback calls already under way; later ones see the stop.
    std::unique_lock closed(reporting_);
}

MidiStatus MidiState::build_status() const
{
    MidiStatus s;
    for (const auto& [id, c] : connections_) s.sources.push_back(c.name);
    std::sort(s.sources.begin(), s.sources.end());
    s.learning_for = learning_slot_;
    if (last_event_) s.last_received = midi_event_label(*last_event_);
    return s;
}

MidiStatus MidiState::snapshot()
{
    std::lock_guard lk(lock_);
    return build_status();
}

void MidiState::learn(std::int32_t slot)
{
    MidiStatus status;
    {
        std::lock_guard lk(lock_);
        learning_slot_ = slot;
        status = build_status();
    }
    if (callbacks_.on_status) report([&] { callbacks_.on_status(status); });
}

void MidiState::cancel_learn()
{
    MidiStatus status;
    {
        std::lock_guard lk(lock_);
        learning_slot_.reset();
        status = build_status();
    }
    if (callbacks_.on_status) report([&] { callbacks_.on_status(status); });
}

void MidiState::rescan()
{
    std::lock_guard scan(scan_lock_);
    if (ended_.stop_requested()) return;
    auto listed = backend_->list_sources();
    // A scan that the MIDI system held past stop() connects nothing more.
    if (!listed || ended_.stop_requested()) return;
    std::vector<MidiSourceInfo> sources;
    for (auto& s : *listed) {
        bool seen = std::any_of(sources.begin(), sources.end(), [&](const MidiSourceInfo& o) { return o.id == s.id; });
        if (!seen) sources.push_back(std::move(s));
    }

    std::vector<MidiConnection> removed;
    std::vector<MidiSourceInfo> added;
    bool lost_held = false;
    {
        std::lock_guard lk(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // A device plugged in again keeps its id, but the input on its old self hears
            // nothing and a control it held is never released: drop it like a vanished one.
            bool live = std::any_of(sources.begin(), sources.end(), [&](const MidiSourceInfo& s) {
                return s.id == it->first && s.input_connected;
            });
            if (live) {
                ++it;
                continue;
            }
            lost_held = lost_held || !it->second.input->held.empty();
            removed.push_back(std::move(it->second));
            it = connections_.erase(it);
        }
        for (auto& s : sources)
            if (!connections_.count(s.id)) added.push_back(s);
    }
    bool changed = !removed.empty();
    // Closing a port waits for its callback, which may be waiting for the lock.
    removed.clear();
    // A control held on a source that is gone never sends its release: stop what it drove.
    if (lost_held && callbacks_.on_source_lost) report([&] { callbacks_.on_source_lost(); });

    std::weak_ptr<MidiState> weak = weak_from_this();
    for (auto& s : added) {
        auto input = std::make_shared<MidiConnectionInput>();
        auto port = backend_->open_input(s, [weak, input](std::span<const std::uint8_t> bytes) {
            handle_packet(weak, bytes, *input);
        });
        if (!port) continue;  // tried again by the next scan
        MidiConnection replaced;
        {
            std::lock_guard lk(lock_);
            auto& slot = connections_[s.id];
            replaced = std::move(slot);
            slot = MidiConnection{s.name, std::move(input), std::move(port)};
        }
        changed = true;
    }
    if (changed && callbacks_.on_status) report([&] { callbacks_.on_status(snapshot()); });
}

void MidiState::handle_packet(const std::weak_ptr<MidiState>& weak, std::span<const std::uint8_t> bytes,
                              MidiConnectionInput& input)
{
    auto self = weak.lock();
    if (!self) return;
    for (const auto& e : parse_midi_bytes(bytes, input.running_status)) self->handle_event(e, input);
}

void MidiState::handle_event(const MidiEvent& e, MidiConnectionInput& input)
{
    enum class Road { forward, learned } road = Road::forward;
    std::int32_t slot = 0;
    MidiStatus status;
    {
        std::lock_guard lk(lock_);
        last_event_ = e;
        auto control = std::make_tuple(e.is_control_change, e.channel, e.number);
        const bool was_held = input.held.count(control) > 0;
        if (e.released) input.held.erase(control);
        else input.held.insert(control);
        // Learning takes a note-on and a control change at any value, 0 included, but
        // never a release: a note's, or a control change back to 0 from a control that was
        // pressed. A release always reaches the action task, or a drive button released
        // while learning would leave the camera moving.
        const bool learnable = e.is_control_change ? !(e.released && was_held) : (e.value > 0 && !e.released);
        if (learning_slot_ && learnable) {
            slot = *learning_slot_;
            learning_slot_.reset();
            road = Road::learned;
        }
        status = build_status();
    }
    report([&] {
        if (callbacks_.on_status) callbacks_.on_status(status);
        if (road == Road::learned) {
            if (callbacks_.on_learned) callbacks_.on_learned(slot, e);
        } else if (callbacks_.on_event) {
            callbacks_.on_event(e);
        }
    });
}

namespace {

// The scan thread is let go, never joined: a scan can block inside the MIDI libraries (a
// JACK client whose server left a stale lock behind waits for ever), and at the process's
// exit it must not be inside them while their own statics are destroyed. A process that
// ends through exit() (a test program returning from main) runs the exit handler, which
// stops the later scans and waits a little (500 ms) for one in progress, never for a
// stuck one. The application ends with _Exit, which runs neither exit handlers nor static
// destructors: its scan thread, stuck or not, simply ends with the process.
//
// What the scan thread reads at exit is made once and never freed: static destruction
// runs after the handler and would free it under a stuck scan that wakes up later.
struct ScansAtExit {
    std::timed_mutex scan_running;  // held by the scan thread for the whole of a scan
    std::stop_source exiting;
};

ScansAtExit& scans_at_exit()
{
    static ScansAtExit* const scans = new ScansAtExit;
    return *scans;
}

constexpr auto exit_wait_for_scan = std::chrono::milliseconds(500);

void stop_scans_at_exit()
{
    auto& scans = scans_at_exit();
    scans.exiting.request_stop();
    if (scans.scan_running.try_lock_for(exit_wait_for_scan)) scans.scan_running.unlock();
}

}  // namespace

void MidiState::start()
{
    if (started_.exchange(true)) return;
    static std::once_flag exit_handler;
    std::call_once(exit_handler, [] {
        scans_at_exit();
        std::atexit(stop_scans_at_exit);
    });
    // The first scan runs on the scan thread too, so a MIDI system that does not answer
    // never holds up the caller (the window's start-up).
    auto thread = start_worker_thread("kelmar-midi-scan", [weak = weak_from_this()](std::stop_token stop) {
        midi_watch_loop(weak, stop);
    });
    if (!thread) {
        log_error("midi", fmt::format("the MIDI scan thread could not start: {}", thread.error()));
        return;
    }
    scan_thread_stop_ = thread->stop_handle();
    thread->let_go();
}

void midi_watch_loop(std::weak_ptr<MidiState> weak, std::stop_token stop)
{
    using namespace std::chrono_literals;
    std::mutex pause_lock;
    std::condition_variable_any pause;
    for (bool first = true;; first = false) {
        if (!first) {
            // Nothing notifies `pause`: the wait ends at the pause's end or when stop is asked.
            std::unique_lock lk(pause_lock);
            pause.wait_for(lk, stop, app_clock().real(2s), [] { return false; });
        }
        if (stop.stop_requested()) return;
        auto& scans = scans_at_exit();
        std::lock_guard lk(scans.scan_running);
        if (scans.exiting.stop_requested()) return;
        // Held for the scan: the state outlives its owner until the scan ends, and its
        // stop() keeps the callbacks from reaching what the owner let go.
        auto state = weak.lock();
        if (!state) return;
        state->rescan();
    }
}

}  // namespace kelmar
