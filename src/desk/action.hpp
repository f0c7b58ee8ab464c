// Action: the one request by which anything asks a camera channel to change something
// (the page, MIDI, the remote-control server, camera-state recall, timed follow-ups).
// Read from JSON as {"type": name, "value": payload} (or [name, payload]); never written.
#pragma once

#include "core/result.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelmar {

// The 45 kinds. The numbers are fixed: the executor's dispatch tables are indexed by them
// and the "unknown variant" message lists the names in this order.
enum class ActionKind : std::uint8_t {
    setExposureAuto = 0,
    setBacklight = 1,
    setFlicker = 2,
    setExposureCompensation = 3,
    setShutter = 4,
    nudgeShutter = 5,
    setExposureTime = 6,
    setIris = 7,
    setIso = 8,
    nudgeIso = 9,
    setGainAuto = 10,
    setWbMode = 11,
    setWbChannel = 12,
    onePushWb = 13,
    setRedGain = 14,
    setBlueGain = 15,
    setColorTemperature = 16,
    nudgeColorTemperature = 17,
    setFocusAuto = 18,
    setFocusPosition = 19,
    stepFocus = 20,
    onePushAf = 21,
    setBrightness = 22,
    setContrast = 23,
    setSaturation = 24,
    setSharpness = 25,
    setHue = 26,
    setImageStyle = 27,
    setZoom = 28,
    zoomDrive = 29,
    focusDrive = 30,
    drivePanTilt = 31,
    confirmPtzSpeed = 32,
    home = 33,
    recallPreset = 34,
    storePreset = 35,
    clearPreset = 36,
    setRecording = 37,
    setOrientation = 38,
    setAiTracking = 39,
    setTrackMode = 40,
    setTrackSpeed = 41,
    setAutoZoom = 42,
    setOnlyMe = 43,
    setInteracting = 44,
};

inline constexpr std::size_t kActionKindCount = 45;

// What a kind carries as its value.
enum class ActionPayload : std::uint8_t {
    none,           // onePushWb, onePushAf, confirmPtzSpeed, home
    boolean,
    i32,
    f64,            // setZoom
    text,           // setWbChannel
    axis_drive,     // zoomDrive, focusDrive
    pan_tilt_drive, // drivePanTilt
};

// zoomDrive / focusDrive: the sign of `direction` gives tele/far (+) or wide/near (−),
// 0 stops.
struct AxisDrive {
    std::int32_t direction = 0;
    std::int32_t speed = 0;
    bool operator==(const AxisDrive&) const = default;
};

// drivePanTilt: a direction name (any other text, "stop" included, means no motion) and
// the pan and tilt speeds.
struct PanTiltDrive {
    std::string direction;
    std::int32_t pan = 0;
    std::int32_t tilt = 0;
    bool operator==(const PanTiltDrive&) const = default;
};

// One camera action. No range is applied anywhere here: clamping is the executor's.
struct Action {
    using Value = std::variant<std::monostate, bool, std::int32_t, double, std::string, AxisDrive, PanTiltDrive>;

    ActionKind kind = ActionKind::home;
    Value value;

    // Builders; each checks that the kind carries that payload (std::invalid_argument).
    static Action unit(ActionKind kind);
    static Action with_bool(ActionKind kind, bool value);
    static Action with_i32(ActionKind kind, std::int32_t value);
    static Action with_f64(ActionKind kind, double value);
    static Action with_text(ActionKind kind, std::string value);
    static Action zoom_drive(std::int32_t direction, std::int32_t speed);
    static Action focus_drive(std::int32_t direction, std::int32_t speed);
    static Action drive_pan_tilt(std::string direction, std::int32_t pan, std::int32_t tilt);

    // The payload; calling the wrong one throws std::bad_variant_access.
    bool as_bool() const { return std::get<bool>(value); }
    std::int32_t as_i32() const { return std::get<std::int32_t>(value); }
    double as_f64() const { return std::get<double>(value); }
    const std::string& as_text() const { return std::get<std::string>(value); }
    const AxisDrive& as_axis_drive() const { return std::get<AxisDrive>(value); }
    const PanTiltDrive& as_pan_tilt_drive() const { return std::get<PanTiltDrive>(value); }

    std::size_t index() const { return static_cast<std::size_t>(kind); }
    bool operator==(const Action&) const = default;
};

// The JSON name of a kind ("setExposureAuto" .. "setInteracting").
std::string_view action_kind_name(ActionKind kind);
ActionPayload action_payload_of(ActionKind kind);
// All 45 names in kind order.
const std::array<std::string_view, kActionKindCount>& action_kind_names();

// ---------------------------------------------------------------------------
// Readers. Messages carry no position: actions are read from values already parsed
// (the page's command arguments, a remote-control message). In an object a repeated key
// counts with its last occurrence, as in any parsed JSON object.

// The reader of both front doors (the page's `act` and the remote-control "act").
Result<Action> action_from_value(const JsonValue& v);
Result<Action> action_from_value(const nlohmann::json& v);
// Exact, case-sensitive name lookup; else "unknown variant `{}`, expected one of ...".
Result<ActionKind> action_variant_of(std::string_view name);
// The payload of `kind` read from `v`.
Result<Action> read_action_value(ActionKind kind, const JsonValue& v);
// The same for a payload held before its kind was known; same rules, same messages.
Result<Action> read_action_content(ActionKind kind, const JsonValue& held);

template <>
struct JsonRead<Action> {
    static Action read(const JsonValue& v);  // throws JsonReadError
};

// ---------------------------------------------------------------------------
// AppCommand: one step of the controller-input road (MIDI, axis release), run in order
// by run_app_commands: Select(channel) makes the channel the selected one; Act(channel,
// action) runs the action on it.

enum class AppCommandKind : std::uint8_t { Select, Act };

struct AppCommand {
    std::size_t channel = 0;       // channel index 0..7
    std::optional<Action> action;  // present for Act

    static AppCommand Select(std::size_t channel) { return {channel, std::nullopt}; }
    static AppCommand Act(std::size_t channel, Action action) { return {channel, std::move(action)}; }
    AppCommandKind kind() const { return action ? AppCommandKind::Act : AppCommandKind::Select; }
    bool operator==(const AppCommand&) const = default;
};

}  // namespace kelmar
