// The HC ROP action path: turns an operator's action into HC ROP control texts for the
// session in the channel's HC ROP slot, writes the expected value into the state first,
// keeps the camera's next reports from overwriting some of those values for 2.2 s, and
// always ends by publishing the state. Writes that fail are not reported: a lost camera
// is noticed by the session's keep-alive and handled by the run loop.
//
// What each action sends is the HC ROP cell of its executor row (executor_rows.hpp); an
// action without one is only published.
#pragma once

#include "channel/channel.hpp"
#include "desk/action.hpp"
#include "transport/hcrop.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// How long a commanded field is kept from the poll (2 s and a margin of 200 ms).
inline constexpr std::chrono::milliseconds kHcRopHold{2200};

// The HC ROP names of the white-balance modes 0..6; other modes send nothing.
std::optional<std::string_view> hcrop_wb_mode_name(std::int32_t code);

// What one action does on an HC ROP camera: the field held, the texts sent, whether a
// focus stop follows. A cell writes the state it expects and fills this in.
struct HcRopPlan {
    std::vector<std::string> controls;
    std::optional<ViscaInquiry> hold;
    bool focus_stop = false;
};
using RowHcRopCell = Async<void> (*)(ChannelPtr channel, HcRopSessionPtr session, const Action& action,
                                     HcRopPlan& plan);

// Applies one action through its row's HC ROP cell. The executor holds the channel's HC
// ROP slot lock around it.
Async<void> hcrop_apply_action(ChannelPtr channel, HcRopSessionPtr session, Action action);

// ---- The HC ROP cells of the executor's rows -----------------------------------------

Async<void> hcrop_exposure_auto(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_nudge_shutter(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_iris(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_nudge_iso(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_wb_mode(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_wb_channel(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_one_push_wb(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_red_gain(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_blue_gain(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_focus_auto(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_step_focus(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_one_push_af(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_brightness(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_zoom_drive(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_focus_drive(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_recording(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);
Async<void> hcrop_interacting(ChannelPtr channel, HcRopSessionPtr session, const Action& a, HcRopPlan& plan);

}  // namespace kelmar
