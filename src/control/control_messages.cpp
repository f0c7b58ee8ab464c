#include "control/control_messages.hpp"

#include "desk/protocol_kinds.hpp"
#include "operations/desk_ops.hpp"

#include <cmath>

namespace kelmar {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kKatoShutters[] = {"1",    "1/2",  "1/3",  "1/5",   "1/8",   "1/10",
                                              "1/15", "1/20", "1/25", "1/50", "1/100", "1/200"};
// Codes 9 .. 34 of every other kind.
constexpr std::int32_t kFirstShutterCode = 9;
constexpr std::string_view kShutters[] = {
    "1/8000", "1/6400", "1/5000", "1/4000", "1/3200", "1/2500", "1/2000", "1/1600", "1/1250",
    "1/1000", "1/800",  "1/640",  "1/500",  "1/400",  "1/320",  "1/240",  "1/200",  "1/160",
    "1/120",  "1/100",  "1/80",   "1/60",   "1/50",   "1/40",   "1/30",   "1/25"};
constexpr std::string_view kAwWhiteBalance[] = {"ATW", "AWB A", "AWB B", "?", "3200K", "5600K", "?", "?", "?", "VAR"};
constexpr std::string_view kWhiteBalance[] = {"ATW", "DAY", "FLUO", "1-PUSH", "TUNG", "MAN", "CLOUD"};
// The white-balance mode that every kind shows as fine red/blue control.
constexpr std::int32_t kRedBlueMode = 16;

template <std::size_t N>
std::optional<std::string> table_entry(const std::string_view (&table)[N], std::int64_t i)
{
    if (i < 0 || i >= static_cast<std::int64_t>(N)) return std::nullopt;
    return std::string(table[i]);
}

bool configured(const ChannelConfig& c) { return c.is_enabled && !is_blank(c.host); }

}  // namespace

std::string control_shutter_label(ProtocolKind kind, const std::string& shutter_label, std::int32_t code)
{
    if (!shutter_label.empty()) return shutter_label;
    auto found = protocol_kind_row(kind).shutter.slow_table
                     ? table_entry(kKatoShutters, code)
                     : table_entry(kShutters, std::int64_t(code) - kFirstShutterCode);
    return found.value_or("\u2014");
}

std::string control_wb_label(ProtocolKind kind, const std::string& wb_channel, std::int32_t mode)
{
    if (!wb_channel.empty()) return wb_channel;
    if (mode == kRedBlueMode) return "R/B";
    auto found = protocol_kind_row(kind).connection == CameraConnection::aw ? table_entry(kAwWhiteBalance, mode)
                                                                             : table_entry(kWhiteBalance, mode);
    return found.value_or("?");
}

std::int32_t control_trim_offset(ProtocolKind kind)
{
    return -protocol_kind_row(kind).rb_gain.start;
}

