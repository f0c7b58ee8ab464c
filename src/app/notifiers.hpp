// The two notifiers every channel carries: the state notifier turns a change into the
// event "channel-state" {index, state} for every window and a channel mark for the
// remote-control push; the recording-stopped notifier tells the page that a camera's own
// card recording stopped without being asked to. Both may be called from any thread,
// never wait and never fail towards their caller.
#pragma once

#include "operations/desk_change.hpp"
#include "channel/channel.hpp"
#include "platform/shell.hpp"

#include <memory>

namespace kelmar {

void emit_channel_state(AppHandle& app, DeskChangeMarks* push, std::size_t index, const ChannelState& state);
void emit_recording_stopped(AppHandle& app, std::size_t index);

// The shared notifier objects given to all eight channels.
ChannelStateNotifier make_channel_state_notifier(AppHandle& app, std::shared_ptr<DeskChangeMarks> push);
RecordingStoppedNotifier make_recording_stopped_notifier(AppHandle& app);

}  // namespace kelmar
