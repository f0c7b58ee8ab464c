// The desk: the application's working configuration (eight camera slots, panel layout,
// drive speeds, tally source, MIDI map, remote-control settings, stored camera state and
// the preset tracking delay). Plain values; their JSON forms live in desk/desk_json.hpp.
#pragma once

#include "core/text.hpp"
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// Numbering is part of the contract (the page and the protocol layer use the numbers).
enum class ProtocolKind : std::uint8_t {
    obsbotTail2 = 0,
    genericVisca = 1,
    panasonicAW = 2,
    katoVision = 3,
    onvif = 4,
    obsbotTailAir = 5,
    panasonicHcRop = 6,
};
inline constexpr std::size_t kProtocolKindCount = 7;

enum class ViscaTransport : std::uint8_t {
    encapsulatedUDP = 0,
    rawTCP = 1,
    rawUDP = 2,
};

enum class TallyKind : std::uint8_t {
    none = 0,
    tarvo = 1,
    vMix = 2,
    obs = 3,
    atem = 4,
};

enum class MidiBindingKind : std::uint8_t {
    note = 0,
    controlChange = 1,
};

// Manual drive speeds; normalisation clamps pan 1..24, tilt 1..23, zoom 1..7.
struct Speeds {
    std::int32_t pan = 12;
    std::int32_t tilt = 10;
    std::int32_t zoom = 4;
    bool operator==(const Speeds&) const = default;
};

struct TallyConfig {
    TallyKind kind = TallyKind::none;
    std::string host;
    std::uint16_t port = 8099;
    std::string password;  // kept in the credential store, never in desk.json
    bool operator==(const TallyConfig&) const = default;
};

// The MIDI note or controller that a binding reacts to, as received (channel 0..15).
struct MidiBinding {
    MidiBindingKind kind = MidiBindingKind::note;
    std::uint8_t channel = 0;
    std::uint8_t number = 0;
    bool operator==(const MidiBinding&) const = default;
};

// Action key → binding. Unordered as far as anyone outside may rely on; kept in a
// std::map so written documents are stable.
struct MidiControlMap {
    std::map<std::string, MidiBinding> bindings;
    bool operator==(const MidiControlMap&) const = default;
};

// The remote-control server. `network` false keeps it on this computer (127.0.0.1);
// true listens on every IPv4 interface for control surfaces on the production network.
struct ControlConfig {
    bool enabled = true;
    std::uint16_t port = 9110;
    bool network = false;
    bool operator==(const ControlConfig&) const = default;
};

// Exposure stored with a preset.
struct PresetExposure {
    bool exposure_auto = false;
    std::int32_t shutter_code = 0;
    std::int32_t iso = 0;
    std::int32_t exposure_compensation = 0;
    bool backlight = false;
    std::int32_t flicker = 0;
    bool operator==(const PresetExposure&) const = default;
};

// Tracking settings stored with a preset.
struct PresetAdvancedTracking {
    bool only_me = false;
    std::int32_t track_mode = 0;
    std::int32_t track_speed = 0;
    std::int32_t auto_zoom = 0;
    bool operator==(const PresetAdvancedTracking&) const = default;
};

// The twenty picture settings of one camera (codes as in the channel state).
struct CameraSettings {
    bool exposure_auto = false;
    std::int32_t shutter_code = 0;
    std::int32_t iso = 0;
    std::int32_t exposure_compensation = 0;
    bool backlight = false;
    std::int32_t flicker = 0;
    std::int32_t wb_mode = 0;
    std::int32_t color_temperature = 0;
    std::int32_t red_gain = 0;
    std::int32_t blue_gain = 0;
    std::int32_t rb_red = 18;
    std::int32_t rb_blue = 18;
    bool focus_auto = false;
    std::int32_t focus_position = 0;
    std::int32_t image_style = 0;
    std::int32_t brightness = 0;
    std::int32_t contrast = 0;
    std::int32_t saturation = 0;
    std::int32_t sharpness = 0;
    std::int32_t hue = 0;
    bool operator==(const CameraSettings&) const = default;
};

struct StoredCamera {
    std::uint64_t id = 0;  // slot number 1..8
    std::string name;      // the channel's name when the snapshot was taken
    CameraSettings settings;
    bool operator==(const StoredCamera&) const = default;
};

struct CameraState {
    std::string taken_at;  // UTC, yyyy-mm-ddThh:mm:ssZ
    std::vector<StoredCamera> cameras;
    bool operator==(const CameraState&) const = default;
};

// One camera slot. Preset collections are ordered by preset number.
struct ChannelConfig {
    std::uint64_t id = 1;  // slot number 1..8 (channel index + 1)
    std::string name = "CAM 1";
    std::string host;
    std::uint16_t port = 52381;
    bool is_enabled = false;
    bool record_armed = false;
    ProtocolKind protocol_kind = ProtocolKind::obsbotTail2;
    ViscaTransport visca_transport = ViscaTransport::encapsulatedUDP;
    std::string username;
    std::string password;  // kept in the credential store, never in desk.json
    std::string ndi_source;
    std::optional<std::string> tally_key;
    std::optional<MidiBinding> midi_binding;
    std::map<std::int32_t, bool> preset_tracking;
    std::map<std::int32_t, std::int32_t> preset_focus;
    std::map<std::int32_t, PresetAdvancedTracking> preset_advanced_tracking;
    std::set<std::int32_t> preset_stored;
    std::map<std::int32_t, PresetExposure> preset_exposure;
    bool exp_recall_enabled = false;
    bool operator==(const ChannelConfig&) const = default;
};

inline constexpr std::size_t kChannelCount = 8;

struct Desk {
    std::vector<ChannelConfig> channels;  // exactly eight, ids 1..8 in order, once normalised
    std::string view_mode = "four";
    Speeds speeds;
    TallyConfig tally;
    MidiControlMap midi_map;
    ControlConfig control;
    std::optional<CameraState> camera_state;
    double preset_tracking_delay = 1.0;  // seconds
    bool operator==(const Desk&) const = default;
};

// The default record of slot `slot`: "CAM n", port 52381, obsbotTail2 over
// encapsulatedUDP, disabled, no presets.
ChannelConfig default_channel_config(std::uint64_t slot);
// The default records of slots first..last, both included, in ascending order.
std::vector<ChannelConfig> default_channel_configs(std::uint64_t first, std::uint64_t last);
// Eight default channels, "four", speeds 12/10/4, no tally, no bindings, control on
// port 9110, no camera state, delay 1.0.
Desk default_desk();

// True when the text is empty once trimmed.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace kelmar
