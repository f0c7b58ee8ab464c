// The command path of a channel: how a VISCA command is carried out once the executor
// has written the value it expects, and how the page is kept honest about it.
//
// - Commands of one channel go to the camera one exchange at a time (the command lock),
//   and a command that waited while a newer command for the same field was issued is
//   dropped: a dragged slider sends the exchange in progress and the newest value only.
// - Polling pauses 500 ms after every command, and a commanded field stays out of the
//   poll's reach until it has been read back (4 s after the last command for it), then
//   500 ms more so a poll reply already under way cannot bring the old value back.
// - The outcome of every exchange lands in lastError and requestsFailed.
//
// Operations that talk to the camera are tasks (Async); the others only take the
// channel's short locks and may be called from anywhere. None of them fails towards
// its caller.
#pragma once

#include "channel/channel.hpp"
#include "transport/visca_codec.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace kelmar {

// Poll pause after every command.
inline constexpr std::chrono::milliseconds kCommandPollHoldoff{500};
// Read-back of a commanded field, counted from the last command for it.
inline constexpr std::chrono::seconds kVerifyDelay{4};
// Read-back after the last operator interaction has ended.
inline constexpr std::chrono::milliseconds kInteractionVerifyDelay{1200};
// The field stays held this long after its read-back.
inline constexpr std::chrono::milliseconds kAfterVerifyHold{500};

// Success clears lastError; an error counts one failed request and its display text
// becomes lastError. Does not publish.
void record_visca_error_feedback(CameraChannel& channel, const ViscaResult<void>& result);

// Sends `packets` (in order, under the link's lock, stopping at the first error) and
// records the outcome. With a read-back kind the command takes a serial for the field,
// the field is held until its read-back, and a command overtaken while it waited for
// the command lock is dropped without trace. Publishes before the exchange; a channel
// without a VISCA link sends, records and publishes nothing.
Async<void> send_visca_command(ChannelPtr channel, std::vector<ViscaBytes> packets,
                               std::optional<ViscaInquiry> read_back);

// Marks the kind pending (and touched while an interaction is open) and (re)starts its
// read-back 4 s from now, cancelling the earlier one. Kinds the camera does not answer
// are never read back.
void schedule_verify_inquiry(const ChannelPtr& channel, ViscaInquiry kind);

// Marks the kind pending and spawns its read-back after `delay` (app_clock()),
// replacing and cancelling the kind's earlier read-back.
void start_verify_task(const ChannelPtr& channel, ViscaInquiry kind, Clock::duration delay);

// The read-back task: sleeps, asks the camera (applied even to the held field), holds
// the field 500 ms more, leaves the channel's read-back map and publishes. `self` is
// filled with the task's own handle once it is stored (under the map's lock).
Async<void> verify_inquiry_task(ChannelPtr channel, ViscaInquiry kind, Clock::duration delay,
                                std::shared_ptr<TaskHandle> self);

// The command lock for a command of `kind` holding `serial`, or nothing when a newer
// command for the kind was issued before the lock came free: that one is sent instead.
Async<std::optional<AsyncMutex::Guard>> lock_unless_overtaken(ChannelPtr channel, ViscaInquiry kind,
                                                               std::uint64_t serial);

// Takes the kind out of pending and holds it for `duration` from now (app_clock()),
// replacing an earlier deadline.
void hold_field_for(CameraChannel& channel, ViscaInquiry kind, Clock::duration duration);

}  // namespace kelmar
