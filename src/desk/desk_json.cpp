#include "desk/desk_json.hpp"

namespace kelmar {

namespace {

using ojson = nlohmann::ordered_json;

// Reading tables: every accepted name, in the order the "unknown variant" message lists
// them. Writing uses the *_NAMES arrays, indexed by the enumeration's number.
const JsonEnumName<ProtocolKind> kProtocolKindRead[] = {
    {"obsbotTail2", ProtocolKind::obsbotTail2},     {"canonCinemaEOS", ProtocolKind::genericVisca},
    {"genericVisca", ProtocolKind::genericVisca},   {"panasonicAW", ProtocolKind::panasonicAW},
    {"katoVision", ProtocolKind::katoVision},       {"onvif", ProtocolKind::onvif},
    {"obsbotTailAir", ProtocolKind::obsbotTailAir}, {"panasonicHcRop", ProtocolKind::panasonicHcRop},
};
constexpr std::string_view kProtocolKindNames[] = {"obsbotTail2", "genericVisca",  "panasonicAW",   "katoVision",
                                                   "onvif",       "obsbotTailAir", "panasonicHcRop"};

const JsonEnumName<ViscaTransport> kViscaTransportRead[] = {
    {"encapsulatedUDP", ViscaTransport::encapsulatedUDP},
    {"rawTCP", ViscaTransport::rawTCP},
    {"rawUDP", ViscaTransport::rawUDP},
};
constexpr std::string_view kViscaTransportNames[] = {"encapsulatedUDP", "rawTCP", "rawUDP"};

const JsonEnumName<TallyKind> kTallyKindRead[] = {
    {"none", TallyKind::none}, {"tarvo", TallyKind::tarvo}, {"vMix", TallyKind::vMix},
    {"obs", TallyKind::obs},   {"atem", TallyKind::atem},
};
constexpr std::string_view kTallyKindNames[] = {"none", "tarvo", "vMix", "obs", "atem"};

const JsonEnumName<MidiBindingKind> kMidiBindingKindRead[] = {
    {"note", MidiBindingKind::note},
    {"controlChange", MidiBindingKind::controlChange},
};
constexpr std::string_view kMidiBindingKindNames[] = {"note", "controlChange"};

template <class E, std::size_t N>
Result<E> enum_from_name(std::string_view name, const JsonEnumName<E> (&table)[N], std::string_view enum_name)
{
    return read_json_value(JsonValue::make_string(std::string(name)),
                           [&](const JsonValue& v) { return read_json_enum(v, table, enum_name); });
}

template <std::size_t N>
std::string_view name_at(const std::string_view (&names)[N], std::size_t i)
{
    return i < N ? names[i] : std::string_view("");
}

// ---- record tables: the keys of each record, for reading and writing ----

const JsonRecord<Speeds>& speeds_record()
{
    static const JsonRecord<Speeds> r = JsonRecord<Speeds>("Speeds")
                                            .optional("pan", &Speeds::pan)
                                            .optional("tilt", &Speeds::tilt)
                                            .optional("zoom", &Speeds::zoom);
    return r;
}

const JsonRecord<TallyConfig>& tally_record()
{
    static const JsonRecord<TallyConfig> r = JsonRecord<TallyConfig>("TallyConfig")
                                                 .optional("kind", &TallyConfig::kind)
                                                 .optional("host", &TallyConfig::host)
                                                 .optional("port", &TallyConfig::port)
                                                 .optional("password", &TallyConfig::password).secret();
    return r;
}

const JsonRecord<MidiBinding>& midi_binding_record()
{
    static const JsonRecord<MidiBinding> r = JsonRecord<MidiBinding>("MidiBinding")
                                                 .required("kind", &MidiBinding::kind)
                                                 .required("channel", &MidiBinding::channel)
                                                 .required("number", &MidiBinding::number);
    return r;
}

const JsonRecord<MidiControlMap>& midi_map_record()
{
    static const JsonRecord<MidiControlMap> r =
        JsonRecord<MidiControlMap>("MidiControlMap").optional("bindings", &MidiControlMap::bindings);
    return r;
}

const JsonRecord<ControlConfig>& control_record()
{
    static const JsonRecord<ControlConfig> r = JsonRecord<ControlConfig>("ControlConfig")
                                                   .optional("enabled", &ControlConfig::enabled)
                                                   .optional("port", &ControlConfig::port)
                                                   .optional("network", &ControlConfig::network);
    return r;
}

const JsonRecord<PresetExposure>& preset_exposure_record()
{
    static const JsonRecord<PresetExposure> r = JsonRecord<PresetExposure>("PresetExposure")
                                                    .required("exposureAuto", &PresetExposure::exposure_auto)
                                                    .required("shutterCode", &PresetExposure::shutter_code)
                                                    .required("iso", &PresetExposure::iso)
                                                    .required("exposureCompensation", &PresetExposure::exposure_compensation)
                                                    .required("backlight", &PresetExposure::backlight)
                                                    .required("flicker", &PresetExposure::flicker);
    return r;
}

const JsonRecord<PresetAdvancedTracking>& preset_tracking_record()
{
    static const JsonRecord<PresetAdvancedTracking> r =
        JsonRecord<PresetAdvancedTracking>("PresetAdvancedTracking")
            .required("onlyMe", &PresetAdvancedTracking::only_me)
            .required("trackMode", &PresetAdvancedTracking::track_mode)
            .required("trackSpeed", &PresetAdvancedTracking::track_speed)
            .required("autoZoom", &PresetAdvancedTracking::auto_zoom);
    return r;
}

const JsonRecord<CameraSettings>& camera_settings_record()
{
    using S = CameraSettings;
    static const JsonRecord<S> r = JsonRecord<S>("CameraSettings")
                                       .required("exposureAuto", &S::exposure_auto)
                                       .required("shutterCode", &S::shutter_code)
                                       .required("iso", &S::iso)
                                       .required("exposureCompensation", &S::exposure_compensation)
                                       .required("backlight", &S::backlight)
                                       .required("flicker", &S::flicker)
                                       .required("wbMode", &S::wb_mode)
                                       .required("colorTemperature", &S::color_temperature)
                                       .required("redGain", &S::red_gain)
                                       .required("blueGain", &S::blue_gain)
                                       .optional("rbRed", &S::rb_red)
                                       .optional("rbBlue", &S::rb_blue)
                                       .required("focusAuto", &S::focus_auto)
                                       .required("focusPosition", &S::focus_position)
                                       .required("imageStyle", &S::image_style)
                                       .required("brightness", &S::brightness)
                                       .required("contrast", &S::contrast)
                                       .required("saturation", &S::saturation)
                                       .required("sharpness", &S::sharpness)
                                       .required("hue", &S::hue);
    return r;
}

const JsonRecord<StoredCamera>& stored_camera_record()
{
    static const JsonRecord<StoredCamera> r = JsonRecord<StoredCamera>("StoredCamera")
                                                  .required("id", &StoredCamera::id)
                                                  .required("name", &StoredCamera::name)
                                                  .required("settings", &StoredCamera::settings);
    return r;
}

const JsonRecord<CameraState>& camera_state_record()
{
    static const JsonRecord<CameraState> r = JsonRecord<CameraState>("CameraState")
                                                 .required("takenAt", &CameraState::taken_at)
                                                 .required("cameras", &CameraState::cameras);
    return r;
}

// Field order is the record's key order (channel_config_field_of counts on it).
const JsonRecord<ChannelConfig>& channel_record()
{
    using C = ChannelConfig;
    static const JsonRecord<C> r = JsonRecord<C>("ChannelConfig")
                                       .optional("id", &C::id)
                                       .optional("name", &C::name)
                                       .optional("host", &C::host)
                                       .optional("port", &C::port)
                                       .optional("isEnabled", &C::is_enabled)
                                       .optional("recordArmed", &C::record_armed)
                                       .optional("protocolKind", &C::protocol_kind)
                                       .optional("viscaTransport", &C::visca_transport)
                                       .optional("username", &C::username)
                                       .optional("password", &C::password).secret()
                                       .optional("ndiSource", &C::ndi_source)
                                       .optional("tallyKey", &C::tally_key)
                                       .optional("midiBinding", &C::midi_binding)
                                       .optional("presetTracking", &C::preset_tracking)
                                       .optional("presetFocus", &C::preset_focus)
                                       .optional("presetAdvancedTracking", &C::preset_advanced_tracking)
                                       .optional("presetStored", &C::preset_stored)
                                       .optional("presetExposure", &C::preset_exposure)
                                       .optional("expRecallEnabled", &C::exp_recall_enabled);
    return r;
}

const JsonRecord<Desk>& desk_record()
{
    static const JsonRecord<Desk> r = JsonRecord<Desk>("Desk")
                                          .optional("channels", &Desk::channels)
                                          .optional("viewMode", &Desk::view_mode)
                                          .optional("speeds", &Desk::speeds)
                                          .optional("tally", &Desk::tally)
                                          .optional("midiMap", &Desk::midi_map)
                                          .optional("control", &Desk::control)
                                          .optional("cameraState", &Desk::camera_state).omit_if_absent()
                                          .optional("presetTrackingDelay", &Desk::preset_tracking_delay);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

Result<ProtocolKind> protocol_kind_from_name(std::string_view n) { return enum_from_name(n, kProtocolKindRead, "ProtocolKind"); }
Result<ViscaTransport> visca_transport_from_name(std::string_view n) { return enum_from_name(n, kViscaTransportRead, "ViscaTransport"); }
Result<TallyKind> tally_kind_from_name(std::string_view n) { return enum_from_name(n, kTallyKindRead, "TallyKind"); }
Result<MidiBindingKind> midi_binding_kind_from_name(std::string_view n)
{
    return enum_from_name(n, kMidiBindingKindRead, "MidiBindingKind");
}

std::string_view protocol_kind_name(ProtocolKind k) { return name_at(kProtocolKindNames, static_cast<std::size_t>(k)); }
std::string_view visca_transport_name(ViscaTransport t) { return name_at(kViscaTransportNames, static_cast<std::size_t>(t)); }
std::string_view tally_kind_name(TallyKind k) { return name_at(kTallyKindNames, static_cast<std::size_t>(k)); }
std::string_view midi_binding_kind_name(MidiBindingKind k) { return name_at(kMidiBindingKindNames, static_cast<std::size_t>(k)); }

// ---------------------------------------------------------------------------
// Readers

ProtocolKind JsonRead<ProtocolKind>::read(const JsonValue& v) { return read_json_enum(v, kProtocolKindRead, "ProtocolKind"); }
ViscaTransport JsonRead<ViscaTransport>::read(const JsonValue& v) { return read_json_enum(v, kViscaTransportRead, "ViscaTransport"); }
TallyKind JsonRead<TallyKind>::read(const JsonValue& v) { return read_json_enum(v, kTallyKindRead, "TallyKind"); }
MidiBindingKind JsonRead<MidiBindingKind>::read(const JsonValue& v)
{
    return read_json_enum(v, kMidiBindingKindRead, "MidiBindingKind");
}
Speeds JsonRead<Speeds>::read(const JsonValue& v) { return speeds_record().read(v); }
TallyConfig JsonRead<TallyConfig>::read(const JsonValue& v) { return tally_record().read(v); }
// Both MIDI records are also read in their array forms, [kind, channel, number] and
// [bindings], which older desks and shows hold.
MidiBinding JsonRead<MidiBinding>::read(const JsonValue& v)
{
    if (!v.is_array()) return midi_binding_record().read(v);
    const auto& e = v.elements();
    constexpr std::string_view expected = "struct MidiBinding with 3 elements";
    if (e.size() < 3) throw_invalid_length(e.size(), expected, v.end());
    if (e.size() > 3) throw_invalid_length(e.size(), "fewer elements in array", v.end());
    return MidiBinding{JsonRead<MidiBindingKind>::read(e[0]), JsonRead<std::uint8_t>::read(e[1]),
                       JsonRead<std::uint8_t>::read(e[2])};
}
MidiControlMap JsonRead<MidiControlMap>::read(const JsonValue& v)
{
    if (!v.is_array()) return midi_map_record().read(v);
    const auto& e = v.elements();
    if (e.size() > 1) throw_invalid_length(e.size(), "fewer elements in array", v.end());
    MidiControlMap m;
    if (!e.empty()) m.bindings = JsonRead<decltype(m.bindings)>::read(e[0]);
    return m;
}
ControlConfig JsonRead<ControlConfig>::read(const JsonValue& v) { return control_record().read(v); }
PresetExposure JsonRead<PresetExposure>::read(const JsonValue& v) { return preset_exposure_record().read(v); }
PresetAdvancedTracking JsonRead<PresetAdvancedTracking>::read(const JsonValue& v) { return preset_tracking_record().read(v); }
CameraSettings JsonRead<CameraSettings>::read(const JsonValue& v) { return camera_settings_record().read(v); }
StoredCamera JsonRead<StoredCamera>::read(const JsonValue& v) { return stored_camera_record().read(v); }
CameraState JsonRead<CameraState>::read(const JsonValue& v) { return camera_state_record().read(v); }
ChannelConfig JsonRead<ChannelConfig>::read(const JsonValue& v) { return channel_record().read(v); }
Desk JsonRead<Desk>::read(const JsonValue& v) { return desk_record().read(v, default_desk()); }

Result<Desk> parse_desk(std::string_view text)
{
    return read_json_text(text, [](const JsonValue& v) { return JsonRead<Desk>::read(v); });
}

Result<ChannelConfig> read_channel_config(const JsonValue& v) { return read_json_value_as<ChannelConfig>(v); }
std::size_t channel_config_field_of(std::string_view key) { return channel_record().field_of(key); }
Result<std::optional<CameraState>> read_camera_state(const JsonValue& v)
{
    return read_json_value_as<std::optional<CameraState>>(v);
}
Result<Speeds> read_desk_speeds(const JsonValue& v) { return read_json_value_as<Speeds>(v); }
Result<TallyConfig> read_desk_tally(const JsonValue& v) { return read_json_value_as<TallyConfig>(v); }
Result<MidiControlMap> read_desk_midi_map(const JsonValue& v) { return read_json_value_as<MidiControlMap>(v); }
Result<ControlConfig> read_desk_control(const JsonValue& v) { return read_json_value_as<ControlConfig>(v); }
Result<MidiBinding> read_midi_binding(const JsonValue& v) { return read_json_value_as<MidiBinding>(v); }

// ---------------------------------------------------------------------------
// Writers

ojson JsonWrite<ProtocolKind>::write(const ProtocolKind& k, JsonForm) { return protocol_kind_name(k); }
ojson JsonWrite<ViscaTransport>::write(const ViscaTransport& t, JsonForm) { return visca_transport_name(t); }
ojson JsonWrite<TallyKind>::write(const TallyKind& k, JsonForm) { return tally_kind_name(k); }
ojson JsonWrite<MidiBindingKind>::write(const MidiBindingKind& k, JsonForm)
{
    return midi_binding_kind_name(k);
}
ojson JsonWrite<Speeds>::write(const Speeds& v, JsonForm f) { return speeds_record().write(v, f); }
ojson JsonWrite<TallyConfig>::write(const TallyConfig& v, JsonForm f) { return tally_record().write(v, f); }
ojson JsonWrite<MidiBinding>::write(const MidiBinding& v, JsonForm f) { return midi_binding_record().write(v, f); }
ojson JsonWrite<MidiControlMap>::write(const MidiControlMap& v, JsonForm f) { return midi_map_record().write(v, f); }
ojson JsonWrite<ControlConfig>::write(const ControlConfig& v, JsonForm f) { return control_record().write(v, f); }
ojson JsonWrite<PresetExposure>::write(const PresetExposure& v, JsonForm f) { return preset_exposure_record().write(v, f); }
ojson JsonWrite<PresetAdvancedTracking>::write(const PresetAdvancedTracking& v, JsonForm f)
{
    return preset_tracking_record().write(v, f);
}
ojson JsonWrite<CameraSettings>::write(const CameraSettings& v, JsonForm f) { return camera_settings_record().write(v, f); }
ojson JsonWrite<StoredCamera>::write(const StoredCamera& v, JsonForm f) { return stored_camera_record().write(v, f); }
ojson JsonWrite<CameraState>::write(const CameraState& v, JsonForm f) { return camera_state_record().write(v, f); }
ojson JsonWrite<ChannelConfig>::write(const ChannelConfig& v, JsonForm f) { return channel_record().write(v, f); }
ojson JsonWrite<Desk>::write(const Desk& v, JsonForm f) { return desk_record().write(v, f); }

namespace {
JsonForm form_of(bool with_passwords) { return with_passwords ? JsonForm::page : JsonForm::file; }
}  // namespace

nlohmann::ordered_json speeds_to_value(const Speeds& s) { return write_json_value(s); }
nlohmann::ordered_json tally_config_to_value(const TallyConfig& t, bool with_password)
{
    return write_json_value(t, form_of(with_password));
}
nlohmann::ordered_json midi_binding_to_value(const MidiBinding& b) { return write_json_value(b); }
nlohmann::ordered_json midi_map_to_value(const MidiControlMap& m) { return write_json_value(m); }
nlohmann::ordered_json control_config_to_value(const ControlConfig& c) { return write_json_value(c); }
nlohmann::ordered_json camera_state_to_value(const CameraState& s) { return write_json_value(s); }
nlohmann::ordered_json channel_config_to_value(const ChannelConfig& c, bool with_password)
{
    return write_json_value(c, form_of(with_password));
}
nlohmann::ordered_json desk_to_value(const Desk& desk, bool with_passwords)
{
    return write_json_value(desk, form_of(with_passwords));
}

std::string write_desk_json(const Desk& desk) { return write_json_pretty(desk_to_value(desk, false)); }
std::string desk_to_json(const Desk& desk) { return write_json_compact(desk_to_value(desk, true)); }

std::string speeds_to_json(const Speeds& s) { return write_json_compact(speeds_to_value(s)); }
std::string tally_config_to_json(const TallyConfig& t) { return write_json_compact(tally_config_to_value(t, true)); }
std::string midi_binding_to_json(const MidiBinding& b) { return write_json_compact(midi_binding_to_value(b)); }
std::string midi_map_to_json(const MidiControlMap& m) { return write_json_compact(midi_map_to_value(m)); }
std::string camera_state_to_json(const CameraState& s) { return write_json_compact(camera_state_to_value(s)); }

nlohmann::ordered_json serialize_port_field(std::uint16_t port) { return port; }
nlohmann::ordered_json serialize_protocol_kind(ProtocolKind k) { return protocol_kind_name(k); }
nlohmann::ordered_json serialize_visca_transport(ViscaTransport t) { return visca_transport_name(t); }

}  // namespace kelmar
