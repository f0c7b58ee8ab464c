// The action executor: the single place where an operator's intent (an Action) becomes
// camera traffic. Every caller (act_on_channel, timed follow-ups, camera-state recall, the
// remote-control server) goes through run_channel_action.
#pragma once

#include "channel/channel.hpp"
#include "core/runtime.hpp"
#include "desk/action.hpp"

namespace kelmar {

// Applies one action to one channel: picks the protocol from the connection slots at that
// moment, writes the expected value into the state, commands the camera, records the
// outcome and publishes. Completes when the whole path has finished; never fails (camera
// failures reach the user through the published state).
Async<void> run_channel_action(ChannelPtr channel, Action action);

}  // namespace kelmar
