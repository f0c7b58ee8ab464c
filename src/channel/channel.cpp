#include "channel/channel.hpp"

#include "channel/channel_values.hpp"
#include "channel/command_path.hpp"
#include "transport/visca_link.hpp"

#include <algorithm>

namespace kelmar {

bool field_is_held(const HeldFields& record, ViscaInquiry kind)
{
    if (record.pending.contains(kind)) return true;
    const auto it = record.held_until.find(kind);
    return it != record.held_until.end() && it->second > app_clock().now();
}

CameraChannel::CameraChannel(std::size_t index_, ChannelConfig config_, ChannelStateNotifier on_state,
                             RecordingStoppedNotifier on_stopped, Executor executor_,
                             asio::thread_pool& blocking_pool_)
    : on_channel_state(std::move(on_state)),
      on_recording_stopped(std::move(on_stopped)),
      index(index_),
      executor(std::move(executor_)),
      blocking_pool(blocking_pool_),
      config(std::move(config_)),
      poll_holdoff_until(app_clock().now())
{
}

ChannelPtr make_camera_channel(std::size_t index, ChannelConfig config, ChannelStateNotifier on_state,
                               RecordingStoppedNotifier on_stopped, Runtime& runtime)
{
    return std::make_shared<CameraChannel>(index, std::move(config), std::move(on_state), std::move(on_stopped),
                                           runtime.executor(), runtime.blocking_pool());
}

// ---- State access ----------------------------------------------------------------------

ChannelState snapshot_channel_state(CameraChannel& channel)
{
    ChannelState copy = channel.with_state([](const ChannelState& s) { return s; });
    copy.converging_shutter = channel.shutter_stepper_running.load();
    if (auto link = clone_visca_link(channel)) copy.diagnostics.stale_replies = link->stale_replies();
    return copy;
}

bool set_channel_status(CameraChannel& channel, ChannelStatus status, std::string detail)
{
    const bool changed = channel.with_state([&](ChannelState& s) {
        const bool differs = s.status != status || s.status_detail != detail;
        s.status = status;
        if (status == ChannelStatus::failed && !detail.empty()) s.last_error = detail;
        s.status_detail = std::move(detail);
        return differs;
    });
    if (changed) publish_channel_state(channel);
    return changed;
}

void publish_channel_state(CameraChannel& channel)
{
    if (!channel.on_channel_state) return;
    const ChannelState snapshot = snapshot_channel_state(channel);
    channel.on_channel_state(channel.index, snapshot);
}

void record_action_outcome(CameraChannel& channel, const std::optional<std::string>& error)
{
    channel.with_state([&](ChannelState& s) {
        if (!error) {
            s.last_error.reset();
        } else {
            s.diagnostics.requests_failed += 1;
            s.last_error = *error;
        }
    });
}

ChannelConfig clone_channel_config(const CameraChannel& channel)
{
    std::lock_guard lk(channel.config_lock);
    return channel.config;
}

std::shared_ptr<ViscaLink> clone_visca_link(const CameraChannel& channel)
{
    std::lock_guard lk(channel.visca.visca_link_lock);
    return channel.visca.visca_link;
}

std::shared_ptr<OscSocket> clone_osc_socket(const CameraChannel& channel)
{
    std::lock_guard lk(channel.visca.visca_link_lock);
    return channel.visca.osc_socket;
}

std::shared_ptr<AwClient> clone_aw_client(const CameraChannel& channel)
{
    std::lock_guard lk(channel.aw.aw_client_lock);
    return channel.aw.aw_client;
}

// ---- One-field setters -----------------------------------------------------------------

namespace {
template <class T, class V>
void set_field(CameraChannel& channel, T ChannelState::*field, V value)
{
    channel.with_state([&](ChannelState& s) { s.*field = static_cast<T>(value); });
}
}  // namespace

void set_state_exposure_auto(CameraChannel& c, bool on) { set_field(c, &ChannelState::exposure_auto, on); }
void set_state_backlight(CameraChannel& c, bool on) { set_field(c, &ChannelState::backlight, on); }
void set_state_exposure_time(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::exposure_time, v); }
void set_state_zoom_ratio(CameraChannel& c, double ratio) { set_field(c, &ChannelState::zoom_ratio, ratio); }
void set_state_ai_tracking(CameraChannel& c, bool on) { set_field(c, &ChannelState::ai_tracking, on); }
void set_state_track_mode(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::track_mode, v); }
void set_state_track_speed(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::track_speed, v); }
void set_state_flicker(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::flicker, v); }
void set_state_exposure_compensation(CameraChannel& c, std::int32_t v)
{
    set_field(c, &ChannelState::exposure_compensation, v);
}
void set_state_iris(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::iris, v); }
void set_state_wb_mode(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::wb_mode, v); }
void set_state_color_temperature(CameraChannel& c, std::int32_t v)
{
    set_field(c, &ChannelState::color_temperature, v);
}
void set_state_brightness(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::brightness, v); }
void set_state_contrast(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::contrast, v); }
void set_state_saturation(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::saturation, v); }
void set_state_sharpness(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::sharpness, v); }
void set_state_image_style(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::image_style, v); }
void set_state_recording(CameraChannel& c, bool on) { set_field(c, &ChannelState::is_recording, on); }
void set_state_orientation(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::orientation, v); }
void set_state_auto_zoom(CameraChannel& c, std::int32_t v) { set_field(c, &ChannelState::auto_zoom, v); }
void set_state_only_me(CameraChannel& c, bool on) { set_field(c, &ChannelState::only_me, on); }

