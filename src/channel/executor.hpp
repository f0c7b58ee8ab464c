// The action executor: the single place where an operator's intent (an Action) becomes
// camera traffic. Every caller (act_on_channel, timed follow-ups, camera-state recall, the
// remote-control server) goes through run_channel_action.
#pragma once

#include "channel/channel.hpp"
#include "core/runtime.hpp"
#include "desk/action.hpp"

#include <optional>

namespace kelmar {

// Applies one action to one channel: picks the protocol from the connection slots at that
// moment, writes the expected value into the state, commands the camera, records the
// outcome and publishes. Completes when the whole path has finished; never fails (camera
// failures reach the user through the published state). A drive or stop waits for its
// turn on the channel's motion line: with `motion_turn` taken earlier (when the command
// arrived) from channel->motion_order, else with a ticket taken on entry.
Async<void> run_channel_action(ChannelPtr channel, Action action, TicketLine::Ticket motion_turn = {});

// One VISCA command packet through the channel's command path, with its read-back kind.
Async<void> send_visca_action_packet(ChannelPtr channel, ViscaBytes packet, std::optional<ViscaInquiry> read_back);

// The drives and their stops (zoomDrive, focusDrive, drivePanTilt): for one channel they
// reach the camera in the order of their motion tickets.
bool is_motion_action(ActionKind kind);

}  // namespace kelmar
