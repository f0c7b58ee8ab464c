#include "channel/hcrop_action.hpp"

#include "channel/action_paths.hpp"
#include "channel/command_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kelmar {

namespace {

using A = ActionKind;
using K = ViscaInquiry;

constexpr std::string_view kWbModeNames[] = {"ATW", "P5600K", "P3700K", "Preset", "P3200K", "VAR", "P6300K"};
// The red/blue gain mode of white balance.
constexpr std::int32_t kWbRbMode = 16;

std::int32_t drive_value(const AxisDrive& d, std::int32_t max_speed)
{
    if (d.direction == 0) return 0;
    const std::int32_t speed = std::clamp(d.speed, 1, max_speed);
    return d.direction > 0 ? speed : -speed;
}

// What one action does: the state written first, the field held, the texts sent.
struct Plan {
    std::vector<std::string> controls;
    std::optional<K> hold;
    bool focus_stop = false;
};

}  // namespace

std::optional<std::string_view> hcrop_wb_mode_name(std::int32_t code)
{
    if (code < 0 || code >= static_cast<std::int32_t>(std::size(kWbModeNames))) return std::nullopt;
    return kWbModeNames[code];
}

Async<void> hcrop_apply_action(ChannelPtr channel, HcRopSessionPtr session, Action action)
{
    CameraChannel& ch = *channel;
    Plan plan;
    auto on_off = [](bool b) { return b ? "On" : "Off"; };
    // A value limited to the fixed bounds first, then to the range the camera reported.
    auto ranged = [&](std::string name, std::int32_t v, std::int32_t lo, std::int32_t hi) -> Async<std::int32_t> {
        co_return co_await hcrop_clamp_to_range(session, std::move(name), std::clamp(v, lo, hi));
    };

    switch (action.kind) {
    case A::setExposureAuto: {
        const bool b = action.as_bool();
        ch.with_state([&](ChannelState& s) { s.exposure_auto = b; });
        plan.controls.push_back(fmt::format("$AIrsSw:={}", on_off(b)));
        break;
    }
    case A::nudgeShutter:
        plan.controls.push_back(action.as_bool() ? "$ShtFix:+1" : "$ShtFix:-1");
        break;
    case A::setIris: {
        auto clamp = ranged("Irs", action.as_i32(), 1695, 8000);
        const std::int32_t v = co_await std::move(clamp);
        ch.with_state([&](ChannelState& s) { s.iris = v; });
        plan.controls.push_back(fmt::format("$Irs:={}", v));
        break;
    }
    case A::nudgeIso:
        plan.controls.push_back(action.as_bool() ? "$MGain:+1" : "$MGain:-1");
        break;
    case A::setWbMode: {
        const std::int32_t code = action.as_i32();
        ch.with_state([&](ChannelState& s) { s.wb_mode = code; });
        ch.wb_rb_mode.store(code == kWbRbMode);
        if (auto name = hcrop_wb_mode_name(code)) plan.controls.push_back(fmt::format("$WBalSel:={}", *name));
        break;
    }
    case A::setWbChannel: {
        const std::string& t = action.as_text();
        plan.controls.push_back(fmt::format("$WBalSel:={}", t == "A" ? "A" : t == "B" ? "B" : "Preset"));
        break;
    }
    case A::onePushWb:
        plan.controls.push_back("$Awb:?");
        break;
    case A::setRedGain:
    case A::setBlueGain: {
        const bool red = action.kind == A::setRedGain;
        auto clamp = ranged(red ? "RGain" : "BGain", action.as_i32(), -30, 30);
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
        plan.hold = red ? K::RedGain : K::BlueGain;
        plan.controls.push_back(fmt::format("${}:={}", red ? "RGain" : "BGain", v));
        break;
    }
    case A::setFocusAuto: {
        const bool b = action.as_bool();
        ch.with_state([&](ChannelState& s) { s.focus_auto = b; });
        plan.hold = K::FocusMode;
        plan.controls.push_back(fmt::format("$AFcSw:={}", on_off(b)));
        break;
    }
    case A::stepFocus:
        plan.controls.push_back(action.as_bool() ? "$FcSpd:=2" : "$FcSpd:=-2");
        plan.focus_stop = true;
        break;
    case A::onePushAf:
        ch.with_state([](ChannelState& s) { s.focus_auto = true; });
        plan.controls.push_back("$AFcSw:=On");
        break;
    case A::setBrightness: {
        auto clamp = ranged("MPed", action.as_i32(), -70, 70);
        const std::int32_t v = co_await std::move(clamp);
        ch.with_state([&](ChannelState& s) { s.brightness = v; });
        plan.hold = K::Brightness;
        plan.controls.push_back(fmt::format("$MPed:={}", v));
        break;
    }
    case A::zoomDrive:
        plan.controls.push_back(fmt::format("$ZmSpd:={}", drive_value(action.as_axis_drive(), 8)));
        break;
    case A::focusDrive:
        plan.controls.push_back(fmt::format("$FcSpd:={}", drive_value(action.as_axis_drive(), 6)));
        break;
    case A::setRecording: {
        // The camera only toggles: ask for it only when it is not already where wanted.
        const bool want = action.as_bool();
        const bool recording = ch.with_state([](ChannelState& s) { return s.is_recording; });
        if (recording != want) plan.controls.push_back("$MedOpeRecSs:t");
        break;
    }
    case A::setInteracting:
        set_interacting(channel, action.as_bool());
        break;
    default:
        // Nothing else has an HC ROP control: the state is only published.
        break;
    }

    if (plan.hold) hold_field_for(ch, *plan.hold, kHcRopHold);
    for (auto& control : plan.controls) {
        // Failures are the keep-alive's to notice.
        auto sent = hcrop_send_control(session, std::move(control));
        (void)co_await std::move(sent);
    }
    if (plan.focus_stop) (void)hcrop_focus_stop_task(session);
    publish_channel_state(ch);
}

}  // namespace kelmar
