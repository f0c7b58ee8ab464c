// The VISCA protocol as Kelmar speaks it: command and inquiry packets, reply
// classification, the VISCA-over-IP header, the failure texts shown to the operator,
// shutter labels and ISO third-stop steps. Pure functions of their arguments: no input
// or output, no state, safe from any task.
//
// Every packet is addressed to camera 1 (commands begin 81 01, inquiries 81 09) and ends
// with the terminator FF. The command set is kept as data (visca_command_table(),
// visca_inquiry_table()); the named builders below are the entry points the channel
// engine calls, one per command form.
#pragma once

#include "core/result.hpp"
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelmar {

using ViscaBytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------
// Replies and failures

// One classified camera reply.
struct ViscaReply {
    enum class Kind : std::uint8_t { Ack, Completion, Error, Other };

    Kind kind = Kind::Other;
    std::uint8_t socket = 0;  // Ack: low nibble of the reply's second byte
    std::uint8_t code = 0;    // Error: the third byte (0 for a two-byte error reply)
    ViscaBytes bytes;         // Completion: the payload (every FF removed); Other: the whole reply

    static ViscaReply ack(std::uint8_t socket) { return {Kind::Ack, socket, 0, {}}; }
    static ViscaReply completion(ViscaBytes payload) { return {Kind::Completion, 0, 0, std::move(payload)}; }
    static ViscaReply error(std::uint8_t code) { return {Kind::Error, 0, code, {}}; }
    static ViscaReply other(ViscaBytes all) { return {Kind::Other, 0, 0, std::move(all)}; }

    bool is_ack() const { return kind == Kind::Ack; }
    bool is_completion() const { return kind == Kind::Completion; }
    bool is_error() const { return kind == Kind::Error; }
    bool is_other() const { return kind == Kind::Other; }
    // The completion's payload (empty for the other kinds).
    const ViscaBytes& payload() const { return bytes; }

    bool operator==(const ViscaReply&) const = default;
};

// Why a VISCA operation failed.
struct ViscaError {
    enum class Kind : std::uint8_t { NotConnected, NoReply, Camera, Malformed };

    Kind kind = Kind::NoReply;
    std::uint8_t code = 0;  // Camera: the camera's error code

    static ViscaError not_connected() { return {Kind::NotConnected, 0}; }
    static ViscaError no_reply() { return {Kind::NoReply, 0}; }
    static ViscaError camera(std::uint8_t code) { return {Kind::Camera, code}; }
    static ViscaError malformed() { return {Kind::Malformed, 0}; }

    bool is_no_reply() const { return kind == Kind::NoReply; }
    // The camera does not know the packet (error code 02).
    bool is_syntax_error() const { return kind == Kind::Camera && code == 0x02; }

    // The display text, the error's only rendering ("No reply from camera", ...).
    std::string text() const;

    bool operator==(const ViscaError&) const = default;
};

std::string visca_error_text(const ViscaError& e);

// A value or a ViscaError: the channel engine needs the error's kind and code, not only
// its text.
template <class T>
using ViscaResult = Result<T, ViscaError>;

// Classifies one reply by the high nibble of its second byte (the address byte is not
// checked): 4 Ack, 5 Completion, 6 Error, anything else (or under 2 bytes) Other.
ViscaReply parse_visca_reply(std::span<const std::uint8_t> bytes);

// The low nibble of every payload byte, first byte most significant; only the last
// eight nibbles survive; an empty payload gives 0.
std::uint32_t visca_payload_value(std::span<const std::uint8_t> payload);

// ---------------------------------------------------------------------------------------
// Inquiries

// The 31 camera values that can be asked for. The number is also the id of the state
// field the value writes; the name (visca_inquiry_name) is its text form.
enum class ViscaInquiry : std::uint8_t {
    PanTiltPosition = 0,
    ZoomPosition = 1,
    FocusMode = 2,
    FocusPosition = 3,
    ExposureMode = 4,
    Shutter = 5,
    Gain = 6,
    Iris = 7,
    Backlight = 8,
    ExposureCompensation = 9,
    Flicker = 10,
    ImageStyle = 11,
    Brightness = 12,
    Contrast = 13,
    Saturation = 14,
    Sharpness = 15,
    Hue = 16,
    WhiteBalanceMode = 17,
    RedGain = 18,
    BlueGain = 19,
    ColorTemperature = 20,
    Record = 21,
    Orientation = 22,
    AiTracking = 23,
    TrackMode = 24,
    TrackSpeed = 25,
    AutoZoom = 26,
    OnlyMe = 27,
    AiTrackingGeneric = 28,
    FlickerKato = 29,
    SharpnessKato = 30,
};

inline constexpr std::size_t kViscaInquiryCount = 31;

// One row of the inquiry table: the packet is 81 09, the code bytes, FF.
struct ViscaInquiryRow {
    ViscaInquiry kind;
    std::string_view name;
    std::array<std::uint8_t, 3> code;
    std::uint8_t code_len;
};

std::span<const ViscaInquiryRow, kViscaInquiryCount> visca_inquiry_table();
std::string_view visca_inquiry_name(ViscaInquiry kind);
std::optional<ViscaInquiry> visca_inquiry_from_name(std::string_view name);
// A kind number 0..30, or nothing.
std::optional<ViscaInquiry> visca_inquiry_from_number(unsigned n);

// 81 09 g c FF (AiTrackingGeneric: 81 09 7E 04 3A FF). A kind outside 0..30 is refused
// with std::out_of_range (it would otherwise ask the camera something else).
ViscaBytes build_visca_inquiry(ViscaInquiry kind);

// ---------------------------------------------------------------------------------------
// Commands

// The command forms; each row of visca_command_table() says how its value is coded.
enum class ViscaCommand : std::uint8_t {
    ZoomTele, ZoomWide, ZoomStop, FocusFar, FocusNear, FocusStop, AfOnePush, WbOnePush,
    WbMode, AeMode, Backlight, Flicker, FlickerAlt, ImageStyle, Record, Orientation,
    PresetReset, PresetSet, PresetRecall, Home, Vendor8e00, Vendor8e01, Vendor8e01B,
    TrackSpeed, AutoZoom, OnlyMe, AiTracking,
    // Direct values (9-byte packets)
    IrisDirect, ShutterDirect, ExpCompDirect, RedGainDirect, BlueGainDirect,
    ColorTempDirect, ZoomDirect, ZoomDirectFine,
};

// How a command's argument becomes its value byte(s).
enum class ViscaValueCoding : std::uint8_t {
    None,       // fixed packet, no argument
    OrNibble,   // one byte: the argument's low byte ORed with `flag` (drive speeds)
    Byte,       // one byte: the argument's low byte, unchanged
    Clamp,      // one byte: the argument clamped to lo..hi
    Switch,     // one byte: `on` when the argument is non-zero, else `off`
    Positive,   // one byte: 01 when the argument is greater than 0, else 00
    PresetSlot, // one byte: preset number − 1 clamped to 0..255
    Nibbles8,   // four bytes 00 00 0p 0q: the argument's low byte
    Nibbles16,  // four bytes 0p 0q 0r 0s: the argument's low 16 bits
};

struct ViscaCommandRow {
    ViscaCommand command;
    std::string_view builder;             // the builder's name, for tests and logs
    std::array<std::uint8_t, 4> head;     // the bytes after 81 01 and before the value
    std::uint8_t head_len;
    ViscaValueCoding coding;
    std::int32_t lo = 0, hi = 0;          // Clamp
    std::uint8_t flag = 0;                // OrNibble: ORed in; Switch: the `on` byte
    std::uint8_t off = 0;                 // Switch: the `off` byte
};

std::span<const ViscaCommandRow> visca_command_table();
const ViscaCommandRow& visca_command_row(ViscaCommand c);
// 81 01, the row's head, the coded value, FF.
ViscaBytes build_visca_command(ViscaCommand c, std::int64_t value = 0);

// Fixed-form builders (clamping and coding as the table says; none fails).
ViscaBytes visca_zoom_tele(std::uint8_t speed);   // 81 01 04 07 2p FF
ViscaBytes visca_zoom_wide(std::uint8_t speed);   // 81 01 04 07 3p FF
ViscaBytes visca_zoom_stop();                     // 81 01 04 07 00 FF
ViscaBytes visca_focus_far(std::uint8_t speed);   // 81 01 04 08 2p FF
ViscaBytes visca_focus_near(std::uint8_t speed);  // 81 01 04 08 3p FF
ViscaBytes visca_focus_stop();                    // 81 01 04 08 00 FF
ViscaBytes visca_af_one_push();                   // 81 01 04 18 01 FF
ViscaBytes visca_wb_one_push();                   // 81 01 04 10 05 FF
ViscaBytes visca_wb_mode(std::uint8_t mode);      // 81 01 04 35 vv FF
ViscaBytes visca_ae_mode(bool manual);            // 81 01 04 39 03|00 FF
ViscaBytes visca_backlight(bool on);              // 81 01 04 33 02|03 FF
ViscaBytes visca_flicker(std::uint8_t code);      // 81 01 04 23 vv FF
ViscaBytes visca_flicker_alt(std::uint8_t code);  // 81 01 04 32 vv FF (katoVision)
ViscaBytes visca_image_style(std::int32_t v);     // 81 01 04 40 vv FF, 0..3
ViscaBytes visca_record(std::uint8_t on);         // 81 01 04 66 vv FF
ViscaBytes visca_orientation(std::int32_t v);     // 81 01 04 67 01|00 FF
ViscaBytes visca_preset_reset(std::int32_t n);    // 81 01 04 3F 00 pp FF
ViscaBytes visca_preset_set(std::int32_t n);      // 81 01 04 3F 01 pp FF
ViscaBytes visca_preset_recall(std::int32_t n);   // 81 01 04 3F 02 pp FF
ViscaBytes visca_home();                          // 81 01 06 04 FF
ViscaBytes visca_vendor_8e00(bool on);            // 81 01 8E 00 02|03 FF
ViscaBytes visca_vendor_8e01(std::int32_t v);     // 81 01 8E 01 vv FF, 0..3
ViscaBytes visca_vendor_8e01_b(std::int32_t v);   // 81 01 8E 01 01|00 FF
ViscaBytes visca_track_speed(std::int32_t v);     // 81 01 8E 02 vv FF, 0..2
ViscaBytes visca_auto_zoom(std::int32_t v);       // 81 01 8E 03 vv FF, 0..7
ViscaBytes visca_only_me(std::uint8_t on);        // 81 01 8E 04 vv FF
ViscaBytes visca_ai_tracking(bool on);            // 81 01 7E 04 3A 02|03 FF

// 81 01 8E 02 ss aa bb cc dd FF: speed preset 0..5, first flag, first value 1..10,
// second flag, second value 1..10 (the five fields of the TrackSpeed reply).
ViscaBytes visca_track_speed_block(std::int32_t speed, std::uint8_t first_flag, std::int32_t first_value,
                                   std::uint8_t second_flag, std::int32_t second_value);

// Pan-tilt.
enum class PanTiltDirection : std::uint8_t {
    up = 0, down = 1, left = 2, right = 3, upLeft = 4, upRight = 5, downLeft = 6, downRight = 7, stop = 8,
};
// "up", "down", "left", "right", "upLeft", "upRight", "downLeft", "downRight"; any other
// text is stop.
PanTiltDirection pan_tilt_direction_from_name(std::string_view name);
// 81 01 06 01 VV WW XX YY FF: pan speed 1..24, tilt speed 1..23, direction bytes.
ViscaBytes visca_pan_tilt_drive(PanTiltDirection direction, std::int32_t pan_speed, std::int32_t tilt_speed);

// Direct values: a byte as 00 00 0p 0q, a 16-bit value as 0p 0q 0r 0s (9-byte packets).
ViscaBytes visca_direct_value(std::uint8_t command_byte, std::uint8_t value);  // 81 01 04 cc 00 00 0p 0q FF
ViscaBytes visca_iris_direct(std::uint8_t value);       // 04 4B
ViscaBytes visca_shutter_direct(std::uint8_t code);     // 04 4A
ViscaBytes visca_exp_comp_direct(std::uint8_t code);    // 04 4E
ViscaBytes visca_red_gain_direct(std::uint8_t value);   // 04 43
ViscaBytes visca_blue_gain_direct(std::uint8_t value);  // 04 44
ViscaBytes visca_color_temp_direct(std::uint16_t kelvin);  // 04 20, 16 bits
ViscaBytes visca_zoom_direct(double ratio);       // 04 47, position = ratio × 100 (obsbotTailAir)
ViscaBytes visca_zoom_direct_fine(double ratio);  // 04 47, position = ratio × 1000 (other kinds)

// The command bytes of visca_direct_value by picture setting.
inline constexpr std::uint8_t kViscaBrightness = 0x4D;
inline constexpr std::uint8_t kViscaContrast = 0xA2;
inline constexpr std::uint8_t kViscaSaturation = 0xA3;
inline constexpr std::uint8_t kViscaSharpness = 0xA4;
inline constexpr std::uint8_t kViscaSharpnessKato = 0x42;
inline constexpr std::uint8_t kViscaHue = 0xA5;

// ---------------------------------------------------------------------------------------
// VISCA over IP

enum class ViscaPayloadType : std::uint16_t {
    command = 0x0100,
    inquiry = 0x0110,
    reply = 0x0111,
    deviceSettingCommand = 0x0120,
    controlCommand = 0x0200,
    controlReply = 0x0201,
};

struct ViscaIpPacket {
    ViscaBytes payload;
    std::uint32_t sequence = 0;
    ViscaPayloadType payload_type = ViscaPayloadType::command;

    bool operator==(const ViscaIpPacket&) const = default;
};

inline constexpr std::size_t kViscaIpHeaderSize = 8;

// Payload type, payload length (16 bits), sequence number, big-endian, then the payload.
ViscaBytes encode_visca_ip_header(const ViscaIpPacket& packet);
// Nothing for under 8 bytes or an unknown payload type; the payload is what is there up
// to the declared length (a short datagram is not rejected).
std::optional<ViscaIpPacket> decode_visca_ip_header(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------
// Labels and steps

// Codes 09..22 (hex): "1/8000" .. "1/25"; other codes "—".
std::string visca_shutter_label(std::uint8_t code);
// katoVision codes 00..0B: "1" .. "1/200"; other codes "—".
std::string visca_slow_shutter_label(std::uint8_t code);

// The next ISO a third of a stop up or down, in hundreds, 100..6400, always moving by at
// least one hundred while there is room.
std::int32_t iso_third_stop_step(std::int32_t iso, bool up);

// Upper-case hexadecimal bytes separated by single spaces ("81 09 04 47 FF").
std::string visca_hex(std::span<const std::uint8_t> bytes);

}  // namespace kelmar
