// The JSON forms of the desk records: their readers (strict, see core/strict_json.hpp)
// and their two written forms, the file form of desk.json (pretty, without passwords)
// and the page form (compact, with passwords, for the commands that answer the desk).
#pragma once

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "desk/records.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace kelmar {

// ---------------------------------------------------------------------------
// Enumeration names. Reading matches exactly (letter case counts); "canonCinemaEOS" reads
// as genericVisca and is never written.

Result<ProtocolKind> protocol_kind_from_name(std::string_view name);
Result<ViscaTransport> visca_transport_from_name(std::string_view name);
Result<TallyKind> tally_kind_from_name(std::string_view name);
Result<MidiBindingKind> midi_binding_kind_from_name(std::string_view name);

std::string_view protocol_kind_name(ProtocolKind k);
std::string_view visca_transport_name(ViscaTransport t);
std::string_view tally_kind_name(TallyKind k);
std::string_view midi_binding_kind_name(MidiBindingKind k);

// ---------------------------------------------------------------------------
// Readers and writers. Each record has one table of keys that both use. The JsonRead and
// JsonWrite specialisations compose into other records (show documents, command
// arguments); JsonRead throws JsonReadError, and the functions below answer a Result.
// Written keys are in the record's order; the file form leaves the passwords out.

template <>
struct JsonRead<ProtocolKind> {
    static ProtocolKind read(const JsonValue& v);
};
template <>
struct JsonWrite<ProtocolKind> {
    static nlohmann::ordered_json write(const ProtocolKind& v, JsonForm form);
};
template <>
struct JsonRead<ViscaTransport> {
    static ViscaTransport read(const JsonValue& v);
};
template <>
struct JsonWrite<ViscaTransport> {
    static nlohmann::ordered_json write(const ViscaTransport& v, JsonForm form);
};
template <>
struct JsonRead<TallyKind> {
    static TallyKind read(const JsonValue& v);
};
template <>
struct JsonWrite<TallyKind> {
    static nlohmann::ordered_json write(const TallyKind& v, JsonForm form);
};
template <>
struct JsonRead<MidiBindingKind> {
    static MidiBindingKind read(const JsonValue& v);
};
template <>
struct JsonWrite<MidiBindingKind> {
    static nlohmann::ordered_json write(const MidiBindingKind& v, JsonForm form);
};
template <>
struct JsonRead<Speeds> {
    static Speeds read(const JsonValue& v);
};
template <>
struct JsonWrite<Speeds> {
    static nlohmann::ordered_json write(const Speeds& v, JsonForm form);
};
template <>
struct JsonRead<TallyConfig> {
    static TallyConfig read(const JsonValue& v);
};
template <>
struct JsonWrite<TallyConfig> {
    static nlohmann::ordered_json write(const TallyConfig& v, JsonForm form);
};
template <>
struct JsonRead<MidiBinding> {
    static MidiBinding read(const JsonValue& v);
};
template <>
struct JsonWrite<MidiBinding> {
    static nlohmann::ordered_json write(const MidiBinding& v, JsonForm form);
};
template <>
struct JsonRead<MidiControlMap> {
    static MidiControlMap read(const JsonValue& v);
};
template <>
struct JsonWrite<MidiControlMap> {
    static nlohmann::ordered_json write(const MidiControlMap& v, JsonForm form);
};
template <>
struct JsonRead<ControlConfig> {
    static ControlConfig read(const JsonValue& v);
};
template <>
struct JsonWrite<ControlConfig> {
    static nlohmann::ordered_json write(const ControlConfig& v, JsonForm form);
};
template <>
struct JsonRead<PresetExposure> {
    static PresetExposure read(const JsonValue& v);
};
template <>
struct JsonWrite<PresetExposure> {
    static nlohmann::ordered_json write(const PresetExposure& v, JsonForm form);
};
template <>
struct JsonRead<PresetAdvancedTracking> {
    static PresetAdvancedTracking read(const JsonValue& v);
};
template <>
struct JsonWrite<PresetAdvancedTracking> {
    static nlohmann::ordered_json write(const PresetAdvancedTracking& v, JsonForm form);
};
template <>
struct JsonRead<CameraSettings> {
    static CameraSettings read(const JsonValue& v);
};
template <>
struct JsonWrite<CameraSettings> {
    static nlohmann::ordered_json write(const CameraSettings& v, JsonForm form);
};
template <>
struct JsonRead<StoredCamera> {
    static StoredCamera read(const JsonValue& v);
};
template <>
struct JsonWrite<StoredCamera> {
    static nlohmann::ordered_json write(const StoredCamera& v, JsonForm form);
};
template <>
struct JsonRead<CameraState> {
    static CameraState read(const JsonValue& v);
};
template <>
struct JsonWrite<CameraState> {
    static nlohmann::ordered_json write(const CameraState& v, JsonForm form);
};
template <>
struct JsonRead<ChannelConfig> {
    static ChannelConfig read(const JsonValue& v);
};
template <>
struct JsonWrite<ChannelConfig> {
    static nlohmann::ordered_json write(const ChannelConfig& v, JsonForm form);
};
template <>
struct JsonRead<Desk> {
    static Desk read(const JsonValue& v);
};
template <>
struct JsonWrite<Desk> {
    static nlohmann::ordered_json write(const Desk& v, JsonForm form);
};

// One whole desk document; nothing but white space may follow it. No byte-order mark is
// skipped and nothing falls back to defaults (the start-up read adds both).
Result<Desk> parse_desk(std::string_view text);

// One channel record (absent keys take the slot-1 default record).
Result<ChannelConfig> read_channel_config(const JsonValue& v);
// The field number 1..19 of a channel record key, 0 for a key the record does not know.
std::size_t channel_config_field_of(std::string_view key);

// A cameraState value: null gives none.
Result<std::optional<CameraState>> read_camera_state(const JsonValue& v);
Result<Speeds> read_desk_speeds(const JsonValue& v);
Result<TallyConfig> read_desk_tally(const JsonValue& v);
Result<MidiControlMap> read_desk_midi_map(const JsonValue& v);
Result<ControlConfig> read_desk_control(const JsonValue& v);
Result<MidiBinding> read_midi_binding(const JsonValue& v);

// ---------------------------------------------------------------------------
// Writers.

// desk.json: pretty, two-space indent, no final newline, no password keys.
std::string write_desk_json(const Desk& desk);
// The page form of the whole desk: compact, passwords included.
std::string desk_to_json(const Desk& desk);
// The desk as a tree, in either form.
nlohmann::ordered_json desk_to_value(const Desk& desk, bool with_passwords);
nlohmann::ordered_json channel_config_to_value(const ChannelConfig& c, bool with_password);

nlohmann::ordered_json speeds_to_value(const Speeds& s);
nlohmann::ordered_json tally_config_to_value(const TallyConfig& t, bool with_password);
nlohmann::ordered_json midi_binding_to_value(const MidiBinding& b);
nlohmann::ordered_json midi_map_to_value(const MidiControlMap& m);
nlohmann::ordered_json control_config_to_value(const ControlConfig& c);
nlohmann::ordered_json camera_state_to_value(const CameraState& s);

// Compact page-form texts of single values.
std::string speeds_to_json(const Speeds& s);
std::string tally_config_to_json(const TallyConfig& t);  // password included
std::string midi_binding_to_json(const MidiBinding& b);
std::string midi_map_to_json(const MidiControlMap& m);
std::string camera_state_to_json(const CameraState& s);

// Single entries, shared with the discovery results and the remote-control status.
nlohmann::ordered_json serialize_port_field(std::uint16_t port);
nlohmann::ordered_json serialize_protocol_kind(ProtocolKind k);
nlohmann::ordered_json serialize_visca_transport(ViscaTransport t);

}  // namespace kelmar
