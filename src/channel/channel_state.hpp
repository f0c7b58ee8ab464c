// The live state of one camera channel as the page, the remote-control clients and the
// other subsystems see it. A plain value: the channel keeps one behind its state lock and
// hands out deep copies (snapshots), which readers may keep, serialise or drop freely.
#pragma once

#include "core/strict_json.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// Connection status; the numbers are part of the contract.
enum class ChannelStatus : std::uint8_t {
    offline = 0,
    connecting = 1,
    online = 2,
    failed = 3,
};

std::string_view channel_status_name(ChannelStatus status);

// The camera's memory card: inserted or not, recording time left.
struct CardState {
    bool present = false;
    std::uint32_t seconds_left = 0;
    bool operator==(const CardState&) const = default;
};

// Link diagnostics of one channel.
struct ChannelDiagnostics {
    // Display texts of the latest values read, by topic (inquiry name on VISCA channels).
    std::map<std::string, std::string> feedback;
    // Names of the inquiries the camera does not answer, in the order found.
    std::vector<std::string> unsupported;
    std::uint64_t replies_received = 0;
    std::uint64_t requests_failed = 0;
    // Taken from the VISCA link at every snapshot.
    std::uint64_t stale_replies = 0;
    double round_trip_ms = 0.0;
    // Wall-clock milliseconds since 1970-01-01 UTC.
    std::optional<std::uint64_t> last_reply_at;
    std::string last_reply_hex;
    bool operator==(const ChannelDiagnostics&) const = default;
};

// The 51 fields, in the order of their JSON keys. Member defaults are the values a
// channel starts with.
struct ChannelState {
    ChannelStatus status = ChannelStatus::offline;
    std::string status_detail;
    std::optional<std::string> last_error;
    bool exposure_auto = true;
    std::int32_t shutter_code = 30;
    std::int32_t exposure_time = 5;
    std::int32_t iris = 13;
    std::int32_t iso = 100;
    std::int32_t gain_raw = 0;
    bool backlight = false;
    std::int32_t exposure_compensation = 9;
    std::int32_t flicker = 1;
    std::int32_t wb_mode = 0;
    std::int32_t color_temperature = 5600;
    std::int32_t red_gain = 128;
    std::int32_t blue_gain = 128;
    std::int32_t rb_red = 18;
    std::int32_t rb_blue = 18;
    bool focus_auto = true;
    std::int32_t focus_position = 50;
    std::int32_t brightness = 50;
    std::int32_t contrast = 50;
    std::int32_t saturation = 50;
    std::int32_t sharpness = 50;
    std::int32_t hue = 50;
    std::int32_t image_style = 0;
    double pan_degrees = 0.0;
    double tilt_degrees = 0.0;
    double zoom_ratio = 1.0;
    std::string wb_channel;
    std::string gain_label;
    std::string shutter_label;
    bool aw_legacy = false;
    std::string focus_label;
    bool is_recording = false;
    std::uint32_t record_seconds = 0;
    std::optional<CardState> card;
    std::int32_t orientation = 0;
    bool ai_tracking = false;
    std::int32_t track_mode = 0;
    std::int32_t track_speed = 2;
    bool track_pan_auto = true;
    std::int32_t track_pan_speed = 5;
    bool track_pitch_auto = true;
    std::int32_t track_pitch_speed = 5;
    std::int32_t auto_zoom = 0;
    bool only_me = false;
    bool converging_shutter = false;
    std::optional<bool> supports_direct_shutter;
    std::optional<std::int32_t> last_preset;
    ChannelDiagnostics diagnostics;
    bool operator==(const ChannelState&) const = default;
};

// The writers of the record and of its parts. "status" is written by its name and "card"
// as {present, secondsLeft} (null when unknown) wherever a record carries them, the
// remote-control channel message included.
template <>
struct JsonWrite<ChannelStatus> {
    static nlohmann::ordered_json write(ChannelStatus status, JsonForm form);
};
template <>
struct JsonWrite<CardState> {
    static nlohmann::ordered_json write(const CardState& card, JsonForm form);
};
template <>
struct JsonWrite<ChannelDiagnostics> {
    static nlohmann::ordered_json write(const ChannelDiagnostics& diagnostics, JsonForm form);
};
template <>
struct JsonWrite<ChannelState> {
    static nlohmann::ordered_json write(const ChannelState& state, JsonForm form);
};

// The JSON object of the state: exactly the 51 keys in record order; `card` as
// {present, secondsLeft} or null, `diagnostics` as its 8-key object. dump() of the
// result is the compact page form.
nlohmann::ordered_json channel_state_to_json(const ChannelState& state);

// The "channel-state" event payload {index, state}, compact JSON text.
std::string channel_state_payload(std::size_t index, const ChannelState& state);

}  // namespace kelmar
