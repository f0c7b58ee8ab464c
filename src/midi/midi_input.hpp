// MIDI input: every MIDI source of the machine connected automatically, the bytes that
// arrive parsed into note and control-change events, and each event either captured as
// a binding (while the page is learning a control) or handed to the MIDI action task.
// A small status (connected sources, the slot being learned, the last event) is kept for
// the page.
//
// The MIDI system itself sits behind MidiBackend: RtMidi in the program
// (rtmidi_backend.hpp), a scripted stand-in in tests.
#pragma once

#include "desk/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kelmar {

// One parsed MIDI message.
struct MidiEvent {
    bool is_control_change = false;  // false: a note
    std::uint8_t channel = 0;        // 0..15 (MIDI channel 1 is 0)
    std::uint8_t number = 0;         // note or controller number
    // A note-off, a note-on with velocity 0, a control change with value 0.
    bool released = false;
    std::uint8_t value = 0;          // velocity or controller value, 0..127
    bool operator==(const MidiEvent&) const = default;
};

// Same kind, channel and number; velocity and value play no part.
bool midi_binding_matches(const MidiBinding& binding, const MidiEvent& event);
// The binding that a learned event makes.
MidiBinding midi_binding_of(const MidiEvent& event);

// What the page shows about MIDI.
struct MidiStatus {
    std::vector<std::string> sources;  // display names, ascending byte order
    std::optional<std::int32_t> learning_for;
    std::optional<std::string> last_received;  // "CC 7 · CH 1", "NOTE 60 · CH 10"
    bool operator==(const MidiStatus&) const = default;
};

// {"sources", "learningFor", "lastReceived"}.
nlohmann::ordered_json midi_status_to_value(const MidiStatus& status);
// One entry whose value is an optional integer: the number or null.
void write_optional_int_entry(nlohmann::ordered_json& object, std::string_view key, std::optional<std::int32_t> value);
// The "midi-learned" payload: {"slot", "binding"}.
nlohmann::ordered_json midi_learned_to_value(std::int32_t slot, const MidiEvent& event);
// "{} {} · CH {}": "CC" or "NOTE", the number, the 1-based channel.
std::string midi_event_label(const MidiEvent& event);

// Walks the bytes of one delivery, carrying the source's running status across
// deliveries (0: none). Real-time bytes are skipped, system common and exclusive bytes
// clear the running status, truncated messages and stray data bytes are dropped, and
// messages other than note-off, note-on and control change are consumed and dropped.
std::vector<MidiEvent> parse_midi_bytes(std::span<const std::uint8_t> bytes, std::uint8_t& running_status);

// ---------------------------------------------------------------------------
// The MIDI system as MidiState sees it.

struct MidiSourceInfo {
    std::string id;    // stable for as long as the source exists
    std::string name;  // display name
    // False when the MIDI system shows that no input of this program is connected to the
    // source. An input opened on it earlier is then dead: the device was unplugged and
    // plugged in again between two scans and came back under the same id. True when the
    // system cannot tell.
    bool input_connected = true;
};

// One open input; destroying it disconnects and disposes the port.
class MidiInputPort {
public:
    virtual ~MidiInputPort() = default;
};

class MidiBackend {
public:
    using Bytes = std::function<void(std::span<const std::uint8_t>)>;

    virtual ~MidiBackend() = default;
    // The sources in system order; nothing when the client cannot be created.
    virtual std::optional<std::vector<MidiSourceInfo>> list_sources() = 0;
    // A client "Kelmar" with an input port "Kelmar Input" connected to the source; the
    // bytes of one message at a time reach `on_bytes` on the backend's own thread
    // (system-exclusive data, time code, clock and active sensing dropped). Nothing when
    // the client, the port or the connection cannot be made.
    virtual std::unique_ptr<MidiInputPort> open_input(const MidiSourceInfo& source, Bytes on_bytes) = 0;
};

// ---------------------------------------------------------------------------

class MidiState;

// What one connection's input callback carries. `running_status` belongs to the
// callback's thread; `held` (the controls last pressed and not yet released) is kept
// under the state's lock.
struct MidiConnectionInput {
    std::uint8_t running_status = 0;
    std::set<std::tuple<bool, std::uint8_t, std::uint8_t>> held;
};

struct MidiConnection {
    std::string name;  // as read when the source was connected
    std::shared_ptr<MidiConnectionInput> input;
    std::unique_ptr<MidiInputPort> port;
};

class MidiState : public std::enable_shared_from_this<MidiState> {
public:
    struct Callbacks {
        // An event that was not learned: to the action task.
        std::function<void(const MidiEvent&)> on_event;
        std::function<void(std::int32_t slot, const MidiEvent&)> on_learned;
        std::function<void(const MidiStatus&)> on_status;
        // A source vanished while one of its controls was held: what it drove must stop.
        std::function<void()> on_source_lost;
    };

    MidiState(std::shared_ptr<MidiBackend> backend, Callbacks callbacks);
    ~MidiState();
    MidiState(const MidiState&) = delete;
    MidiState& operator=(const MidiState&) = delete;

    // The status as it stands.
    MidiStatus snapshot();

    // Learning: the page's slot is stored, reported in learningFor and returned with
    // the learned binding. Both report the new status.
    void learn(std::int32_t slot);
    void cancel_learn();

    // One scan: vanished sources dropped, new ones connected (a source that cannot be
    // connected is tried again by the next scan). A source whose input no longer reaches
    // us counts as one that vanished and came back: its connection is made anew. Reports
    // the status when the list of connections changed.
    void rescan();

    // Swaps `started` on; only the first call starts the thread "kelmar-midi-scan", which
    // scans at once and then every 2 s (on the application clock) until stop() or until
    // this state is gone. Returns at once: a scan that blocks holds up that thread alone.
    void start();

    // The owner's end: the scan thread is asked to stop, a scan in progress is waited for
    // (500 ms at most: one stuck in the MIDI system is left to finish alone), and from the
    // return on no callback is called again, from a late scan, an input or a command. The
    // scan thread holds this state while it scans, so what the callbacks reach (the
    // application handle, a test's fixture) may go once this returns. Idempotent.
    void stop();

    // The input callback of one connection.
    static void handle_packet(const std::weak_ptr<MidiState>& weak, std::span<const std::uint8_t> bytes,
                              MidiConnectionInput& input);

private:
    MidiStatus build_status() const;  // lock held
    void handle_event(const MidiEvent& e, MidiConnectionInput& input);
    // Runs `report` (a call of one of the callbacks) unless stop() has been asked.
    template <class F>
    void report(F&& report);

    const std::shared_ptr<MidiBackend> backend_;
    const Callbacks callbacks_;

    mutable std::mutex lock_;
    std::optional<std::int32_t> learning_slot_;
    std::map<std::string, MidiConnection> connections_;
    std::optional<MidiEvent> last_event_;

    // Held for the whole of a scan; stop() waits on it, bounded.
    std::timed_mutex scan_lock_;
    std::atomic<bool> started_{false};
    // Wakes the scan thread's pause; the thread is let go rather than joined (a scan can block).
    std::stop_source scan_thread_stop_;
    // Asked by stop(): no more scans and no more callbacks.
    std::stop_source ended_;
    // Held shared by every callback call; stop() takes it alone once, so no call that
    // began before the stop is still running when stop() returns.
    std::shared_mutex reporting_;
};

// The scan thread's body: scans, then sleeps 2 s (application clock) between scans; ends
// once the state is gone or stopped, or `stop` is asked.
void midi_watch_loop(std::weak_ptr<MidiState> weak, std::stop_token stop);

}  // namespace kelmar
