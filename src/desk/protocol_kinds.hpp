// What the system knows about each kind of camera, one row per ProtocolKind: how the
// engine reaches it, the scales of its values and the controls it has. Code asks the
// kind's row instead of testing kinds one by one, so a new kind is one new row.
#pragma once

#include "core/table.hpp"
#include "desk/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmar {

// The engine's connection that runs a camera of the kind.
enum class CameraConnection : std::uint8_t { visca, aw, onvif, hcrop };
inline constexpr std::size_t kCameraConnectionCount = 4;

// How the camera takes the start and stop of its recording.
enum class RecordingControl : std::uint8_t {
    none,
    visca,  // the VISCA record command, read back
    osc,    // an OSC message, never answered
    http,   // the camera's HTTP API, watched through its card
};

// The VISCA command forms a camera speaks beyond the common set.
enum class ViscaDialect : std::uint8_t {
    standard,
    kato,      // its own flicker, sharpness and tracking commands and inquiries
    tail_air,  // coarse zoom, tracking and its mode on one vendor command, a single track speed,
               // four white-balance modes and no red/blue mode
};

struct ValueRange {
    std::int32_t lowest;
    std::int32_t highest;
};

// The red/blue white-balance gain: the operator's scale, the neutral value the red/blue
// mode starts from (the remote control shows gains relative to it), and the byte that
// carries a value to the camera (value + offset, kept to the byte's range; the range's
// lowest value, or anything below it, goes as the lowest byte).
struct RbGainScale {
    std::int32_t lowest;
    std::int32_t start;
    std::int32_t highest;
    ValueRange byte;
    std::int32_t byte_offset = 0;
};

// The shutter codes a stepper walks within; Kato cameras count their slow-shutter table.
struct ShutterScale {
    std::int32_t lowest;
    std::int32_t highest;
    bool slow_table = false;
};

// The operator's controls a kind offers beyond those that follow from the rest of its row
// (tracking, recording, iris, colour temperature and picture, camera audio).
struct PanelControls {
    bool saturation = true;          // the saturation setting
    bool imaging = true;             // the picture settings: brightness, contrast, sharpness, style
    bool paint_extras = true;        // gamma, detail and the other paint settings
    bool wb_modes = true;            // white-balance modes (else the camera's own A/B/preset channels)
    bool pedestal = false;           // master pedestal (black level)
    bool absolute_zoom = true;       // zoom set to a ratio, not only driven
    bool absolute_focus = true;      // focus set to a position, not only driven
    bool absolute_exposure = true;   // exposure time set to a value, not only stepped
    bool pan_tilt = true;
    // Colour temperature and chroma exist only while the camera reports its older
    // protocol.
    bool legacy_paint = false;
    bool iris_inverted = false;      // the iris's lowest value is its widest opening
    ValueRange pedestal_range{-70, 70};
};

struct ProtocolKindRow {
    ProtocolKind kind;
    std::string_view label;      // the operator's name for it
    std::uint16_t default_port;  // the port a new camera of the kind starts with

    // Connection and carrier.
    CameraConnection connection;
    bool visca_over_ip_only = false;  // VISCA over IP, whatever transport is configured
    bool osc = false;                 // an OSC socket beside the VISCA link
    bool http_api = false;            // card watch and the camera's HTTP features
    RecordingControl recording = RecordingControl::none;
    ViscaDialect visca_dialect = ViscaDialect::standard;

    // Value limits.
    RbGainScale rb_gain;
    std::optional<ValueRange> iris;  // none: the iris is left alone
    ShutterScale shutter{9, 34};

    // What it supports.
    bool one_push = true;                  // one-push white balance and autofocus
    bool ai_tracking = false;              // automatic tracking, kept with a preset
    bool advanced_tracking = false;        // only-me, auto zoom, track mode and speed in presets, their inquiries
    bool visca_color_temperature = false;  // the direct colour-temperature command
    bool visca_color_picture = false;     // saturation, hue and the common sharpness command
    // Red/blue gains taken as they are: no switch to a manual white balance first, and the
    // camera keeps reporting automatic white balance meanwhile.
    bool rb_gains_alone = false;

    PanelControls panel;
};

// The red/blue scale of the cameras that take a plain byte, from its middle.
inline constexpr RbGainScale kByteRbGain{0, 128, 255, {0, 255}};

