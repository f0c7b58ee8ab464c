/*
 * Turns one action into HC ROP texts in two stages. The cell named by the action's executor row
 * writes the expected values into the channel state and fills an HcRopPlan; it sends nothing
 * itself. hcrop_apply_action then works the plan off in a fixed order: hold, texts, focus stop,
 * publish. Cells that set a number limit it before storing it, so state and camera get the same
 * value. Cells without a state write leave the result to the camera's next reports.
 */
#include "channel/hcrop_action.hpp"

#include "channel/action_paths.hpp"
#include "channel/command_path.hpp"
#include "channel/executor_rows.hpp"
#include "desk/protocol_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kelmar {

namespace {

using K = ViscaInquiry;

// The index is the mode code, so the order is part of the protocol: code 1 sends P5600K, and an
// entry inserted in the middle would shift the codes behind it.
constexpr std::string_view kWbModeNames[] = {"ATW", "P5600K", "P3700K", "Preset", "P3200K", "VAR", "P6300K"};
// The red/blue gain mode of white balance.
constexpr std::int32_t kWbRbMode = 16;

const ProtocolKindRow& hcrop_row() { return protocol_kind_row(ProtocolKind::panasonicHcRop); }

const char* on_off(bool b) { return b ? "On" : "Off"; }

// The sign comes from the direction alone and the size from the speed, raised to at least 1 so
// that a requested move is not sent as a stop. With a maximum of 8, direction -1 and speed 12 give
// -8, direction 1 and speed 0 give 1.
std::int32_t drive_value(const AxisDrive& d, std::int32_t max_speed)
{
    if (d.direction == 0) return 0;
    const std::int32_t speed = std::clamp(d.speed, 1, max_speed);
    return d.direction > 0 ? speed : -speed;
}

// A value limited to the fixed bounds first, then to the range the camera reported.
Async<std::int32_t> ranged(HcRopSessionPtr session, std::string name, std::int32_t v, std::int32_t lo, std::int32_t hi)
{
    co_return co_await hcrop_clamp_to_range(std::move(session), std::move(name), std::clamp(v, lo, hi));
}

// The limit is awaited before the state is entered, because with_state runs a plain callback that
// cannot suspend. The limited value goes to both the gain and its rb_ twin, the same pair a poll
// round writes.
Async<void> rb_gain(CameraChannel& ch, HcRopSessionPtr session, std::int32_t value, bool red, HcRopPlan& plan)
{
    const RbGainScale& scale = hcrop_row().rb_gain;
    auto clamp = ranged(std::move(session), red ? "RGain" : "BGain", value, scale.lowest, scale.highest);
    const std::int32_t v = co_await std::move(clamp);
    ch.with_state([&](ChannelState& s) {
        if (red) {
            s.red_gain = v;
            s.rb_red = v;
        } else {
            s.blue_gain = v;
            s.rb_blue = v;
        }
    });
    // Without the hold, a poll round answered with the old gain would put it back over the value
    // just written.
    plan.hold = red ? K::RedGain : K::BlueGain;
    plan.controls.push_back(fmt::format("${}:={}", red ? "RGain" : "BGain", v));
}

}  // namespace

// Codes outside 0..6, negative ones included, give no name, so the array is not read out of
// bounds.
std::optional<std::string_view> hcrop_wb_mode_name(std::int32_t code)
{
    if (code < 0 || code >= static_cast<std::int32_t>(std::size(kWbModeNames))) return std::nullopt;
    return kWbModeNames[code];
}

// The action is taken by value and the plan lives in this coroutine, so the references handed to
// the cell stay valid across its waits.
Async<void> hcrop_apply_action(ChannelPtr channel, HcRopSessionPtr session, Action action)
{
    HcRopPlan plan;
    // Without a cell the action has no HC ROP control: the state is only published.
    if (const RowHcRopCell cell = action_row(action.kind).hcrop) co_await cell(channel, session, action, plan);

    // Set before the first text goes out, so that a poll round running during the sends already
    // finds the field held.
    if (plan.hold) hold_field_for(*channel, *plan.hold, kHcRopHold);
    for (auto& control : plan.controls) {
        // Failures are the keep-alive's to notice.
        auto sent = hcrop_send_control(session, std::move(control));
        (void)co_await std::move(sent);
    }
    // Started only after the drive text has been sent, and not waited for: the state is published
    // while the stop is still to come.
    if (plan.focus_stop) (void)hcrop_focus_stop_task(session);
    publish_channel_state(*channel);
}

// ---- Exposure ------------------------------------------------------------------------

Async<void> hcrop_exposure_auto(ChannelPtr channel, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    const bool b = a.as_bool();
    channel->with_state([&](ChannelState& s) { s.exposure_auto = b; });
    plan.controls.push_back(fmt::format("$AIrsSw:={}", on_off(b)));
    co_return;
}

// The camera steps from its own position, so the new shutter is not known here and the state is
// left alone; telemetry brings it.
Async<void> hcrop_nudge_shutter(ChannelPtr, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    plan.controls.push_back(a.as_bool() ? "$ShtFix:+1" : "$ShtFix:-1");
    co_return;
}

