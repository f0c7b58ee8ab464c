#include "midi/midi_actions.hpp"

#include "channel/channel.hpp"
#include "midi/midi_catalogue.hpp"
#include "operations/channel_act.hpp"
#include "operations/desk_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelmar {

namespace {

// A floating-point step as a signed 32-bit number: saturating, not-a-number giving 0.
std::int32_t saturate_i32(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

int sign_of(double v)
{
    if (v > 0) return 1;
    if (v < 0) return -1;
    return 0;  // 0 and not-a-number
}

std::int32_t sign_of(std::int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// The speed of a pan or tilt value: 1 at rest, else the share of the limit, at least 1.
std::int32_t pan_tilt_speed(double value, std::int32_t limit)
{
    if (sign_of(value) == 0) return 1;
    std::int32_t s = saturate_i32(std::ceil(static_cast<double>(limit) * std::fabs(value)));
    return std::max(std::min(s, limit), 1);
}

// Held buttons 6..13: the sign each drives its axis with while held.
constexpr std::array<int, 8> kHeldButtonSigns = {-1, +1, +1, -1, +1, -1, -1, +1};

// A knob whose centre stops: 61..67 is the dead zone, 0 gives −1 and 127 gives 1.
double control_change_axis_value(std::uint8_t value)
{
    int d = static_cast<int>(value) - 64;
    if (std::abs(d) < 4) return 0.0;
    double x = value <= 64 ? d / 64.0 : d / 63.0;
    return std::clamp(x, -1.0, 1.0);
}

bool is_press(const MidiEvent& e) { return !e.released && e.value > 0; }

double fader_share(std::uint8_t value) { return std::min<int>(value, 127) / 127.0; }

}  // namespace

std::string_view direction_word(double pan, double tilt)
{
    static constexpr std::string_view words[3][3] = {
        {"downLeft", "down", "downRight"},
        {"left", "stop", "right"},
        {"upLeft", "up", "upRight"},
    };
    return words[sign_of(tilt) + 1][sign_of(pan) + 1];
}

std::optional<AppCommand> pan_tilt_motion_command(AxisMotionState& state, const MidiActionContext& context)
{
    AxisMotionState::PanTilt next{std::string(direction_word(state.pan, state.tilt)),
                                  pan_tilt_speed(state.pan, context.speeds.pan),
                                  pan_tilt_speed(state.tilt, context.speeds.tilt)};
    if (state.last_pan_tilt == next) return std::nullopt;
    state.last_pan_tilt = next;
    return AppCommand::Act(context.selected, Action::drive_pan_tilt(next.direction, next.pan, next.tilt));
}

std::vector<AppCommand> axis_motion_commands(AxisMotionState& state, std::size_t action,
                                             const MidiActionContext& context, double value)
{
    using namespace midi_action;
    std::vector<AppCommand> out;
    auto pan_tilt = [&] {
        if (auto c = pan_tilt_motion_command(state, context)) out.push_back(std::move(*c));
    };
    // The step of a zoom or focus value, sent when it differs from the last one sent.
    auto drive = [&](double x, std::int32_t limit, bool limit_first, std::optional<std::int32_t>& last, auto make) {
        std::int32_t step = 0;
        if (sign_of(x) != 0) {
            std::int32_t s = saturate_i32(std::ceil(static_cast<double>(limit) * std::fabs(x)));
            // Zoom takes the speed limit before the floor of 1, focus after it: a zoom
            // limit of 0 or less still moves at step 1.
            s = limit_first ? std::max(std::min(s, limit), 1) : std::min(std::max(s, 1), limit);
            step = x > 0 ? s : -s;
        }
        if (last == step) return;
        last = step;
        out.push_back(AppCommand::Act(context.selected, make(sign_of(step), step < 0 ? -step : step)));
    };
    switch (action) {
    case pan_axis:
    case pan_left:
    case pan_right:
        state.pan = value;
        pan_tilt();
        break;
    case tilt_axis:
    case tilt_up:
    case tilt_down:
        state.tilt = value;
        pan_tilt();
        break;
    case zoom_axis:
    case zoom_tele:
    case zoom_wide:
        state.zoom = value;
        drive(value, context.speeds.zoom, true, state.last_zoom_step, Action::zoom_drive);
        break;
    case focus_axis:
    case focus_near:
    case focus_far:
        state.focus = value;
        drive(value, 7, false, state.last_focus_step, Action::focus_drive);
        break;
    default: break;
    }
    return out;
}

std::vector<AppCommand> axis_release_commands(AxisMotionState& state, std::size_t channel, bool online)
{
    bool moving = state.pan != 0 || state.tilt != 0 || state.zoom != 0 || state.focus != 0 || state.last_pan_tilt ||
                  state.last_zoom_step || state.last_focus_step;
    state = AxisMotionState{};
    if (!moving || !online) return {};
    return {
        AppCommand::Act(channel, Action::drive_pan_tilt("stop", 1, 1)),
        AppCommand::Act(channel, Action::zoom_drive(0, 0)),
        AppCommand::Act(channel, Action::focus_drive(0, 0)),
    };
}

std::vector<AppCommand> midi_event_commands(AxisMotionState& state, const MidiActionContext& context,
                                            const MidiEvent& event)
{
    using namespace midi_action;
    // Camera selection comes first and works while the panel is locked or the camera is
    // offline.
    if (is_press(event)) {
        for (std::size_t i = 0; i < context.channel_bindings.size(); ++i) {
            const auto& b = context.channel_bindings[i];
            if (!b || !midi_binding_matches(*b, event)) continue;
            std::vector<AppCommand> out;
            if (i != context.selected) out = axis_release_commands(state, context.selected, context.online);
            out.push_back(AppCommand::Select(i));
            return out;
        }
    }
    const auto& catalogue = midi_action_catalogue();
    std::size_t action = kMidiActionCount;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        auto it = context.bindings.find(catalogue[i].key);
        if (it != context.bindings.end() && midi_binding_matches(it->second, event)) {
            action = i;
            break;
        }
    }
    if (action == kMidiActionCount || context.locked || !context.online) return {};

    const std::size_t ch = context.selected;
    if (action <= focus_axis) {
        double x = event.is_control_change ? control_change_axis_value(event.value) : (event.released ? 0.0 : 1.0);
        return axis_motion_commands(state, action, context, x);
    }
    if (action == focus_position)
        return {AppCommand::Act(ch, Action::with_i32(ActionKind::setFocusPosition,
                                                     static_cast<std::int32_t>(std::round(fader_share(event.value) * 100))))};
    if (action == zoom_position)
        return {AppCommand::Act(ch, Action::with_f64(ActionKind::setZoom, fader_share(event.value) * 11 + 1))};
    if (action <= focus_far) {
        double x = event.released ? 0.0 : kHeldButtonSigns[action - pan_left];
        return axis_motion_commands(state, action, context, x);
    }
    if (!is_press(event)) return {};
    if (action == home) return {AppCommand::Act(ch, Action::unit(ActionKind::home))};
    if (action == one_push_af) return {AppCommand::Act(ch, Action::unit(ActionKind::onePushAf))};
    if (action == toggle_af) return {AppCommand::Act(ch, Action::with_bool(ActionKind::setFocusAuto, !context.focus_auto))};
    if (action < first_store)
        return {AppCommand::Act(ch, Action::with_i32(ActionKind::recallPreset, static_cast<std::int32_t>(action - first_recall + 1)))};
    return {AppCommand::Act(ch, Action::with_i32(ActionKind::storePreset, static_cast<std::int32_t>(action - first_store + 1)))};
}

Async<void> release_axis_motion(const DeskScope& scope, AsyncLocked<AxisMotionState>& axes, std::size_t channel,
                                bool online)
{
    std::vector<AppCommand> commands;
    {
        auto state = co_await axes.lock();
        commands = axis_release_commands(*state, channel, online);
    }
    co_await run_app_commands(scope, std::move(commands));
}

namespace {

// The selected channel's status and focus mode, read under its state lock.
struct SelectedReading {
    std::size_t index = 0;
    bool online = false;
    bool focus_auto = false;
};

SelectedReading read_selected(const DeskScope& scope)
{
    SelectedReading r;
    r.index = scope.selected ? scope.selected->load() : 0;
    if (r.index < scope.channels.size()) {
        ChannelState s = snapshot_channel_state(*scope.channels[r.index]);
        r.online = channel_is_online(s);
        r.focus_auto = s.focus_auto;
    }
    return r;
}

Async<void> handle_midi_event(const DeskScope& scope, AsyncLocked<AxisMotionState>& axes, const MidiEvent& event)
{
    SelectedReading selected = read_selected(scope);
    MidiActionContext context;
    context.selected = selected.index;
    {
        auto desk = co_await scope.desk.desk().lock();
        for (const auto& c : desk->channels) context.channel_bindings.push_back(c.midi_binding);
        context.bindings = desk->midi_map.bindings;
        context.speeds = desk->speeds;
    }
    context.locked = scope.panel_locked && scope.panel_locked->load();
    context.online = selected.online;
    context.focus_auto = selected.focus_auto;
    std::vector<AppCommand> commands;
    {
        auto state = co_await axes.lock();
        commands = midi_event_commands(*state, context, event);
    }
    co_await run_app_commands(scope, std::move(commands));
}

}  // namespace

Async<void> run_midi_actions(DeskScope scope, AsyncLocked<AxisMotionState>& axes, std::shared_ptr<MidiActionQueue> queue)
{
    for (;;) {
        auto input = co_await queue->pop();
        if (!input) co_return;
        if (auto* event = std::get_if<MidiEvent>(&*input)) {
            co_await handle_midi_event(scope, axes, *event);
        } else {
            SelectedReading selected = read_selected(scope);
            co_await release_axis_motion(scope, axes, selected.index, selected.online);
        }
    }
}

}  // namespace kelmar
