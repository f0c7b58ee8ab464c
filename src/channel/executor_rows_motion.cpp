// Rows 28..44 of the executor: zoom, drives, position confirmation, home, presets,
// recording, orientation, tracking and interaction.
#include "channel/action_values.hpp"
#include "channel/channel_values.hpp"
#include "channel/executor.hpp"
#include "channel/action_paths.hpp"
#include "channel/command_path.hpp"
#include "camera_http/record/camera_record.hpp"
#include "channel/executor_rows.hpp"
#include "channel/visca_poll.hpp"
#include "transport/onvif.hpp"
#include "transport/osc.hpp"

#include <algorithm>
#include <chrono>

namespace kelmar {

namespace {

using namespace std::chrono_literals;
using PK = ProtocolKind;
using K = ViscaInquiry;
using A = ActionKind;

// ---- 28 setZoom -------------------------------------------------------------------------

void write_zoom(CameraChannel& c, const Action& a, PK)
{
    c.with_state([&](ChannelState& s) { s.zoom_ratio = clamp_zoom_ratio(a.as_f64()); });
}

Async<RowEnd> zoom_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const double z = clamp_zoom_ratio(a.as_f64());
    const auto result = co_await onvif_absolute_zoom(session, (z - 1.0) / 11.0);
    record_result(*channel, result);
    co_return RowEnd::publish;
}

ViscaBytes build_zoom(const Action& a, PK kind, const ChannelState&)
{
    const double z = clamp_zoom_ratio(a.as_f64());
    return speaks(kind, ViscaDialect::tail_air) ? visca_zoom_direct(z) : visca_zoom_direct_fine(z);
}

// ---- 29 zoomDrive, 30 focusDrive, 31 drivePanTilt ---------------------------------------

std::int32_t sign(std::int32_t v) { return (v > 0) - (v < 0); }
std::uint8_t drive_speed(std::int32_t speed) { return static_cast<std::uint8_t>(std::clamp(speed, 0, 7)); }

Async<RowEnd> zoom_drive_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto& d = a.as_axis_drive();
    const double s = sign(d.direction) * std::clamp(d.speed, 0, 7) / 7.0;
    Result<void> result;
    if (s != 0.0) result = co_await onvif_continuous_move(session, 0.0, 0.0, s);
    else result = co_await onvif_stop(session);
    record_result(*channel, result);
    co_return RowEnd::publish;
}

Async<RowEnd> zoom_drive_visca(ChannelPtr channel, const Action& a, PK)
{
    const auto& d = a.as_axis_drive();
    if (d.direction == 0) {
        auto stop = visca_zoom_stop();
        co_await send_visca_stop(channel, std::move(stop));
    } else {
        auto packet = d.direction > 0 ? visca_zoom_tele(drive_speed(d.speed)) : visca_zoom_wide(drive_speed(d.speed));
        co_await send_visca_action_packet(channel, std::move(packet), std::nullopt);
    }
    co_return RowEnd::publish;
}

ViscaBytes build_focus_drive(const Action& a, PK, const ChannelState&)
{
    const auto& d = a.as_axis_drive();
    if (d.direction > 0) return visca_focus_far(drive_speed(d.speed));
    if (d.direction < 0) return visca_focus_near(drive_speed(d.speed));
    return visca_focus_stop();
}

Async<RowEnd> pan_tilt_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto& d = a.as_pan_tilt_drive();
    const auto [x, y] = direction_vector(d.direction);
    const double vx = x * std::clamp(d.pan, 1, 24) / 24.0;
    const double vy = y * std::clamp(d.tilt, 1, 23) / 23.0;
    Result<void> result;
    if (vx == 0.0 && vy == 0.0) result = co_await onvif_stop(session);
    else result = co_await onvif_continuous_move(session, vx, vy, 0.0);
    record_result(*channel, result);
    co_return RowEnd::publish;
}

Async<RowEnd> pan_tilt_visca(ChannelPtr channel, const Action& a, PK)
{
    const auto& d = a.as_pan_tilt_drive();
    auto packet = visca_pan_tilt_drive(static_cast<PanTiltDirection>(visca_direction_code(d.direction)), d.pan, d.tilt);
    if (d.direction == "stop") co_await send_visca_stop(channel, std::move(packet));
    else co_await send_visca_action_packet(channel, std::move(packet), std::nullopt);
    co_return RowEnd::publish;
}

// ---- 32 confirmPtzSpeed, 33 home --------------------------------------------------------

