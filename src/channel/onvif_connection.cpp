/*
 * Opens one ONVIF session, puts it in the channel's slot and then alternates a position read with
 * a picture-settings read until too many position reads in a row have failed. Both results reach
 * the channel state through the two apply functions, which run inside with_state, and a round ends
 * with one publish. The loop holds the session by shared pointer, so it can go on reading even
 * when the slot has been emptied or refilled.
 */
#include "channel/onvif_connection.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kelmar {

namespace {

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number, so
// it becomes 0.
std::uint64_t wall_clock_ms()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Async<void> clear_slot(CameraChannel& channel, const std::shared_ptr<OnvifSession>& session)
{
    // The slot stays locked over both the comparison and the reset, so no other session can slip
    // in between them.
    auto slot = co_await channel.onvif.session.lock();
    // A stop may have emptied it and a newer attempt filled it meanwhile.
    if (*slot == session) slot->reset();
}

}  // namespace

void apply_onvif_position(ChannelState& s, const OnvifPosition& p)
{
    s.pan_degrees = onvif_degrees(p.pan_x);
    s.tilt_degrees = onvif_degrees(p.tilt_y);
    s.zoom_ratio = onvif_zoom_ratio(p.zoom_x);
    s.diagnostics.replies_received += 1;
    s.diagnostics.last_reply_at = wall_clock_ms();
    s.diagnostics.feedback["Pan/tilt"] = fmt::format("x {:.3f}  y {:.3f}", p.pan_x, p.tilt_y);
    s.diagnostics.feedback["Zoom"] = fmt::format("{:.3f}", p.zoom_x);
}

void apply_onvif_imaging(ChannelState& s, const OnvifImagingSettings& v)
{
    s.exposure_auto = v.exposure_auto;
    // In automatic exposure the ISO, exposure time and iris keep their last manual values; the
    // white-balance gains below follow the same rule.
    if (!v.exposure_auto) {
        s.iso = onvif_iso_from_gain(v.gain);
        s.exposure_time = onvif_exposure_time_shown(v.exposure_time);
        s.iris = onvif_iris_shown(v.iris);
    }
    s.backlight = v.backlight;
    s.brightness = onvif_percent_from_level(v.brightness);
    s.contrast = onvif_percent_from_level(v.contrast);
    s.saturation = onvif_percent_from_level(v.saturation);
    s.sharpness = onvif_percent_from_level(v.sharpness);
    if (v.wb_auto) {
        s.wb_mode = onvif_wb_mode_auto;
    } else {
        s.wb_mode = onvif_wb_mode_manual;
        s.rb_red = onvif_wb_gain_shown(v.cr_gain);
        s.rb_blue = onvif_wb_gain_shown(v.cb_gain);
    }
    s.diagnostics.feedback["Exposure"] = fmt::format("{} gain {}", v.exposure_auto ? "AUTO" : "MANUAL", v.gain);
    s.diagnostics.feedback["White balance"] =
        fmt::format("{} Cr {} Cb {}", v.wb_auto ? "AUTO" : "MANUAL", v.cr_gain, v.cb_gain);
}

Async<bool> run_onvif_connection(ChannelPtr channel, ChannelConfig config)
{
    // Connect: capabilities, profiles and the four session values.
    auto connected = co_await onvif_connect(std::string(trim_white_space(config.host)), config.port);
    // Answering false here lets the run loop's back-off keep growing, since the camera was never
    // online.
    if (!connected) {
        set_channel_status(*channel, ChannelStatus::failed, connected.error());
        co_return false;
    }
    std::shared_ptr<OnvifSession> session = std::move(*connected);
    {
        auto slot = co_await channel->onvif.session.lock();
        *slot = session;
    }
    set_channel_status(*channel, ChannelStatus::online, "");

    // Counts failures in a row: three failures and one success start again at 0, so four more are
    // then needed.
    int failures = 0;
    for (;;) {
        // Position: the read that decides whether the camera is still there.
        auto position = co_await onvif_read_position(*session);
        if (position) {
            channel->with_state([&](ChannelState& s) { apply_onvif_position(s, *position); });
            failures = 0;
        } else {
            channel->with_state([&](ChannelState& s) {
                s.diagnostics.requests_failed += 1;
                s.last_error = position.error();
            });
            failures += 1;
        }

        // Picture settings: a failed or unreadable read changes nothing and counts nowhere.
        // These values come from the camera's own report, so they replace held values too.
        auto imaging = co_await onvif_read_imaging(*session);
        if (imaging) {
            // Manual white balance with its two gains is this channel's red/blue mode, so the flag
            // follows each readable report.
            channel->wb_rb_mode.store(!imaging->wb_auto);
            channel->with_state([&](ChannelState& s) { apply_onvif_imaging(s, *imaging); });
        }

        publish_channel_state(*channel);

        // Checked after the publish, so the last failure's count and error text are out before the
        // status changes. The slot is cleared before "failed" is reported.
        if (failures >= kOnvifLostAfter) {
            co_await clear_slot(*channel, session);
            set_channel_status(*channel, ChannelStatus::failed, "No reply");
            co_return true;
        }
        co_await app_clock().sleep(kOnvifPollInterval);
    }
}

}  // namespace kelmar
