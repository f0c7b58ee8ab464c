#include "channel/visca_poll.hpp"

#include "channel/channel_values.hpp"
#include "transport/visca_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

namespace kelmar {

namespace {

bool in_quick_set(ViscaInquiry k)
{
    switch (k) {
    case ViscaInquiry::FocusPosition:
    case ViscaInquiry::ExposureMode:
    case ViscaInquiry::Shutter:
    case ViscaInquiry::Gain:
    case ViscaInquiry::WhiteBalanceMode:
    case ViscaInquiry::ColorTemperature: return true;
    default: return false;
    }
}

unsigned number(ViscaInquiry k) { return static_cast<unsigned>(k); }

}  // namespace

std::vector<ViscaInquiry> visca_round_kinds(ProtocolKind protocol, bool quick)
{
    const bool kato = protocol == ProtocolKind::katoVision;
    const bool tail2 = protocol == ProtocolKind::obsbotTail2;
    std::vector<ViscaInquiry> kinds;
    const unsigned last = kato ? 30 : 27;
    for (unsigned n = 0; n <= last; ++n) {
        const auto k = static_cast<ViscaInquiry>(n);
        // Zoom and focus positions are read back by the commands that move them.
        if (k == ViscaInquiry::ZoomPosition || k == ViscaInquiry::FocusPosition) continue;
        if (kato && (k == ViscaInquiry::Flicker || k == ViscaInquiry::Sharpness)) continue;
        if (!tail2 && n >= number(ViscaInquiry::AiTracking) && n <= number(ViscaInquiry::OnlyMe)) continue;
        if (quick && !in_quick_set(k)) continue;
        kinds.push_back(k);
    }
    return kinds;
}

void clear_unsupported_inquiries(CameraChannel& channel)
{
    channel.with_state([](ChannelState& s) { s.diagnostics.unsupported.clear(); });
    std::lock_guard lk(channel.no_reply_counts_lock);
    channel.no_reply_counts.clear();
}

// ---- One round -------------------------------------------------------------------------

namespace {

// Misses count towards "unsupported" only in rounds where the camera answered something
// else: a camera that has gone silent must end as lost, not with every kind written off.
void settle_round_misses(CameraChannel& channel, bool any_answered, const std::vector<ViscaInquiry>& missed)
{
    if (!any_answered || missed.empty()) return;
    std::vector<ViscaInquiry> give_up;
    {
        std::lock_guard lk(channel.no_reply_counts_lock);
        for (auto k : missed)
            if (++channel.no_reply_counts[k] == kViscaUnsupportedMisses) give_up.push_back(k);
    }
    for (auto k : give_up) mark_inquiry_unsupported(channel, k);
}

}  // namespace

Async<bool> visca_poll_round(ChannelPtr channel, bool quick)
{
    const ProtocolKind protocol = clone_channel_config(*channel).protocol_kind;
    bool any_answered = false;
    std::vector<ViscaInquiry> missed;
    for (const ViscaInquiry kind : visca_round_kinds(protocol, quick)) {
        if (inquiry_unsupported(*channel, kind)) continue;
        if (channel->shutter_stepper_running.load() || channel->gain_stepper_running.load() ||
            poll_holdoff_active(*channel)) {
            settle_round_misses(*channel, any_answered, missed);
            co_return true;
        }
        const InquiryOutcome outcome = co_await send_visca_inquiry(channel, kind, false);
        if (outcome == InquiryOutcome::answered) any_answered = true;
        if (outcome == InquiryOutcome::no_reply) missed.push_back(kind);
        if (channel->inquiry_failures.load() >= kViscaLossFailures) co_return false;
    }
    settle_round_misses(*channel, any_answered, missed);
    co_return true;
}

// ---- One inquiry -----------------------------------------------------------------------

Async<InquiryOutcome> send_visca_inquiry(ChannelPtr channel, ViscaInquiry kind, bool force)
{
    const auto link = clone_visca_link(*channel);
    if (!link) co_return InquiryOutcome::no_link;

    const auto started = std::chrono::steady_clock::now();
    const ViscaBytes packet = build_visca_inquiry(kind);
    const auto result = visca_completion_payload(co_await visca_transport_send(*link, packet));

    if (result.ok()) {
        const ViscaBytes& payload = result.value();
        channel->inquiry_failures.store(0);
        {
            std::lock_guard lk(channel->no_reply_counts_lock);
            channel->no_reply_counts.erase(kind);
        }
        const double round_trip =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        const auto wall_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
        std::string hex = visca_hex(payload);
        channel->with_state([&](ChannelState& s) {
            s.diagnostics.replies_received += 1;
            s.diagnostics.round_trip_ms = round_trip;
            s.diagnostics.last_reply_at = wall_ms;
            s.diagnostics.last_reply_hex = std::move(hex);
        });
        apply_visca_reply(*channel, kind, payload, force);
        co_return InquiryOutcome::answered;
    }

    const ViscaError& error = result.error();
    if (error.is_syntax_error()) {
        mark_inquiry_unsupported(*channel, kind);
        co_return InquiryOutcome::unsupported;
    }
    channel->inquiry_failures.fetch_add(1);
    std::string text = error.text();
    channel->with_state([&](ChannelState& s) {
        s.diagnostics.requests_failed += 1;
        s.last_error = std::move(text);
    });
    co_return error.is_no_reply() ? InquiryOutcome::no_reply : InquiryOutcome::failed;
}

// ---- Reply application -----------------------------------------------------------------

namespace {

template <std::size_t N>
std::string table_text(const std::array<std::string_view, N>& names, std::int32_t v)
{
    if (v < 0 || static_cast<std::size_t>(v) >= N) return "?";
    return std::string(names[static_cast<std::size_t>(v)]);
}

// Values out of a table's range leave the field as it is.
bool in_range(std::int32_t v, std::int32_t end) { return v >= 0 && v < end; }

std::int32_t saturating_times_100(std::int32_t v)
{
    const std::int64_t x = static_cast<std::int64_t>(v) * 100;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int16_t signed16_of_nibbles(std::span<const std::uint8_t> four)
{
    std::uint16_t v = 0;
    for (auto b : four) v = static_cast<std::uint16_t>((v << 4) | (b & 0x0F));
    return static_cast<std::int16_t>(v);
}

double degrees_of(std::int16_t position) { return std::round(position * 0.075 * 100.0) / 100.0; }

std::string shutter_label_of(std::int32_t v, bool slow)
{
    if (v < 0 || v > 255) return "—";
    const auto code = static_cast<std::uint8_t>(v);
    return slow ? visca_slow_shutter_label(code) : visca_shutter_label(code);
}

constexpr std::array<std::string_view, 3> kFlickerNames = {"OFF", "50Hz", "60Hz"};
constexpr std::array<std::string_view, 4> kImageStyleNames = {"STD", "OUT", "PASTEL", "CUSTOM"};
constexpr std::array<std::string_view, 7> kWbModeNames = {"ATW", "DAY", "FLUO", "1-PUSH", "TUNG", "MANUAL", "CLOUD"};
constexpr std::array<std::string_view, 6> kTrackSpeedNames = {"S-LAZY", "LAZY", "SLOW", "FAST", "CRAZY", "CUSTOM"};
constexpr std::array<std::string_view, 8> kAutoZoomNames = {"OFF",    "CLOSE",  "1/2 BODY", "KNEES",
                                                            "9-HEAD", "FULL",   "LONG 1",   "LONG 2"};

}  // namespace

void apply_visca_reply(CameraChannel& channel, ViscaInquiry kind, std::span<const std::uint8_t> payload, bool force)
{
    const bool held = force ? false : channel_field_is_held(channel, kind);
    const auto v = static_cast<std::int32_t>(visca_payload_value(payload));
    const ProtocolKind protocol = clone_channel_config(channel).protocol_kind;

    channel.with_state([&](ChannelState& s) {
        std::string text;
        switch (kind) {
        case ViscaInquiry::PanTiltPosition:
            if (payload.size() >= 8) {
                s.pan_degrees = degrees_of(signed16_of_nibbles(payload.subspan(0, 4)));
                s.tilt_degrees = degrees_of(signed16_of_nibbles(payload.subspan(4, 4)));
            }
            text = fmt::format("P {:.1f}°  T {:.1f}°", s.pan_degrees, s.tilt_degrees);
            break;
        case ViscaInquiry::ZoomPosition:
            text = fmt::format("{:.2f}×", v / 1000.0);
            break;
        case ViscaInquiry::FocusMode:
            if (!held) s.focus_auto = v == 2;
            text = v == 2 ? "AUTO" : v == 3 ? "MANUAL" : std::to_string(v);
            break;
        case ViscaInquiry::FocusPosition:
            if (!held) s.focus_position = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::ExposureMode:
            if (!held) s.exposure_auto = v == 0;
            text = v == 0 ? "AUTO" : v == 3 ? "MANUAL" : std::to_string(v);
            break;
        case ViscaInquiry::Shutter:
            if (!held) s.shutter_code = v;
            text = shutter_label_of(v, protocol == ProtocolKind::katoVision);
            break;
        case ViscaInquiry::Gain:
            if (v > 0) {
                s.gain_raw = v;
                if (!held) s.iso = saturating_times_100(v);
            }
            text = fmt::format("ISO {}", static_cast<std::int64_t>(v) * 100);
            break;
        case ViscaInquiry::Iris:
            if (!held) s.iris = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::Backlight:
            if (!held) s.backlight = v == 2;
            text = v == 2 ? "ON" : "OFF";
            break;
        case ViscaInquiry::ExposureCompensation:
            if (!held) s.exposure_compensation = v;
            text = fmt::format("{} EV", ev_text(v));
            break;
        case ViscaInquiry::Flicker:
        case ViscaInquiry::FlickerKato:
            if (!held && in_range(v, 3)) s.flicker = v;
            text = table_text(kFlickerNames, v);
            break;
        case ViscaInquiry::ImageStyle:
            if (!held && in_range(v, 4)) s.image_style = v;
            text = table_text(kImageStyleNames, v);
            break;
        case ViscaInquiry::Brightness:
            if (!held) s.brightness = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::Contrast:
            if (!held) s.contrast = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::Saturation:
            if (!held) s.saturation = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::Sharpness:
        case ViscaInquiry::SharpnessKato:
            if (!held) s.sharpness = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::Hue:
            if (!held) s.hue = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::WhiteBalanceMode:
            // An OBSBOT Tail 2 in the red/blue mode still reports automatic tracking (0);
            // any other report means the operator left that mode on the camera itself.
            if (channel.wb_rb_mode.load() && v != 0 && protocol == ProtocolKind::obsbotTail2)
                channel.wb_rb_mode.store(false);
            if (channel.wb_rb_mode.load()) {
                s.wb_mode = 16;
                text = "R/B (reports ATW)";
            } else {
                if (!held && in_range(v, 7)) s.wb_mode = v;
                text = table_text(kWbModeNames, v);
            }
            break;
        case ViscaInquiry::RedGain:
            if (!held) s.red_gain = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::BlueGain:
            if (!held) s.blue_gain = v;
            text = std::to_string(v);
            break;
        case ViscaInquiry::ColorTemperature:
            if (v >= 2000 && v <= 10000) {
                if (!held) s.color_temperature = v;
                text = fmt::format("{} K", v);
            } else {
                text = std::to_string(v);
            }
            break;
        case ViscaInquiry::Record:
            if (!held) {
                const bool was = s.is_recording;
                s.is_recording = v == 1;
                if (was && !s.is_recording && channel.on_recording_stopped) channel.on_recording_stopped(channel.index);
            }
            text = v == 1 ? "REC" : "IDLE";
            break;
        case ViscaInquiry::Orientation:
            if (!held && in_range(v, 2)) s.orientation = v;
            text = v == 1 ? "PORTRAIT" : "LANDSCAPE";
            break;
        case ViscaInquiry::AiTracking:
        case ViscaInquiry::AiTrackingGeneric:
            if (!held) s.ai_tracking = v == 2;
            text = v == 2 ? "ON" : "OFF";
            break;
        case ViscaInquiry::TrackMode:
            if (!held && in_range(v, 2)) s.track_mode = v;
            text = v == 1 ? "GROUP" : "SINGLE";
            break;
        case ViscaInquiry::TrackSpeed:
            if (!held && payload.size() >= 5) {
                s.track_speed = payload[0] & 0x0F;
                s.track_pan_auto = (payload[1] & 0x0F) == 1;
                s.track_pan_speed = payload[2] & 0x0F;
                s.track_pitch_auto = (payload[3] & 0x0F) == 1;
                s.track_pitch_speed = payload[4] & 0x0F;
            }
            text = fmt::format("{}  pan {}{}  tilt {}{}", table_text(kTrackSpeedNames, s.track_speed),
                               s.track_pan_auto ? "A" : "M", s.track_pan_speed, s.track_pitch_auto ? "A" : "M",
                               s.track_pitch_speed);
            break;
        case ViscaInquiry::AutoZoom:
            if (!held && in_range(v, 8)) s.auto_zoom = v;
            text = table_text(kAutoZoomNames, v);
            break;
        case ViscaInquiry::OnlyMe:
            if (!held) s.only_me = v == 1;
            text = v == 1 ? "ON" : "OFF";
            break;
        }
        s.diagnostics.feedback[std::string(visca_inquiry_name(kind))] = std::move(text);
    });
}

}  // namespace kelmar
