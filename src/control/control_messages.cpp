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

// The stored camera state as the desk message sums it up.
struct DeskCameraState {
    std::size_t cameras = 0;
    std::string taken_at;
};

// The desk message; its keys go out in ascending order.
struct DeskMessage {
    std::optional<DeskCameraState> camera_state;
    std::int64_t configured = 0;
    bool locked = false;
    std::vector<bool> ndi_armed;
    bool ndi_recording = false;
    std::int64_t online = 0;
    std::size_t selected = 1;
    std::string view_mode;
};

ojson constant_text(std::string_view text)
{
    return text;
}

}  // namespace

template <>
struct JsonWrite<DeskCameraState> {
    static ojson write(const DeskCameraState& c, JsonForm f)
    {
        static const JsonRecord<DeskCameraState> r = JsonRecord<DeskCameraState>("DeskCameraState")
                                                         .written("cameras", &DeskCameraState::cameras)
                                                         .written("takenAt", &DeskCameraState::taken_at);
        return r.write(c, f);
    }
};

template <>
struct JsonWrite<DeskMessage> {
    static ojson write(const DeskMessage& m, JsonForm f)
    {
        using D = DeskMessage;
        static const JsonRecord<D> r = JsonRecord<D>("DeskMessage")
                                           .written("cameraState", &D::camera_state)
                                           .written("configured", &D::configured)
                                           .written("locked", &D::locked)
                                           .written("ndiArmed", &D::ndi_armed)
                                           .written("ndiRecording", &D::ndi_recording)
                                           .written("online", &D::online)
                                           .written("selected", &D::selected)
                                           .written_with("type", [](const D&, JsonForm) { return constant_text("desk"); })
                                           .written("viewMode", &D::view_mode);
        return r.write(m, f);
    }
};

ojson JsonWrite<ChannelMessage>::write(const ChannelMessage& m, JsonForm f)
{
    using M = ChannelMessage;
    static const JsonRecord<M> r = JsonRecord<M>("ChannelMessage")
                                       .written_with("type", [](const M&, JsonForm) { return constant_text("channel"); })
                                       .written("id", &M::id)
                                       .written("name", &M::name)
                                       .written("enabled", &M::enabled)
                                       .written("status", &M::status)
                                       .written("statusDetail", &M::status_detail)
                                       .written("tally", &M::tally)
                                       .written("recording", &M::recording)
                                       .written("recordSeconds", &M::record_seconds)
                                       .written("card", &M::card)
                                       .written("armed", &M::armed)
                                       .written("exposureAuto", &M::exposure_auto)
                                       .written("iso", &M::iso)
                                       .written("gainLabel", &M::gain_label)
                                       .written("shutter", &M::shutter)
                                       .written("shutterCode", &M::shutter_code)
                                       .written("wb", &M::wb)
                                       .written("wbMode", &M::wb_mode)
                                       .written("colorTemperature", &M::color_temperature)
                                       .written("redTrim", &M::red_trim)
                                       .written("blueTrim", &M::blue_trim)
                                       .written("focusAuto", &M::focus_auto)
                                       .written("focusPosition", &M::focus_position)
                                       .written("focusLabel", &M::focus_label)
                                       .written("zoom", &M::zoom)
                                       .written("aiTracking", &M::ai_tracking)
                                       .written("presetStored", &M::preset_stored)
                                       .written("presetTracking", &M::preset_tracking);
    return r.write(m, f);
}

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

    DeskMessage m;
    if (desk.camera_state) m.camera_state = DeskCameraState{desk.camera_state->cameras.size(), desk.camera_state->taken_at};
    m.configured = configured_count;
    m.locked = scope.desk.panel_locked ? scope.desk.panel_locked->load() : false;
    m.ndi_armed = scope.ndi_armed ? scope.ndi_armed(desk) : std::vector<bool>{};
    m.ndi_recording = scope.recording_active ? scope.recording_active() : false;
    m.online = online;
    m.selected = (scope.desk.selected ? scope.desk.selected->load() : 0) + 1;
    m.view_mode = desk.view_mode;
    co_return write_json_value(m);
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

std::string channel_message_to_json(const ChannelMessage& m) { return control_json_text(write_json_value(m)); }

}  // namespace kelmar
