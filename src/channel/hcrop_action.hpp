// The HC ROP action path: turns an operator's action into HC ROP control texts for the
// session in the channel's HC ROP slot, writes the expected value into the state first,
// keeps the camera's next reports from overwriting some of those values for 2.2 s, and
// always ends by publishing the state. Writes that fail are not reported: a lost camera
// is noticed by the session's keep-alive and handled by the run loop.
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

// Applies one action. The executor holds the channel's HC ROP slot lock around it.
Async<void> hcrop_apply_action(ChannelPtr channel, HcRopSessionPtr session, Action action);

}  // namespace kelmar