void set_state_last_preset(CameraChannel& c, std::int32_t preset)
{
    c.with_state([&](ChannelState& s) { s.last_preset = preset; });
}

void clear_state_last_preset(CameraChannel& c, std::int32_t preset)
{
    c.with_state([&](ChannelState& s) {
        if (s.last_preset == preset) s.last_preset.reset();
    });
}

void set_state_no_card(CameraChannel& c)
{
    c.with_state([](ChannelState& s) {
        s.is_recording = false;
        s.last_error = "There is no card in this camera.";
    });
}

void set_state_recording_refused(CameraChannel& c, bool requested, std::string error)
{
    c.with_state([&](ChannelState& s) {
        s.is_recording = !requested;
        s.last_error = std::move(error);
    });
}

// ---- Holds, serials and hold-off -------------------------------------------------------

bool channel_field_is_held(CameraChannel& channel, ViscaInquiry kind)
{
    return channel.with_held_fields([&](const HeldFields& h) { return field_is_held(h, kind); });
}

std::uint64_t next_command_serial(CameraChannel& channel, ViscaInquiry kind)
{
    std::lock_guard lk(channel.command_serials_lock);
    return ++channel.command_serials[kind];
}

bool command_is_latest(CameraChannel& channel, ViscaInquiry kind, std::uint64_t serial)
{
    std::lock_guard lk(channel.command_serials_lock);
    const auto it = channel.command_serials.find(kind);
    return it != channel.command_serials.end() && it->second == serial;
}

void set_poll_holdoff(CameraChannel& channel, Clock::duration d)
{
    const auto until = app_clock().now() + d;
    std::lock_guard lk(channel.poll_holdoff_lock);
    channel.poll_holdoff_until = until;
}

bool poll_holdoff_active(const CameraChannel& channel)
{
    const auto now = app_clock().now();
    std::lock_guard lk(channel.poll_holdoff_lock);
    return now < channel.poll_holdoff_until;
}

bool inquiry_unsupported(CameraChannel& channel, ViscaInquiry kind)
{
    const std::string_view name = visca_inquiry_name(kind);
    return channel.with_state([&](const ChannelState& s) {
        const auto& list = s.diagnostics.unsupported;
        return std::find(list.begin(), list.end(), name) != list.end();
    });
}

void mark_inquiry_unsupported(CameraChannel& channel, ViscaInquiry kind)
{
    const std::string_view name = visca_inquiry_name(kind);
    channel.with_state([&](ChannelState& s) {
        auto& list = s.diagnostics.unsupported;
        if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
    });
}

// ---- Picture setters -------------------------------------------------------------------

Async<void> apply_picture_setting(ChannelPtr channel, PictureSetting setting, std::int32_t value,
                                  ViscaValueBuilder build, ViscaInquiry read_back)
{
    const std::int32_t v = clamp_picture_value(value);
    channel->with_state([&](ChannelState& s) {
        switch (setting) {
        case PictureSetting::brightness: s.brightness = v; break;
        case PictureSetting::contrast: s.contrast = v; break;
        case PictureSetting::saturation: s.saturation = v; break;
        case PictureSetting::sharpness: s.sharpness = v; break;
        case PictureSetting::hue: s.hue = v; break;
        }
    });
    std::vector<ViscaBytes> packets;
    packets.push_back(build(v));
    co_await send_visca_command(std::move(channel), std::move(packets), read_back);
}

}  // namespace kelmar
