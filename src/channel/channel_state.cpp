#include "channel/channel_state.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

std::string_view channel_status_name(ChannelStatus status)
{
    switch (status) {
    case ChannelStatus::offline: return "offline";
    case ChannelStatus::connecting: return "connecting";
    case ChannelStatus::online: return "online";
    case ChannelStatus::failed: return "failed";
    }
    return "offline";
}

namespace {

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v)
{
    if (!v) return nullptr;
    return nlohmann::ordered_json(*v);
}

nlohmann::ordered_json diagnostics_to_json(const ChannelDiagnostics& d)
{
    nlohmann::ordered_json feedback = nlohmann::ordered_json::object();
    for (const auto& [topic, text] : d.feedback) feedback[topic] = text;
    nlohmann::ordered_json unsupported = nlohmann::ordered_json::array();
    for (const auto& name : d.unsupported) unsupported.push_back(name);

    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["feedback"] = std::move(feedback);
    j["unsupported"] = std::move(unsupported);
    j["repliesReceived"] = d.replies_received;
    j["requestsFailed"] = d.requests_failed;
    j["staleReplies"] = d.stale_replies;
    j["roundTripMs"] = d.round_trip_ms;
    j["lastReplyAt"] = optional_json(d.last_reply_at);
    j["lastReplyHex"] = d.last_reply_hex;
    return j;
}

}  // namespace

void serialize_channel_status(nlohmann::ordered_json& object, ChannelStatus status)
{
    object["status"] = channel_status_name(status);
}

void serialize_card_info(nlohmann::ordered_json& object, const std::optional<CardState>& card)
{
    if (!card) {
        object["card"] = nullptr;
        return;
    }
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["present"] = card->present;
    c["secondsLeft"] = card->seconds_left;
    object["card"] = std::move(c);
}

nlohmann::ordered_json channel_state_to_json(const ChannelState& s)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    serialize_channel_status(j, s.status);
    j["statusDetail"] = s.status_detail;
    j["lastError"] = optional_json(s.last_error);
    j["exposureAuto"] = s.exposure_auto;
    j["shutterCode"] = s.shutter_code;
    j["exposureTime"] = s.exposure_time;
    j["iris"] = s.iris;
    j["iso"] = s.iso;
    j["gainRaw"] = s.gain_raw;
    j["backlight"] = s.backlight;
    j["exposureCompensation"] = s.exposure_compensation;
    j["flicker"] = s.flicker;
    j["wbMode"] = s.wb_mode;
    j["colorTemperature"] = s.color_temperature;
    j["redGain"] = s.red_gain;
    j["blueGain"] = s.blue_gain;
    j["rbRed"] = s.rb_red;
    j["rbBlue"] = s.rb_blue;
    j["focusAuto"] = s.focus_auto;
    j["focusPosition"] = s.focus_position;
    j["brightness"] = s.brightness;
    j["contrast"] = s.contrast;
    j["saturation"] = s.saturation;
    j["sharpness"] = s.sharpness;
    j["hue"] = s.hue;
    j["imageStyle"] = s.image_style;
    // A non-finite number has no JSON form; nlohmann writes it as null.
    j["panDegrees"] = s.pan_degrees;
    j["tiltDegrees"] = s.tilt_degrees;
    j["zoomRatio"] = s.zoom_ratio;
    j["wbChannel"] = s.wb_channel;
    j["gainLabel"] = s.gain_label;
    j["shutterLabel"] = s.shutter_label;
    j["awLegacy"] = s.aw_legacy;
    j["focusLabel"] = s.focus_label;
    j["isRecording"] = s.is_recording;
    j["recordSeconds"] = s.record_seconds;
    serialize_card_info(j, s.card);
    j["orientation"] = s.orientation;
    j["aiTracking"] = s.ai_tracking;
    j["trackMode"] = s.track_mode;
    j["trackSpeed"] = s.track_speed;
    j["trackPanAuto"] = s.track_pan_auto;
    j["trackPanSpeed"] = s.track_pan_speed;
    j["trackPitchAuto"] = s.track_pitch_auto;
    j["trackPitchSpeed"] = s.track_pitch_speed;
    j["autoZoom"] = s.auto_zoom;
    j["onlyMe"] = s.only_me;
    j["convergingShutter"] = s.converging_shutter;
    j["supportsDirectShutter"] = optional_json(s.supports_direct_shutter);
    j["lastPreset"] = optional_json(s.last_preset);
    j["diagnostics"] = diagnostics_to_json(s.diagnostics);
    return j;
}

std::string channel_state_payload(std::size_t index, const ChannelState& state)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["index"] = index;
    j["state"] = channel_state_to_json(state);
    // Texts that came from a camera may hold invalid UTF-8; the event must still go out.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelmar
