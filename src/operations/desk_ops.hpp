// The desk operations that the page's commands, the remote-control server and the MIDI
// path share, so that every caller sees the same behaviour: reconnecting, the start-up
// start of the enabled channels, locking the panel, selecting and arming a channel, the
// exposure-recall flag, applying the edited channel list, a camera's output change (with
// the recording settings carried to every other camera), the master RECORD of the armed
// cameras, the one test of a channel being online, and the channel list that the NDI
// side asks for.
//
// Every operation that changes the desk holds the desk's change lock for its whole
// course and writes back only the fields it changed, so two overlapping changes both
// survive in the desk and in desk.json.
#pragma once

#include "desk/desk_channel_entry.hpp"
#include "operations/scope.hpp"

#include <vector>

namespace kelmar {

// Whether the channel is online now: its status read under its state lock, or taken from
// a copy of its state that the caller holds already. The one test of "online" for the
// page's commands, the remote control and MIDI.
bool channel_is_online(CameraChannel& channel);
bool channel_is_online(const ChannelState& state);

// The master RECORD of the cameras' own card recording: every armed camera that is online
// starts recording, or, when one of them records already, every one of them stops, so one
// press keeps the takes together. Armed cameras that are offline and online cameras that
// are not armed are left alone. The actions reach the executors one after the other and
// straight (no preset bookkeeping applies); what the cameras answer shows in their states.
// Refused with "No armed camera is online" when there is no such camera.
Async<Result<void>> record_armed(const DeskScope& scope);

// In slot order, each channel whose configuration is enabled with a host that is not
// blank is restarted (one after the other); the others are left as they are.
Async<void> reconnect_enabled_channels(std::span<const ChannelPtr> channels);
// The start-up task: the same walk.
Async<void> start_enabled_channels(std::span<const ChannelPtr> channels);

// Ends the controller-axis motion on the channel (its stops reach the camera only when
// it is online and something was moving).
Async<void> stop_axis_motion(const DeskScope& scope, std::size_t index);

// Stores the flag; on locking, first ends the selected channel's axis motion. Emits
// "locked" and marks the desk changed, also when the flag did not change.
Async<void> set_panel_locked(const DeskScope& scope, bool locked);

// Stores the selection; when it moved, first ends the previous channel's axis motion.
// Emits "selected" and marks the desk changed, also when it did not move.
Async<void> select_channel(const DeskScope& scope, std::size_t index);

// Stores the view mode ("four", "eight", "ndi", "ndiGrid1", "ndiGrid2"; any other text
// becomes "four"), saves desk.json, emits "desk-reloaded" and marks the desk changed. The
// show is not marked changed: the view is the operator's, not the show's.
Async<void> set_view_mode(const DeskScope& scope, std::string_view mode);

// Sets one flag of one channel (in the channel object and in the desk, nothing else),
// saves desk.json, marks the show changed, emits "desk-reloaded", marks the channel
// changed, and answers the desk as it stood right after the change. The channel's
// connection is not touched. `index` is 0..7 (checked by the caller).
Async<Desk> set_channel_armed(const DeskScope& scope, std::size_t index, bool armed);
Async<Desk> set_channel_exp_recall(const DeskScope& scope, std::size_t index, bool enabled);

// Puts the edited channel list into the desk (normalised to eight slots), restarting
// only the channels whose connection fields changed, saves desk.json, marks all
// channels and the desk changed and the show changed; answers the desk. Only the
// channel list is written back.
Async<Desk> apply_channel_list(const DeskScope& scope, std::vector<ChannelConfig> configs);

// Changes camera `index`'s output or recording settings and answers its reading after the
// change; refused while the panel is locked. A change of the recording quality, codec or
// bitrate is then carried to every other camera with the HTTP interface, all at once, so
// the recordings of one take match (a quality as the height this camera now records at).
// A camera that is recording to its card is skipped. When some of them fail or are
// skipped the answer is "Changed here, but not on every camera — {name}: {why}; …"; the
// cameras that did change stay changed.
Async<Result<CameraStream>> apply_stream_change(const DeskScope& scope, std::size_t index, StreamChange change);

// The desk's slots as the NDI side sees them.
Async<std::vector<DeskChannelEntry>> desk_channel_list(DeskStore& desk);

}  // namespace kelmar
