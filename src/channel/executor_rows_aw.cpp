// The AW cells of the executor's rows: what each action sends to a camera of the AW
// family while its client is up. The row tables (executor_rows.cpp and
// executor_rows_motion.cpp) name these cells.
#include "channel/executor_rows.hpp"

#include "channel/action_paths.hpp"
#include "channel/aw_actions.hpp"
#include "channel/action_values.hpp"
#include "channel/channel_values.hpp"

#include <algorithm>

namespace kelmar {

namespace {

using K = ViscaInquiry;

// One command with its outcome recorded, to the camera endpoint or the pan/tilt endpoint.
Async<void> aw_cam_with_outcome(CameraChannel& channel, const AwClient& client, std::string command)
{
    const auto result = co_await aw_camera_command(client, std::move(command));
    record_result(channel, result);
}

Async<void> aw_ptz_with_outcome(CameraChannel& channel, const AwClient& client, std::string command)
{
    const auto result = co_await aw_ptz_command(client, std::move(command));
    record_result(channel, result);
}

Async<RowEnd> send_aw_gain(ChannelPtr channel, std::shared_ptr<AwClient> client, std::int32_t gain)
{
    set_aw_gain(*channel, gain);
    std::string command = "OGU:" + upper_hex(gain, 2);
    co_await aw_command_with_hold(channel, std::move(client), std::move(command), AwEndpoint::cam,
                                        K::Gain);
    co_return RowEnd::publish;
}

}  // namespace

// ---- Exposure ---------------------------------------------------------------------------

Async<RowEnd> exposure_auto_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    std::string command = a.as_bool() ? "ORS:1" : "ORS:0";
    co_await aw_cam_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> backlight_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    std::string command = a.as_bool() ? "OSE:73:1" : "OSE:73:0";
    co_await aw_cam_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> shutter_aw(ChannelPtr, std::shared_ptr<AwClient>, const Action&) { co_return RowEnd::quiet; }

Async<RowEnd> nudge_shutter_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const bool up = a.as_bool();
    if (!channel->aw.aw_legacy.load()) {
        std::string command = up ? "OSJ:04:01" : "OSJ:05:01";
        co_await aw_cam_with_outcome(*channel, *client, std::move(command));
        co_return RowEnd::publish;
    }
    const std::int32_t mode = channel->aw.aw_shutter_mode.load();
    const std::int32_t next = aw_shutter_step(mode, channel->aw.aw_shutter_value.load(), up);
    channel->aw.aw_shutter_value = next;
    set_aw_shutter_label(*channel, mode, next);
    std::string command = "OSH:" + upper_hex(next);
    co_await aw_command_with_hold(channel, client, std::move(command), AwEndpoint::cam, K::Shutter);
    co_return RowEnd::publish;
}

Async<RowEnd> iris_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto kind = clone_channel_config(*channel).protocol_kind;
    const std::int32_t v = std::clamp(iris_for(kind, a.as_i32()), 0, 4095);
    std::string command = "AXI" + upper_hex(v, 3);
    co_await aw_command_with_hold(channel, client, std::move(command), AwEndpoint::ptz, K::Iris);
    co_return RowEnd::publish;
}

Async<RowEnd> nudge_iso_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const std::int32_t raw = state_i32(*channel, &ChannelState::gain_raw);
    const std::int32_t highest = channel->aw.aw_legacy.load() ? 44 : 50;
    const std::int32_t gain = raw == 128 ? 8 : std::clamp(saturating_add(raw, a.as_bool() ? 1 : -1), 8, highest);
    channel->aw.aw_gain = gain;
    co_return co_await send_aw_gain(channel, std::move(client), gain);
}

Async<RowEnd> gain_auto_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const std::int32_t gain = a.as_bool() ? 128 : channel->aw.aw_gain.load();
    co_return co_await send_aw_gain(channel, std::move(client), gain);
}

// ---- White balance and focus ------------------------------------------------------------

Async<RowEnd> one_push_wb_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action&)
{
    std::string command = "OWS";
    co_await aw_cam_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> one_push_af_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action&)
{
    std::string command = "OSE:69:1";
    co_await aw_cam_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> color_temperature_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto index = static_cast<unsigned>(aw_color_temperature_index(a.as_i32()));
    co_await apply_color_temperature_action(channel, std::move(client), index);
    co_return RowEnd::quiet;
}