Async<RowEnd> nothing_onvif(ChannelPtr, OnvifSession&, const Action&) { co_return RowEnd::quiet; }

Async<RowEnd> confirm_visca(ChannelPtr channel, const Action&, PK)
{
    co_await send_visca_inquiry(channel, K::PanTiltPosition, true);
    co_await send_visca_inquiry(channel, K::ZoomPosition, true);
    co_return RowEnd::publish;
}

Async<RowEnd> home_onvif(ChannelPtr channel, OnvifSession& session, const Action&)
{
    const auto result = co_await onvif_goto_home(session);
    record_result(*channel, result);
    co_return RowEnd::publish;
}

ViscaBytes build_home(const Action&, PK, const ChannelState&) { return visca_home(); }

// ---- 34 recallPreset, 35 storePreset, 36 clearPreset ------------------------------------

void write_last_preset(CameraChannel& c, const Action& a, PK)
{
    c.with_state([&](ChannelState& s) { s.last_preset = a.as_i32(); });
}
void clear_last_preset(CameraChannel& c, const Action& a, PK)
{
    c.with_state([&](ChannelState& s) {
        if (s.last_preset == a.as_i32()) s.last_preset.reset();
    });
}

Async<RowEnd> recall_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto result = co_await onvif_goto_preset(session, a.as_i32());
    record_result(*channel, result);
    co_return RowEnd::publish;
}
Async<RowEnd> store_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto result = co_await onvif_set_preset(session, a.as_i32());
    record_result(*channel, result);
    co_return RowEnd::publish;
}
Async<RowEnd> clear_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto result = co_await onvif_remove_preset(session, a.as_i32());
    record_result(*channel, result);
    co_return RowEnd::publish;
}

ViscaBytes build_recall(const Action& a, PK, const ChannelState&) { return visca_preset_recall(a.as_i32()); }
ViscaBytes build_store(const Action& a, PK, const ChannelState&) { return visca_preset_set(a.as_i32()); }
ViscaBytes build_clear(const Action& a, PK, const ChannelState&) { return visca_preset_reset(a.as_i32()); }

// ---- 37 setRecording --------------------------------------------------------------------

Async<void> recording_row(ChannelPtr channel, const Action& a)
{
    const bool on = a.as_bool();
    const auto config = clone_channel_config(*channel);
    const RecordingControl control = protocol_kind_row(config.protocol_kind).recording;
    if (control == RecordingControl::none) co_return;
    channel->with_state([&](ChannelState& s) { s.is_recording = on; });
    if (control == RecordingControl::http) {
        const bool no_card =
            channel->with_state([](ChannelState& s) { return s.card.has_value() && !s.card->present; });
        if (on && no_card) {
            channel->with_state([](ChannelState& s) {
                s.is_recording = false;
                s.last_error = "There is no card in this camera.";
            });
            publish_channel_state(*channel);
            co_return;
        }
        // The card watch and the poll leave isRecording alone while the camera switches.
        channel->with_held_fields([](HeldFields& h) { h.held_until[K::Record] = app_clock().now() + 3s; });
        const auto result = co_await camera_record_control(config.host, on);
        if (!result.ok()) {
            channel->with_state([&](ChannelState& s) {
                s.is_recording = !on;
                s.last_error = result.error();
            });
        }
        publish_channel_state(*channel);
        co_return;
    }
    if (control == RecordingControl::osc) {
        // The camera takes recording over OSC and does not answer it.
        if (auto osc = clone_osc_socket(*channel)) {
            const auto message = osc_camera_address(on);
            co_await osc_send(*osc, message);
        }
        co_return;
    }
    auto packet = visca_record(on ? 1 : 0);
    co_await send_visca_action_packet(channel, std::move(packet), K::Record);
    publish_channel_state(*channel);
}

// ---- 38..43 orientation and tracking ----------------------------------------------------

bool has_advanced_tracking(PK kind) { return protocol_kind_row(kind).advanced_tracking; }

ViscaBytes build_orientation(const Action& a, PK, const ChannelState&) { return visca_orientation(a.as_i32()); }
ViscaBytes build_track_mode(const Action& a, PK kind, const ChannelState&)
{
    return speaks(kind, ViscaDialect::tail_air) ? visca_vendor_8e01(a.as_i32()) : visca_vendor_8e01_b(a.as_i32());
}
ViscaBytes build_track_speed(const Action& a, PK kind, const ChannelState& s)
{
    if (speaks(kind, ViscaDialect::tail_air)) return visca_track_speed(a.as_i32());
    return visca_track_speed_block(a.as_i32(), s.track_pan_auto ? 1 : 0, s.track_pan_speed, s.track_pitch_auto ? 1 : 0,
                                   s.track_pitch_speed);
}
ViscaBytes build_auto_zoom(const Action& a, PK, const ChannelState&) { return visca_auto_zoom(a.as_i32()); }
ViscaBytes build_only_me(const Action& a, PK, const ChannelState&) { return visca_only_me(a.as_bool() ? 1 : 0); }