inline constexpr std::array<ProtocolKindRow, kProtocolKindCount> kProtocolKinds{{
    {.kind = ProtocolKind::obsbotTail2, .label = "OBSBOT Tail 2", .default_port = 52381,
     .connection = CameraConnection::visca, .visca_over_ip_only = true,
     .osc = true, .http_api = true, .recording = RecordingControl::http,
     // The camera's own trim scale; its byte is shifted by one and tops out at 255.
     .rb_gain = {2, 18, 34, {0, 255}, 1}, .iris = std::nullopt, .ai_tracking = true, .advanced_tracking = true,
     .visca_color_temperature = true, .visca_color_picture = true, .rb_gains_alone = true, .panel = {}},
    {.kind = ProtocolKind::genericVisca, .label = "VISCA", .default_port = 52381,
     .connection = CameraConnection::visca, .recording = RecordingControl::visca,
     .rb_gain = kByteRbGain, .iris = ValueRange{0, 17}, .visca_color_temperature = true,
     .visca_color_picture = true, .panel = {}},
    {.kind = ProtocolKind::panasonicAW, .label = "Panasonic AW", .default_port = 80,
     .connection = CameraConnection::aw,
     .rb_gain = {-150, 0, 150, {-150, 150}}, .iris = ValueRange{1365, 4095}, .ai_tracking = true,
     .panel = {.saturation = false, .paint_extras = false, .pedestal = true, .absolute_zoom = false,
               .absolute_focus = false, .absolute_exposure = false, .legacy_paint = true,
               .pedestal_range = {-150, 150}}},
    {.kind = ProtocolKind::katoVision, .label = "Kato Vision", .default_port = 52381,
     .connection = CameraConnection::visca, .visca_dialect = ViscaDialect::kato,
     .rb_gain = kByteRbGain, .iris = ValueRange{0, 17}, .shutter = {0, 11, true}, .ai_tracking = true,
     .panel = {.saturation = false}},
    {.kind = ProtocolKind::onvif, .label = "ONVIF", .default_port = 80, .connection = CameraConnection::onvif,
     .rb_gain = kByteRbGain, .iris = ValueRange{0, 13}, .panel = {.imaging = false, .paint_extras = false}},
    {.kind = ProtocolKind::obsbotTailAir, .label = "OBSBOT Tail Air", .default_port = 52381,
     .connection = CameraConnection::visca, .visca_over_ip_only = true,
     .osc = true, .recording = RecordingControl::osc, .visca_dialect = ViscaDialect::tail_air,
     .rb_gain = kByteRbGain, .iris = std::nullopt, .one_push = false, .ai_tracking = true,
     .visca_color_picture = true, .panel = {}},
    // Without its session the camera gets the VISCA record command like a generic camera.
    {.kind = ProtocolKind::panasonicHcRop, .label = "Panasonic HC ROP", .default_port = 49152,
     .connection = CameraConnection::hcrop,
     .recording = RecordingControl::visca, .rb_gain = {-30, 0, 30, {-30, 30}}, .iris = ValueRange{1695, 8000},
     .panel = {.saturation = false, .paint_extras = false, .wb_modes = false, .pedestal = true,
               .absolute_zoom = false, .absolute_focus = false, .absolute_exposure = false, .pan_tilt = false,
               .iris_inverted = true}},
}};

static_assert(rows_in_enum_order<&ProtocolKindRow::kind>(kProtocolKinds, [](const ProtocolKindRow& r) {
                  const auto& g = r.rb_gain;
                  const bool gain = g.lowest <= g.start && g.start <= g.highest && g.byte.lowest <= g.byte.highest;
                  const bool iris = !r.iris || r.iris->lowest <= r.iris->highest;
                  // Only a VISCA camera speaks a dialect of it or takes its carrier rules.
                  const bool visca = r.connection == CameraConnection::visca ||
                                     (r.visca_dialect == ViscaDialect::standard && !r.visca_over_ip_only);
                  const bool connection = static_cast<std::size_t>(r.connection) < kCameraConnectionCount;
                  return connection && gain && iris && visca && r.shutter.lowest <= r.shutter.highest;
              }),
              "every protocol kind needs one sound row in kProtocolKinds, in the order of their numbers");

// The row of a kind; a number outside the enumeration throws.
inline const ProtocolKindRow& protocol_kind_row(ProtocolKind kind)
{
    return kProtocolKinds.at(static_cast<std::size_t>(kind));
}

}  // namespace kelmar
