#include "channel/followups.hpp"

#include "channel/executor.hpp"

namespace kelmar {

namespace {

// The executor, or the test's stand-in for it.
Async<void> run_step(const ChannelPtr& channel, Action action)
{
    if (channel->stand_ins.run_action) {
        Async<void> step = channel->stand_ins.run_action(channel, std::move(action));
        co_await std::move(step);
    } else {
        Async<void> step = run_channel_action(channel, std::move(action));
        co_await std::move(step);
    }
}

Async<void> pause(Clock::duration d) { co_await app_clock().sleep(d); }

}  // namespace

double clamp_preset_tracking_delay(double seconds)
{
    if (!(seconds > 0.0)) return 0.0;  // negative, zero and NaN
    return seconds > kMaxPresetTrackingDelay ? kMaxPresetTrackingDelay : seconds;
}

Async<void> run_actions_after_delay(ChannelPtr channel, std::int32_t focus_position)
{
    co_await run_step(channel, Action::with_bool(ActionKind::setFocusAuto, false));
    co_await pause(kFocusFollowUpDelay);
    co_await run_step(channel, Action::with_i32(ActionKind::setFocusPosition, focus_position));
}

Async<void> run_actions_after_tracking_delay(ChannelPtr channel, double delay_seconds, std::optional<bool> tracking,
                                             std::optional<PresetAdvancedTracking> advanced)
{
    // Limited before the conversion, so no stored value can overflow the duration.
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(clamp_preset_tracking_delay(delay_seconds)));
    co_await pause(delay);
    if (tracking) co_await run_step(channel, Action::with_bool(ActionKind::setAiTracking, *tracking));
    if (!advanced) co_return;
    co_await run_step(channel, Action::with_i32(ActionKind::setTrackMode, advanced->track_mode));
    co_await pause(kFollowUpStep);
    co_await run_step(channel, Action::with_i32(ActionKind::setTrackSpeed, advanced->track_speed));
    co_await pause(kFollowUpStep);
    co_await run_step(channel, Action::with_i32(ActionKind::setAutoZoom, advanced->auto_zoom));
    co_await pause(kFollowUpStep);
    co_await run_step(channel, Action::with_bool(ActionKind::setOnlyMe, advanced->only_me));
}

Async<void> run_action_sequence(ChannelPtr channel, PresetExposure exposure)
{
    co_await run_step(channel, Action::with_bool(ActionKind::setExposureAuto, exposure.exposure_auto));
    co_await pause(kExposureModeSettle);
    if (!exposure.exposure_auto) {
        co_await run_step(channel, Action::with_i32(ActionKind::setShutter, exposure.shutter_code));
        co_await wait_until_settled(kShutterSettleLimit, channel->shutter_stepper);
        co_await run_step(channel, Action::with_i32(ActionKind::setIso, exposure.iso));
        co_await pause(kFollowUpStep);
        co_await wait_until_settled(kGainSettleLimit, channel->gain_stepper);
    }
    co_await run_step(channel, Action::with_i32(ActionKind::setExposureCompensation, exposure.exposure_compensation));
    co_await pause(kFollowUpStep);
    co_await run_step(channel, Action::with_bool(ActionKind::setBacklight, exposure.backlight));
    co_await pause(kFollowUpStep);
    co_await run_step(channel, Action::with_i32(ActionKind::setFlicker, exposure.flicker));
    co_await pause(kFollowUpStep);
}

Async<void> wait_until_settled(Clock::duration limit, const StepperSlot& stepper)
{
    const auto deadline = app_clock().now() + limit;
    while (stepper.running()) {
        if (app_clock().now() >= deadline) co_return;
        co_await pause(kSettlePoll);
    }
}

}  // namespace kelmar