Async<void> hcrop_iris(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan)
{
    // Relies on the HC ROP row having an iris range; the optional is read without a check.
    const ValueRange limits = *hcrop_row().iris;
    auto clamp = ranged(std::move(session), "Irs", a.as_i32(), limits.lowest, limits.highest);
    const std::int32_t v = co_await std::move(clamp);
    channel->with_state([&](ChannelState& s) { s.iris = v; });
    plan.controls.push_back(fmt::format("$Irs:={}", v));
}

// A relative step like the shutter's: the state gets its gain from telemetry, not from here.
Async<void> hcrop_nudge_iso(ChannelPtr, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    plan.controls.push_back(a.as_bool() ? "$MGain:+1" : "$MGain:-1");
    co_return;
}

// ---- White balance -------------------------------------------------------------------

Async<void> hcrop_wb_mode(ChannelPtr channel, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    const std::int32_t code = a.as_i32();
    channel->with_state([&](ChannelState& s) { s.wb_mode = code; });
    // Kept in step with the stored mode for every code, even one without a name: 16 sets the flag
    // and sends nothing, 3 clears it and sends "$WBalSel:=Preset".
    channel->wb_rb_mode.store(code == kWbRbMode);
    if (auto name = hcrop_wb_mode_name(code)) plan.controls.push_back(fmt::format("$WBalSel:={}", *name));
    co_return;
}

// Any text other than "A" or "B" selects Preset.
Async<void> hcrop_wb_channel(ChannelPtr, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    const std::string& t = a.as_text();
    plan.controls.push_back(fmt::format("$WBalSel:={}", t == "A" ? "A" : t == "B" ? "B" : "Preset"));
    co_return;
}

Async<void> hcrop_one_push_wb(ChannelPtr, HcRopSessionPtr, const Action&, HcRopPlan& plan)
{
    plan.controls.push_back("$Awb:?");
    co_return;
}

// Shares rb_gain with blue; the flag picks the control name, the state fields and the hold
// together.
Async<void> hcrop_red_gain(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan)
{
    co_await rb_gain(*channel, std::move(session), a.as_i32(), true, plan);
}

Async<void> hcrop_blue_gain(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan)
{
    co_await rb_gain(*channel, std::move(session), a.as_i32(), false, plan);
}

// ---- Focus and picture ---------------------------------------------------------------

Async<void> hcrop_focus_auto(ChannelPtr channel, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    const bool b = a.as_bool();
    channel->with_state([&](ChannelState& s) { s.focus_auto = b; });
    // Keeps a round that still reports the old switch position from flipping the mode back.
    plan.hold = K::FocusMode;
    plan.controls.push_back(fmt::format("$AFcSw:={}", on_off(b)));
    co_return;
}

// The text starts a movement at speed 2 or -2, which would run on by itself; focus_stop makes it a
// step.
Async<void> hcrop_step_focus(ChannelPtr, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    plan.controls.push_back(a.as_bool() ? "$FcSpd:=2" : "$FcSpd:=-2");
    plan.focus_stop = true;
    co_return;
}

// Switches autofocus on and leaves it on. No hold is set, so the next answered AFcSw decides what
// the state shows.
Async<void> hcrop_one_push_af(ChannelPtr channel, HcRopSessionPtr, const Action&, HcRopPlan& plan)
{
    channel->with_state([](ChannelState& s) { s.focus_auto = true; });
    plan.controls.push_back("$AFcSw:=On");
    co_return;
}

// Limited to -70..70 and then to the camera's reported range: 90 becomes 70, or less if the camera
// allows less.
Async<void> hcrop_brightness(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan)
{
    auto clamp = ranged(std::move(session), "MPed", a.as_i32(), -70, 70);
    const std::int32_t v = co_await std::move(clamp);
    channel->with_state([&](ChannelState& s) { s.brightness = v; });
    plan.hold = K::Brightness;
    plan.controls.push_back(fmt::format("$MPed:={}", v));
}

// ---- Drives, recording, interaction --------------------------------------------------

Async<void> hcrop_zoom_drive(ChannelPtr, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    // Direction 0 sends "$ZmSpd:=0", so releasing the control needs an action of its own; no stop
    // is planned here.
    plan.controls.push_back(fmt::format("$ZmSpd:={}", drive_value(a.as_axis_drive(), 8)));
    co_return;
}

// Same as zoom with a top speed of 6. Unlike a focus step it keeps moving until a drive with
// direction 0 arrives.
Async<void> hcrop_focus_drive(ChannelPtr, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    plan.controls.push_back(fmt::format("$FcSpd:={}", drive_value(a.as_axis_drive(), 6)));
    co_return;
}

Async<void> hcrop_recording(ChannelPtr channel, HcRopSessionPtr, const Action& a, HcRopPlan& plan)
{
    // The camera only toggles: ask for it only when it is not already where wanted.
    const bool want = a.as_bool();
    // The state is only read: a toggle sent while already recording would stop it. The new value
    // comes with the session's readings.
    const bool recording = channel->with_state([](ChannelState& s) { return s.is_recording; });
    if (recording != want) plan.controls.push_back("$MedOpeRecSs:t");
    co_return;
}

// Plans no text, so the camera hears nothing; the flag is passed on and the state published.
Async<void> hcrop_interacting(ChannelPtr channel, HcRopSessionPtr, const Action& a, HcRopPlan&)
{
    set_interacting(channel, a.as_bool());
    co_return;
}

}  // namespace kelmar