Async<RowEnd> ai_tracking_visca(ChannelPtr channel, const Action& a, PK kind)
{
    const bool on = a.as_bool();
    ViscaBytes packet;
    ViscaInquiry read_back = K::AiTracking;
    switch (protocol_kind_row(kind).visca_dialect) {
    case ViscaDialect::tail_air:
        packet = visca_vendor_8e01(on ? 1 : 0);
        read_back = K::TrackMode;
        break;
    case ViscaDialect::kato:
        packet = visca_ai_tracking(on);
        read_back = K::AiTrackingGeneric;
        break;
    case ViscaDialect::standard: packet = visca_vendor_8e00(on); break;
    }
    co_await send_visca_action_packet(channel, std::move(packet), read_back);
    co_return RowEnd::publish;
}

// ---- 44 setInteracting ------------------------------------------------------------------

Async<RowEnd> interacting_visca(ChannelPtr channel, const Action& a, PK)
{
    set_interacting(channel, a.as_bool());
    co_return RowEnd::publish;
}

using S = ChannelState;

const std::array<ActionRow, 17> kRows{{
    {.kind = A::setZoom, .write_first = write_zoom, .onvif = zoom_onvif,
     .visca_command = {nullptr, nullptr, build_zoom, std::nullopt}},
    {.kind = A::zoomDrive, .hcrop = hcrop_zoom_drive, .onvif = zoom_drive_onvif, .aw = zoom_drive_aw,
     .visca = zoom_drive_visca},
    {.kind = A::focusDrive, .hcrop = hcrop_focus_drive, .aw = focus_drive_aw,
     .visca_command = {nullptr, nullptr, build_focus_drive, std::nullopt}},
    {.kind = A::drivePanTilt, .onvif = pan_tilt_onvif, .aw = pan_tilt_aw, .visca = pan_tilt_visca},
    {.kind = A::confirmPtzSpeed, .onvif = nothing_onvif, .aw = nothing_aw, .visca = confirm_visca},
    {.kind = A::home, .onvif = home_onvif, .aw = home_aw, .visca_command = {nullptr, nullptr, build_home, std::nullopt}},
    {.kind = A::recallPreset, .write_first = write_last_preset, .onvif = recall_onvif, .aw = recall_aw,
     .visca_command = {nullptr, nullptr, build_recall, std::nullopt}},
    {.kind = A::storePreset, .onvif = store_onvif, .aw = store_aw,
     .visca_command = {nullptr, nullptr, build_store, std::nullopt}},
    {.kind = A::clearPreset, .write_first = clear_last_preset, .onvif = clear_onvif, .aw = publish_only_aw,
     .visca_command = {nullptr, nullptr, build_clear, std::nullopt}},
    {.kind = A::setRecording, .hcrop = hcrop_recording, .whole = recording_row},
    {.kind = A::setOrientation,
     .visca_command = {is_visca_kind, write_field<&S::orientation>, build_orientation, K::Orientation}},
    {.kind = A::setAiTracking, .write_first = write_field<&S::ai_tracking>, .aw = ai_tracking_aw,
     .visca = ai_tracking_visca},
    {.kind = A::setTrackMode, .write_first = write_field<&S::track_mode>,
     .visca_command = {nullptr, nullptr, build_track_mode, K::TrackMode}},
    {.kind = A::setTrackSpeed, .write_first = write_field<&S::track_speed>,
     .visca_command = {nullptr, nullptr, build_track_speed, K::TrackSpeed}},
    {.kind = A::setAutoZoom,
     .visca_command = {has_advanced_tracking, write_field<&S::auto_zoom>, build_auto_zoom, K::AutoZoom}},
    {.kind = A::setOnlyMe,
     .visca_command = {has_advanced_tracking, write_field<&S::only_me>, build_only_me, K::OnlyMe}},
    {.kind = A::setInteracting, .hcrop = hcrop_interacting, .visca = interacting_visca},
}};

}  // namespace

std::span<const ActionRow> motion_tracking_rows() { return kRows; }

}  // namespace kelmar
