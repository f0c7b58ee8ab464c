// The MIDI action task: the events that learning did not take become camera work. A
// control bound to a camera slot selects that camera; any other control is looked up in
// the desk's MIDI map and drives the selected camera: knobs and held buttons move pan,
// tilt, zoom and focus continuously, faders set focus and zoom positions, buttons home,
// focus and recall or store presets. Motion is turned into speed steps, and a drive goes
// out only when its step or direction changes.
#pragma once

#include "desk/action.hpp"
#include "desk/desk_file.hpp"
#include "midi/midi_input.hpp"
#include "operations/scope.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmar {

// The motion bookkeeping: one for the application, behind its own lock.
struct AxisMotionState {
    std::optional<std::int32_t> last_zoom_step;
    std::optional<std::int32_t> last_focus_step;
    // Each −1..1: positive pan is right, tilt up, zoom tele, focus far.
    double pan = 0, tilt = 0, zoom = 0, focus = 0;
    struct PanTilt {
        std::string direction;
        std::int32_t pan = 0;
        std::int32_t tilt = 0;
        bool operator==(const PanTilt&) const = default;
    };
    std::optional<PanTilt> last_pan_tilt;
    bool operator==(const AxisMotionState&) const = default;
};

// What one event is handled against, taken fresh for every event.
struct MidiActionContext {
    std::size_t selected = 0;
    std::vector<std::optional<MidiBinding>> channel_bindings;
    std::map<std::string, MidiBinding> bindings;
    Speeds speeds;
    bool locked = false;
    bool online = false;
    bool focus_auto = false;
};

// "upLeft" .. "downRight", "stop" when both are 0 (or not a number).
std::string_view direction_word(double pan, double tilt);

// Records one axis value (action 0..13) and answers the drive when its step changed.
std::vector<AppCommand> axis_motion_commands(AxisMotionState& state, std::size_t action,
                                             const MidiActionContext& context, double value);
std::optional<AppCommand> pan_tilt_motion_command(AxisMotionState& state, const MidiActionContext& context);
// Resets the state; when something was moving and the channel is online, the three stops
// for that channel (pan/tilt, zoom, focus).
std::vector<AppCommand> axis_release_commands(AxisMotionState& state, std::size_t channel, bool online);

// The commands of one event (the state is changed as they require).
std::vector<AppCommand> midi_event_commands(AxisMotionState& state, const MidiActionContext& context,
                                            const MidiEvent& event);

// A source vanished while one of its controls was held.
struct MidiSourceLost {
    bool operator==(const MidiSourceLost&) const = default;
};
using MidiActionInput = std::variant<MidiEvent, MidiSourceLost>;
using MidiActionQueue = UnboundedQueue<MidiActionInput>;

// Takes the axis lock, takes the release commands for `channel` and runs them after the
// lock is released. `online` is the channel's status, read before.
Async<void> release_axis_motion(const DeskScope& scope, AsyncLocked<AxisMotionState>& axes, std::size_t channel,
                                bool online);

// The task body: one input at a time, each finished before the next is taken; ends when
// the queue is closed. The scope must have `selected` and `panel_locked`.
Async<void> run_midi_actions(DeskScope scope, AsyncLocked<AxisMotionState>& axes, std::shared_ptr<MidiActionQueue> queue);

}  // namespace kelmar
