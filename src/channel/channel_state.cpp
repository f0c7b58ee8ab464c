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

using ojson = nlohmann::ordered_json;
using S = ChannelState;

const JsonRecord<CardState>& card_record()
{
    static const JsonRecord<CardState> r = JsonRecord<CardState>("CardState")
                                               .written("present", &CardState::present)
                                               .written("secondsLeft", &CardState::seconds_left);
    return r;
}

const JsonRecord<ChannelDiagnostics>& diagnostics_record()
{
    using D = ChannelDiagnostics;
    static const JsonRecord<D> r = JsonRecord<D>("ChannelDiagnostics")
                                       .written("feedback", &D::feedback)
                                       .written("unsupported", &D::unsupported)
                                       .written("repliesReceived", &D::replies_received)
                                       .written("requestsFailed", &D::requests_failed)
                                       .written("staleReplies", &D::stale_replies)
                                       .written("roundTripMs", &D::round_trip_ms)
                                       .written("lastReplyAt", &D::last_reply_at)
                                       .written("lastReplyHex", &D::last_reply_hex);
    return r;
}

// Exposure, white balance, focus, picture and position: keys 4 to 29.
void add_picture_keys(JsonRecord<S>& r)
{
    r.written("exposureAuto", &S::exposure_auto)
        .written("shutterCode", &S::shutter_code)
        .written("exposureTime", &S::exposure_time)
        .written("iris", &S::iris)
        .written("iso", &S::iso)
        .written("gainRaw", &S::gain_raw)
        .written("backlight", &S::backlight)
        .written("exposureCompensation", &S::exposure_compensation)
        .written("flicker", &S::flicker)
        .written("wbMode", &S::wb_mode)
        .written("colorTemperature", &S::color_temperature)
        .written("redGain", &S::red_gain)
        .written("blueGain", &S::blue_gain)
        .written("rbRed", &S::rb_red)
        .written("rbBlue", &S::rb_blue)
        .written("focusAuto", &S::focus_auto)
        .written("focusPosition", &S::focus_position)
        .written("brightness", &S::brightness)
        .written("contrast", &S::contrast)
        .written("saturation", &S::saturation)
        .written("sharpness", &S::sharpness)
        .written("hue", &S::hue)
        .written("imageStyle", &S::image_style)
        // A non-finite number has no JSON form: it is written as null.
        .written("panDegrees", &S::pan_degrees)
        .written("tiltDegrees", &S::tilt_degrees)
        .written("zoomRatio", &S::zoom_ratio);
}

// Labels, recording, tracking, stepper and diagnostics: keys 30 to 51.
void add_live_keys(JsonRecord<S>& r)
{
    r.written("wbChannel", &S::wb_channel)
        .written("gainLabel", &S::gain_label)
        .written("shutterLabel", &S::shutter_label)
        .written("awLegacy", &S::aw_legacy)
        .written("focusLabel", &S::focus_label)
        .written("isRecording", &S::is_recording)
        .written("recordSeconds", &S::record_seconds)
        .written("card", &S::card)
        .written("orientation", &S::orientation)
        .written("aiTracking", &S::ai_tracking)
        .written("trackMode", &S::track_mode)
        .written("trackSpeed", &S::track_speed)
        .written("trackPanAuto", &S::track_pan_auto)
        .written("trackPanSpeed", &S::track_pan_speed)
        .written("trackPitchAuto", &S::track_pitch_auto)
        .written("trackPitchSpeed", &S::track_pitch_speed)
        .written("autoZoom", &S::auto_zoom)
        .written("onlyMe", &S::only_me)
        .written("convergingShutter", &S::converging_shutter)
        .written("supportsDirectShutter", &S::supports_direct_shutter)
        .written("lastPreset", &S::last_preset)
        .written("diagnostics", &S::diagnostics);
}

const JsonRecord<S>& state_record()
{
    static const JsonRecord<S> r = [] {
        JsonRecord<S> t("ChannelState");
        t.written("status", &S::status).written("statusDetail", &S::status_detail).written("lastError", &S::last_error);
        add_picture_keys(t);
        add_live_keys(t);
        return t;
    }();
    return r;
}

}  // namespace

ojson JsonWrite<ChannelStatus>::write(ChannelStatus status, JsonForm) { return channel_status_name(status); }
ojson JsonWrite<CardState>::write(const CardState& card, JsonForm f) { return card_record().write(card, f); }
ojson JsonWrite<ChannelDiagnostics>::write(const ChannelDiagnostics& d, JsonForm f)
{
    return diagnostics_record().write(d, f);
}
ojson JsonWrite<ChannelState>::write(const ChannelState& s, JsonForm f) { return state_record().write(s, f); }

ojson channel_state_to_json(const ChannelState& state) { return write_json_value(state); }

std::string channel_state_payload(std::size_t index, const ChannelState& state)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["index"] = index;
    j["state"] = channel_state_to_json(state);
    // Texts that came from a camera may hold invalid UTF-8; the event must still go out.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelmar
