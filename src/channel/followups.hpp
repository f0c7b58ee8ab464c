// Timed follow-ups: the fixed sequences of camera actions that put focus, exposure and
// tracking back after a preset recall, and the exposure part of a camera-state recall.
// Cameras need time to settle after a recall, and shutter and gain are walked by
// steppers, so the actions go out one by one with pauses between them.
//
// Every action goes through the executor; its outcome lands in the channel state and the
// next step follows regardless. Every wait is on the application clock.
#pragma once

#include "channel/channel.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "desk/action.hpp"
#include "desk/records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kelmar {

// Before the stored focus position, after manual focus has been set.
inline constexpr std::chrono::milliseconds kFocusFollowUpDelay{1200};
// After the exposure mode.
inline constexpr std::chrono::milliseconds kExposureModeSettle{300};
// Between the other exposure and tracking actions.
inline constexpr std::chrono::milliseconds kFollowUpStep{80};
// Longest waits for the shutter and the gain stepper, and how often the flag is looked at.
inline constexpr std::chrono::seconds kShutterSettleLimit{8};
inline constexpr std::chrono::seconds kGainSettleLimit{15};
inline constexpr std::chrono::milliseconds kSettlePoll{100};
// The longest tracking delay, in seconds.
inline constexpr double kMaxPresetTrackingDelay = 5.0;

// The delay limited to 0..5 s; anything that is not a number counts as 0. A desk or show
// may hold any number there.
double clamp_preset_tracking_delay(double seconds);

// setFocusAuto false at once, then setFocusPosition `focus_position` 1.2 s later.
Async<void> run_actions_after_delay(ChannelPtr channel, std::int32_t focus_position);

// Waits the delay (limited to 0..5 s), then setAiTracking with `tracking` when given;
// with advanced tracking, setTrackMode, setTrackSpeed, setAutoZoom and setOnlyMe 80 ms
// apart.
Async<void> run_actions_after_tracking_delay(ChannelPtr channel, double delay_seconds, std::optional<bool> tracking,
                                             std::optional<PresetAdvancedTracking> advanced);

// The exposure values in their order: the mode; with manual exposure the shutter and the
// ISO, each followed by a wait for its stepper; then compensation, backlight and flicker.
Async<void> run_action_sequence(ChannelPtr channel, PresetExposure exposure);

// Returns as soon as `stepper` no longer runs, or once `limit` has passed.
Async<void> wait_until_settled(Clock::duration limit, const StepperSlot& stepper);

}  // namespace kelmar
