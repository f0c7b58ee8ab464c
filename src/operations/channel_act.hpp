// Acting on a channel: the one road by which an Action reaches a camera from the page,
// the remote-control server and the controller input, with the desk's preset records
// kept in step with the camera (store, clear) and the timed follow-ups after a recall.
#pragma once

#include "core/sync.hpp"
#include "desk/action.hpp"
#include "operations/scope.hpp"

#include <cstddef>
#include <vector>

namespace kelmar {

// Runs the action through the channel's executor, then:
// - storePreset n: records beside the camera's preset the tracking, focus and exposure
//   the channel has now (tracking for the kinds that can track, advanced tracking for
//   obsbotTail2 only), saves desk.json, marks the show changed, emits "desk-reloaded";
// - clearPreset n: forgets them, with the same tail;
// - recallPreset n: starts the focus, exposure and tracking follow-ups that the
//   channel's configuration holds for n, and returns without waiting for them.
// Stores and clears of presets are serialised with every other desk change and write
// back only the channel's preset records, in the desk and in the channel's copy, so
// overlapping ones cannot put an older copy back. An index of 8 or more does nothing
// (callers check first). `motion_turn`: the channel's motion ticket when the caller took
// it earlier (see run_channel_action).
Async<void> act_on_channel(const DeskScope& scope, std::size_t index, Action action,
                           TicketLine::Ticket motion_turn = {});

// Runs the controller-input steps in order, each finished before the next: Select makes
// the channel the selected one ("selected", a desk-changed mark; no axis is stopped), Act
// goes to act_on_channel.
Async<void> run_app_commands(const DeskScope& scope, std::vector<AppCommand> commands);

}  // namespace kelmar