std::string control_json_text(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

Async<ojson> build_desk_message(const ControlScope& scope)
{
    const Desk desk = co_await scope.desk.desk.desk().copy();
    std::int64_t online = 0;
    for (const auto& ch : scope.desk.channels)
        if (channel_is_online(*ch)) ++online;
    std::int64_t configured_count = 0;
    for (const auto& c : desk.channels)
        if (configured(c)) ++configured_count;

    ojson m = ojson::object();
    if (desk.camera_state) {
        ojson cs = ojson::object();
        cs["cameras"] = desk.camera_state->cameras.size();
        cs["takenAt"] = desk.camera_state->taken_at;
        m["cameraState"] = std::move(cs);
    } else {
        m["cameraState"] = nullptr;
    }
    m["configured"] = configured_count;
    m["locked"] = scope.desk.panel_locked ? scope.desk.panel_locked->load() : false;
    m["ndiArmed"] = scope.ndi_armed ? scope.ndi_armed(desk) : std::vector<bool>{};
    m["ndiRecording"] = scope.recording_active ? scope.recording_active() : false;
    m["online"] = online;
    m["selected"] = (scope.desk.selected ? scope.desk.selected->load() : 0) + 1;
    m["type"] = "desk";
    m["viewMode"] = desk.view_mode;
    co_return m;
}

ChannelMessage channel_message_from(std::size_t index, const ChannelConfig& config, const ChannelState& state,
                                    std::optional<std::string> tally)
{
    ChannelMessage m;
    m.id = index + 1;
    m.name = config.name;
    m.enabled = configured(config);
    m.status = state.status;
    m.status_detail = state.status_detail;
    m.tally = std::move(tally);
    m.recording = state.is_recording;
    m.record_seconds = state.record_seconds;
    m.card = state.card;
    m.armed = config.record_armed;
    m.exposure_auto = state.exposure_auto;
    m.iso = state.iso;
    m.gain_label = state.gain_label;
    m.shutter = control_shutter_label(config.protocol_kind, state.shutter_label, state.shutter_code);
    m.shutter_code = state.shutter_code;
    m.wb = control_wb_label(config.protocol_kind, state.wb_channel, state.wb_mode);
    m.wb_mode = state.wb_mode;
    m.color_temperature = state.color_temperature;
    const auto offset = control_trim_offset(config.protocol_kind);
    m.red_trim = state.rb_red + offset;
    m.blue_trim = state.rb_blue + offset;
    m.focus_auto = state.focus_auto;
    m.focus_position = state.focus_position;
    m.focus_label = state.focus_label;
    if (std::isfinite(state.zoom_ratio)) m.zoom = std::round(state.zoom_ratio * 10.0) / 10.0;
    m.ai_tracking = state.ai_tracking;
    m.preset_stored.assign(config.preset_stored.begin(), config.preset_stored.end());
    for (const auto& [preset, on] : config.preset_tracking)
        if (on) m.preset_tracking.push_back(preset);
    return m;
}

Async<ChannelMessage> build_channel_message(const ControlScope& scope, std::size_t index)
{
    const ChannelState state = snapshot_channel_state(*scope.desk.channels[index]);
    ChannelConfig config;
    {
        auto desk = co_await scope.desk.desk.desk().lock();
        if (index < desk->channels.size()) config = desk->channels[index];
    }
    std::optional<std::string> tally;
    if (scope.channel_tally) tally = scope.channel_tally(config.tally_key);
    co_return channel_message_from(index, config, state, std::move(tally));
}

std::string channel_message_to_json(const ChannelMessage& m)
{
    ojson j = ojson::object();
    j["type"] = "channel";
    j["id"] = m.id;
    j["name"] = m.name;
    j["enabled"] = m.enabled;
    serialize_channel_status(j, m.status);
    j["statusDetail"] = m.status_detail;
    j["tally"] = m.tally ? ojson(*m.tally) : ojson(nullptr);
    j["recording"] = m.recording;
    j["recordSeconds"] = m.record_seconds;
    serialize_card_info(j, m.card);
    j["armed"] = m.armed;
    j["exposureAuto"] = m.exposure_auto;
    j["iso"] = m.iso;
    j["gainLabel"] = m.gain_label;
    j["shutter"] = m.shutter;
    j["shutterCode"] = m.shutter_code;
    j["wb"] = m.wb;
    j["wbMode"] = m.wb_mode;
    j["colorTemperature"] = m.color_temperature;
    j["redTrim"] = m.red_trim;
    j["blueTrim"] = m.blue_trim;
    j["focusAuto"] = m.focus_auto;
    j["focusPosition"] = m.focus_position;
    j["focusLabel"] = m.focus_label;
    j["zoom"] = m.zoom ? ojson(*m.zoom) : ojson(nullptr);
    j["aiTracking"] = m.ai_tracking;
    j["presetStored"] = m.preset_stored;
    j["presetTracking"] = m.preset_tracking;
    return control_json_text(j);
}

}  // namespace kelmar