Async<RowEnd> nudge_color_temperature_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto i = aw_color_temperature_index(state_i32(*channel, &ChannelState::color_temperature));
    const std::size_t index = a.as_bool() ? std::min<std::size_t>(i + 1, kAwColorTemperatureCount - 1)
                                          : (i == 0 ? 0 : i - 1);
    co_await apply_color_temperature_action(channel, std::move(client), static_cast<unsigned>(index));
    co_return RowEnd::quiet;
}

Async<RowEnd> step_focus_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    std::string command = a.as_bool() ? "F60" : "F40";
    co_await aw_ptz_with_outcome(*channel, *client, std::move(command));
    spawn_aw_focus_stop(channel->executor, client);
    co_return RowEnd::publish;
}

// ---- Picture ----------------------------------------------------------------------------

Async<RowEnd> brightness_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const std::int32_t v = std::clamp(a.as_i32(), -150, 150);
    channel->with_state([&](ChannelState& s) { s.brightness = v; });
    const bool legacy = channel->aw.aw_legacy.load();
    std::string command = legacy ? "OTP:" + offset_code_text_zero_based(v) : "OSJ:0F:" + offset_code_text(v);
    co_await aw_command_with_hold(channel, std::move(client), std::move(command), AwEndpoint::cam,
                                        K::Brightness);
    co_return RowEnd::publish;
}

Async<RowEnd> saturation_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    if (!channel->aw.aw_legacy.load()) co_return RowEnd::quiet;
    const std::int32_t v = std::clamp(a.as_i32(), -99, 40);
    channel->with_state([&](ChannelState& s) { s.saturation = v; });
    std::string command = "OSD:B0:" + upper_hex(v + 128, 2);
    co_await aw_command_with_hold(channel, std::move(client), std::move(command),
                                        AwEndpoint::cam, K::Saturation);
    co_return RowEnd::publish;
}

// ---- Zoom, drives, home and presets -----------------------------------------------------

Async<RowEnd> zoom_drive_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto& d = a.as_axis_drive();
    std::string command = "Z" + two_digits(aw_drive_value(d.direction, d.speed));
    co_await aw_ptz_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> focus_drive_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto& d = a.as_axis_drive();
    std::string command = "F" + two_digits(aw_drive_value(d.direction, d.speed));
    co_await aw_ptz_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> pan_tilt_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto& d = a.as_pan_tilt_drive();
    const auto [p, t] = aw_speed_pair(d.direction, d.pan, d.tilt);
    std::string pan_command = "P" + two_digits(p);
    co_await aw_ptz_with_outcome(*channel, *client, std::move(pan_command));
    std::string tilt_command = "T" + two_digits(t);
    co_await aw_ptz_with_outcome(*channel, *client, std::move(tilt_command));
    co_return RowEnd::publish;
}

Async<RowEnd> nothing_aw(ChannelPtr, std::shared_ptr<AwClient>, const Action&) { co_return RowEnd::quiet; }

Async<RowEnd> home_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action&)
{
    std::string command = "APC80008000";
    co_await aw_ptz_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> recall_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    std::string command = "R" + two_digits(preset_slot(a.as_i32(), 99));
    co_await aw_ptz_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> store_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    std::string command = "M" + two_digits(preset_slot(a.as_i32(), 99));
    co_await aw_ptz_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

Async<RowEnd> publish_only_aw(ChannelPtr, std::shared_ptr<AwClient>, const Action&) { co_return RowEnd::publish; }

// ---- Tracking ---------------------------------------------------------------------------

Async<RowEnd> ai_tracking_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a)
{
    const auto kind = clone_channel_config(*channel).protocol_kind;
    if (!speaks(kind, ViscaDialect::standard)) co_return RowEnd::not_used;
    std::string command = a.as_bool() ? "OSL:B6:1" : "OSL:B6:0";
    co_await aw_cam_with_outcome(*channel, *client, std::move(command));
    co_return RowEnd::publish;
}

}  // namespace kelmar
