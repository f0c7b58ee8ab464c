#include "transport/visca_codec.hpp"

#include <stdexcept>
#include <string>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelmar {

namespace {

constexpr std::uint8_t kTerminator = 0xFF;

using VC = ViscaValueCoding;

// The command forms. The head is what follows 81 01; the coding says how the argument
// becomes the value byte(s) that close the packet before FF.
constexpr ViscaCommandRow kCommands[] = {
    {ViscaCommand::ZoomTele, "visca_zoom_tele", {0x04, 0x07}, 2, VC::OrNibble, 0, 0, 0x20},
    {ViscaCommand::ZoomWide, "visca_zoom_wide", {0x04, 0x07}, 2, VC::OrNibble, 0, 0, 0x30},
    {ViscaCommand::ZoomStop, "visca_zoom_stop", {0x04, 0x07, 0x00}, 3, VC::None},
    {ViscaCommand::FocusFar, "visca_focus_far", {0x04, 0x08}, 2, VC::OrNibble, 0, 0, 0x20},
    {ViscaCommand::FocusNear, "visca_focus_near", {0x04, 0x08}, 2, VC::OrNibble, 0, 0, 0x30},
    {ViscaCommand::FocusStop, "visca_focus_stop", {0x04, 0x08, 0x00}, 3, VC::None},
    {ViscaCommand::AfOnePush, "visca_af_one_push", {0x04, 0x18, 0x01}, 3, VC::None},
    {ViscaCommand::WbOnePush, "visca_wb_one_push", {0x04, 0x10, 0x05}, 3, VC::None},
    {ViscaCommand::WbMode, "visca_wb_mode", {0x04, 0x35}, 2, VC::Byte},
    {ViscaCommand::AeMode, "visca_ae_mode", {0x04, 0x39}, 2, VC::Switch, 0, 0, 0x03, 0x00},
    {ViscaCommand::Backlight, "visca_backlight", {0x04, 0x33}, 2, VC::Switch, 0, 0, 0x02, 0x03},
    {ViscaCommand::Flicker, "visca_flicker", {0x04, 0x23}, 2, VC::Byte},
    {ViscaCommand::FlickerAlt, "visca_flicker_alt", {0x04, 0x32}, 2, VC::Byte},
    {ViscaCommand::ImageStyle, "visca_image_style", {0x04, 0x40}, 2, VC::Clamp, 0, 3},
    {ViscaCommand::Record, "visca_record", {0x04, 0x66}, 2, VC::Byte},
    {ViscaCommand::Orientation, "visca_orientation", {0x04, 0x67}, 2, VC::Positive},
    {ViscaCommand::PresetReset, "visca_preset_reset", {0x04, 0x3F, 0x00}, 3, VC::PresetSlot},
    {ViscaCommand::PresetSet, "visca_preset_set", {0x04, 0x3F, 0x01}, 3, VC::PresetSlot},
    {ViscaCommand::PresetRecall, "visca_preset_recall", {0x04, 0x3F, 0x02}, 3, VC::PresetSlot},
    {ViscaCommand::Home, "visca_home", {0x06, 0x04}, 2, VC::None},
    {ViscaCommand::Vendor8e00, "visca_vendor_8e00", {0x8E, 0x00}, 2, VC::Switch, 0, 0, 0x02, 0x03},
    {ViscaCommand::Vendor8e01, "visca_vendor_8e01", {0x8E, 0x01}, 2, VC::Clamp, 0, 3},
    {ViscaCommand::Vendor8e01B, "visca_vendor_8e01_b", {0x8E, 0x01}, 2, VC::Positive},
    {ViscaCommand::TrackSpeed, "visca_track_speed", {0x8E, 0x02}, 2, VC::Clamp, 0, 2},
    {ViscaCommand::AutoZoom, "visca_auto_zoom", {0x8E, 0x03}, 2, VC::Clamp, 0, 7},
    {ViscaCommand::OnlyMe, "visca_only_me", {0x8E, 0x04}, 2, VC::Byte},
    {ViscaCommand::AiTracking, "visca_ai_tracking", {0x7E, 0x04, 0x3A}, 3, VC::Switch, 0, 0, 0x02, 0x03},
    {ViscaCommand::IrisDirect, "visca_iris_direct", {0x04, 0x4B}, 2, VC::Nibbles8},
    {ViscaCommand::ShutterDirect, "visca_shutter_direct", {0x04, 0x4A}, 2, VC::Nibbles8},
    {ViscaCommand::ExpCompDirect, "visca_exp_comp_direct", {0x04, 0x4E}, 2, VC::Nibbles8},
    {ViscaCommand::RedGainDirect, "visca_red_gain_direct", {0x04, 0x43}, 2, VC::Nibbles8},
    {ViscaCommand::BlueGainDirect, "visca_blue_gain_direct", {0x04, 0x44}, 2, VC::Nibbles8},
    {ViscaCommand::ColorTempDirect, "visca_color_temp_direct", {0x04, 0x20}, 2, VC::Nibbles16},
    {ViscaCommand::ZoomDirect, "visca_zoom_direct", {0x04, 0x47}, 2, VC::Nibbles16},
    {ViscaCommand::ZoomDirectFine, "visca_zoom_direct_fine", {0x04, 0x47}, 2, VC::Nibbles16},
};

constexpr bool commands_in_enum_order()
{
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
    return true;
}
static_assert(commands_in_enum_order(), "the command table is indexed by ViscaCommand");

constexpr ViscaInquiryRow kInquiries[kViscaInquiryCount] = {
    {ViscaInquiry::PanTiltPosition, "PanTiltPosition", {0x06, 0x12}, 2},
    {ViscaInquiry::ZoomPosition, "ZoomPosition", {0x04, 0x47}, 2},
    {ViscaInquiry::FocusMode, "FocusMode", {0x04, 0x38}, 2},
    {ViscaInquiry::FocusPosition, "FocusPosition", {0x04, 0x48}, 2},
    {ViscaInquiry::ExposureMode, "ExposureMode", {0x04, 0x39}, 2},
    {ViscaInquiry::Shutter, "Shutter", {0x04, 0x4A}, 2},
    {ViscaInquiry::Gain, "Gain", {0x04, 0x4C}, 2},
    {ViscaInquiry::Iris, "Iris", {0x04, 0x4B}, 2},
    {ViscaInquiry::Backlight, "Backlight", {0x04, 0x33}, 2},
    {ViscaInquiry::ExposureCompensation, "ExposureCompensation", {0x04, 0x4E}, 2},
    {ViscaInquiry::Flicker, "Flicker", {0x04, 0x55}, 2},
    {ViscaInquiry::ImageStyle, "ImageStyle", {0x04, 0x40}, 2},
    {ViscaInquiry::Brightness, "Brightness", {0x04, 0x4D}, 2},
    {ViscaInquiry::Contrast, "Contrast", {0x04, 0xA2}, 2},
    {ViscaInquiry::Saturation, "Saturation", {0x04, 0xA3}, 2},
    {ViscaInquiry::Sharpness, "Sharpness", {0x04, 0xA4}, 2},
    {ViscaInquiry::Hue, "Hue", {0x04, 0xA5}, 2},
    {ViscaInquiry::WhiteBalanceMode, "WhiteBalanceMode", {0x04, 0x35}, 2},
    {ViscaInquiry::RedGain, "RedGain", {0x04, 0x43}, 2},
    {ViscaInquiry::BlueGain, "BlueGain", {0x04, 0x44}, 2},
    {ViscaInquiry::ColorTemperature, "ColorTemperature", {0x04, 0x20}, 2},
    {ViscaInquiry::Record, "Record", {0x04, 0x66}, 2},
    {ViscaInquiry::Orientation, "Orientation", {0x04, 0x67}, 2},
    {ViscaInquiry::AiTracking, "AiTracking", {0x8E, 0x00}, 2},
    {ViscaInquiry::TrackMode, "TrackMode", {0x8E, 0x01}, 2},
    {ViscaInquiry::TrackSpeed, "TrackSpeed", {0x8E, 0x02}, 2},
    {ViscaInquiry::AutoZoom, "AutoZoom", {0x8E, 0x03}, 2},
    {ViscaInquiry::OnlyMe, "OnlyMe", {0x8E, 0x04}, 2},
    {ViscaInquiry::AiTrackingGeneric, "AiTrackingGeneric", {0x7E, 0x04, 0x3A}, 3},
    {ViscaInquiry::FlickerKato, "FlickerKato", {0x04, 0x32}, 2},
    {ViscaInquiry::SharpnessKato, "SharpnessKato", {0x04, 0x42}, 2},
};

constexpr bool inquiries_in_enum_order()
{
    for (std::size_t i = 0; i < std::size(kInquiries); ++i)
        if (static_cast<std::size_t>(kInquiries[i].kind) != i) return false;
    return true;
}
static_assert(inquiries_in_enum_order(), "the inquiry table is indexed by ViscaInquiry");

// Pan and tilt direction bytes, indexed by PanTiltDirection.
constexpr std::uint8_t kPanBytes[9] = {0x03, 0x03, 0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x03};
constexpr std::uint8_t kTiltBytes[9] = {0x01, 0x02, 0x03, 0x03, 0x01, 0x01, 0x02, 0x02, 0x03};

constexpr std::string_view kDirectionNames[8] = {"up", "down", "left", "right",
                                                 "upLeft", "upRight", "downLeft", "downRight"};

constexpr std::string_view kShutterLabels[26] = {
    "1/8000", "1/6400", "1/5000", "1/4000", "1/3200", "1/2500", "1/2000", "1/1600", "1/1250",
    "1/1000", "1/800",  "1/640",  "1/500",  "1/400",  "1/320",  "1/240",  "1/200",  "1/160",
    "1/120",  "1/100",  "1/80",   "1/60",   "1/50",   "1/40",   "1/30",   "1/25"};
constexpr std::uint8_t kShutterFirstCode = 0x09;

constexpr std::string_view kSlowShutterLabels[12] = {"1",    "1/2",  "1/3",  "1/5",  "1/8",   "1/10",
                                                     "1/15", "1/20", "1/25", "1/50", "1/100", "1/200"};

constexpr std::string_view kNoLabel = "\u2014";

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }

void append_nibbles(ViscaBytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>((v >> 12) & 0x0F));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0x0F));
    out.push_back(static_cast<std::uint8_t>((v >> 4) & 0x0F));
    out.push_back(static_cast<std::uint8_t>(v & 0x0F));
}

ViscaBytes packet_start(std::size_t reserve)
{
    ViscaBytes p;
    p.reserve(reserve);
    p.push_back(0x81);
    p.push_back(0x01);
    return p;
}

// Half away from zero, saturating into 32 bits; not-a-number gives 0.
std::int32_t round_saturating(double v)
{
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

ViscaBytes zoom_direct(ViscaCommand c, double ratio, double scale)
{
    const std::int32_t position = round_saturating(ratio * scale);
    return build_visca_command(c, static_cast<std::uint16_t>(static_cast<std::uint32_t>(position) & 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string visca_error_text(const ViscaError& e)
{
    switch (e.kind) {
    case ViscaError::Kind::NotConnected: return "Not connected";
    case ViscaError::Kind::NoReply: return "No reply from camera";
    case ViscaError::Kind::Malformed: return "Malformed reply";
    case ViscaError::Kind::Camera: break;
    }
    switch (e.code) {
    case 0x01: return "Message length error";
    case 0x02: return "Syntax error \u2014 command not supported";
    case 0x03: return "Command buffer full";
    case 0x04: return "Command cancelled";
    case 0x05: return "No such socket";
    case 0x41: return "Command not executable in this mode";
    default: return fmt::format("Camera error 0x{:02X}", e.code);
    }
}

std::string ViscaError::text() const { return visca_error_text(*this); }

ViscaReply parse_visca_reply(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2) return ViscaReply::other(ViscaBytes(bytes.begin(), bytes.end()));
    switch (bytes[1] >> 4) {
    case 0x4: return ViscaReply::ack(bytes[1] & 0x0F);
    case 0x5: {
        ViscaBytes payload;
        payload.reserve(bytes.size() - 2);
        for (std::size_t i = 2; i < bytes.size(); ++i)
            if (bytes[i] != kTerminator) payload.push_back(bytes[i]);
        return ViscaReply::completion(std::move(payload));
    }
    case 0x6: return ViscaReply::error(bytes.size() > 2 ? bytes[2] : 0);
    default: return ViscaReply::other(ViscaBytes(bytes.begin(), bytes.end()));
    }
}

std::uint32_t visca_payload_value(std::span<const std::uint8_t> payload)
{
    std::uint32_t v = 0;
    for (std::uint8_t b : payload) v = (v << 4) | (b & 0x0F);
    return v;
}

// ---------------------------------------------------------------------------------------

std::span<const ViscaInquiryRow, kViscaInquiryCount> visca_inquiry_table() { return kInquiries; }

std::string_view visca_inquiry_name(ViscaInquiry kind)
{
    const auto n = static_cast<std::size_t>(kind);
    return n < kViscaInquiryCount ? kInquiries[n].name : std::string_view{};
}

std::optional<ViscaInquiry> visca_inquiry_from_name(std::string_view name)
{
    for (const auto& row : kInquiries)
        if (row.name == name) return row.kind;
    return std::nullopt;
}

std::optional<ViscaInquiry> visca_inquiry_from_number(unsigned n)
{
    if (n >= kViscaInquiryCount) return std::nullopt;
    return kInquiries[n].kind;
}

ViscaBytes build_visca_inquiry(ViscaInquiry kind)
{
    const auto n = static_cast<std::size_t>(kind);
    if (n >= kViscaInquiryCount)
        throw std::out_of_range("there is no VISCA inquiry kind " + std::to_string(n));
    const auto& row = kInquiries[n];
    ViscaBytes p;
    p.reserve(3u + row.code_len);
    p.push_back(0x81);
    p.push_back(0x09);
    p.insert(p.end(), row.code.begin(), row.code.begin() + row.code_len);
    p.push_back(kTerminator);
    return p;
}

// ---------------------------------------------------------------------------------------

std::span<const ViscaCommandRow> visca_command_table() { return kCommands; }

const ViscaCommandRow& visca_command_row(ViscaCommand c) { return kCommands[static_cast<std::size_t>(c)]; }

ViscaBytes build_visca_command(ViscaCommand c, std::int64_t value)
{
    const auto& row = visca_command_row(c);
    ViscaBytes p = packet_start(2u + row.head_len + 4u + 1u);
    p.insert(p.end(), row.head.begin(), row.head.begin() + row.head_len);
    const auto byte = [&p](std::int64_t b) { p.push_back(static_cast<std::uint8_t>(b & 0xFF)); };
    switch (row.coding) {
    case VC::None: break;
    case VC::OrNibble: byte((value & 0xFF) | row.flag); break;
    case VC::Byte: byte(value); break;
    case VC::Clamp: byte(clamp64(value, row.lo, row.hi)); break;
    case VC::Switch: p.push_back(value != 0 ? row.flag : row.off); break;
    case VC::Positive: byte(value > 0 ? 1 : 0); break;
    case VC::PresetSlot: byte(clamp64(value - 1, 0, 255)); break;
    case VC::Nibbles8: append_nibbles(p, static_cast<std::uint16_t>(value & 0xFF)); break;
    case VC::Nibbles16: append_nibbles(p, static_cast<std::uint16_t>(value & 0xFFFF)); break;
    }
    p.push_back(kTerminator);
    return p;
}

ViscaBytes visca_zoom_tele(std::uint8_t speed) { return build_visca_command(ViscaCommand::ZoomTele, speed); }
ViscaBytes visca_zoom_wide(std::uint8_t speed) { return build_visca_command(ViscaCommand::ZoomWide, speed); }
ViscaBytes visca_zoom_stop() { return build_visca_command(ViscaCommand::ZoomStop); }
ViscaBytes visca_focus_far(std::uint8_t speed) { return build_visca_command(ViscaCommand::FocusFar, speed); }
ViscaBytes visca_focus_near(std::uint8_t speed) { return build_visca_command(ViscaCommand::FocusNear, speed); }
ViscaBytes visca_focus_stop() { return build_visca_command(ViscaCommand::FocusStop); }
ViscaBytes visca_af_one_push() { return build_visca_command(ViscaCommand::AfOnePush); }
ViscaBytes visca_wb_one_push() { return build_visca_command(ViscaCommand::WbOnePush); }
ViscaBytes visca_wb_mode(std::uint8_t mode) { return build_visca_command(ViscaCommand::WbMode, mode); }
ViscaBytes visca_ae_mode(bool manual) { return build_visca_command(ViscaCommand::AeMode, manual); }
ViscaBytes visca_backlight(bool on) { return build_visca_command(ViscaCommand::Backlight, on); }
ViscaBytes visca_flicker(std::uint8_t code) { return build_visca_command(ViscaCommand::Flicker, code); }
ViscaBytes visca_flicker_alt(std::uint8_t code) { return build_visca_command(ViscaCommand::FlickerAlt, code); }
ViscaBytes visca_image_style(std::int32_t v) { return build_visca_command(ViscaCommand::ImageStyle, v); }
ViscaBytes visca_record(std::uint8_t on) { return build_visca_command(ViscaCommand::Record, on); }
ViscaBytes visca_orientation(std::int32_t v) { return build_visca_command(ViscaCommand::Orientation, v); }
ViscaBytes visca_preset_reset(std::int32_t n) { return build_visca_command(ViscaCommand::PresetReset, n); }
ViscaBytes visca_preset_set(std::int32_t n) { return build_visca_command(ViscaCommand::PresetSet, n); }
ViscaBytes visca_preset_recall(std::int32_t n) { return build_visca_command(ViscaCommand::PresetRecall, n); }
ViscaBytes visca_home() { return build_visca_command(ViscaCommand::Home); }
ViscaBytes visca_vendor_8e00(bool on) { return build_visca_command(ViscaCommand::Vendor8e00, on); }
ViscaBytes visca_vendor_8e01(std::int32_t v) { return build_visca_command(ViscaCommand::Vendor8e01, v); }
ViscaBytes visca_vendor_8e01_b(std::int32_t v) { return build_visca_command(ViscaCommand::Vendor8e01B, v); }
ViscaBytes visca_track_speed(std::int32_t v) { return build_visca_command(ViscaCommand::TrackSpeed, v); }
ViscaBytes visca_auto_zoom(std::int32_t v) { return build_visca_command(ViscaCommand::AutoZoom, v); }
ViscaBytes visca_only_me(std::uint8_t on) { return build_visca_command(ViscaCommand::OnlyMe, on); }
ViscaBytes visca_ai_tracking(bool on) { return build_visca_command(ViscaCommand::AiTracking, on); }

ViscaBytes visca_track_speed_block(std::int32_t speed, std::uint8_t first_flag, std::int32_t first_value,
                                   std::uint8_t second_flag, std::int32_t second_value)
{
    ViscaBytes p = packet_start(10);
    p.insert(p.end(), {0x8E, 0x02});
    p.push_back(static_cast<std::uint8_t>(std::clamp(speed, 0, 5)));
    p.push_back(first_flag);
    p.push_back(static_cast<std::uint8_t>(std::clamp(first_value, 1, 10)));
    p.push_back(second_flag);
    p.push_back(static_cast<std::uint8_t>(std::clamp(second_value, 1, 10)));
    p.push_back(kTerminator);
    return p;
}

PanTiltDirection pan_tilt_direction_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < std::size(kDirectionNames); ++i)
        if (kDirectionNames[i] == name) return static_cast<PanTiltDirection>(i);
    return PanTiltDirection::stop;
}

ViscaBytes visca_pan_tilt_drive(PanTiltDirection direction, std::int32_t pan_speed, std::int32_t tilt_speed)
{
    auto d = static_cast<std::size_t>(direction);
    if (d > 8) d = 8;
    ViscaBytes p = packet_start(9);
    p.insert(p.end(), {0x06, 0x01});
    p.push_back(static_cast<std::uint8_t>(std::clamp(pan_speed, 1, 24)));
    p.push_back(static_cast<std::uint8_t>(std::clamp(tilt_speed, 1, 23)));
    p.push_back(kPanBytes[d]);
    p.push_back(kTiltBytes[d]);
    p.push_back(kTerminator);
    return p;
}

ViscaBytes visca_direct_value(std::uint8_t command_byte, std::uint8_t value)
{
    ViscaBytes p = packet_start(9);
    p.push_back(0x04);
    p.push_back(command_byte);
    append_nibbles(p, value);
    p.push_back(kTerminator);
    return p;
}

ViscaBytes visca_iris_direct(std::uint8_t value) { return build_visca_command(ViscaCommand::IrisDirect, value); }
ViscaBytes visca_shutter_direct(std::uint8_t code) { return build_visca_command(ViscaCommand::ShutterDirect, code); }
ViscaBytes visca_exp_comp_direct(std::uint8_t code) { return build_visca_command(ViscaCommand::ExpCompDirect, code); }
ViscaBytes visca_red_gain_direct(std::uint8_t value) { return build_visca_command(ViscaCommand::RedGainDirect, value); }
ViscaBytes visca_blue_gain_direct(std::uint8_t value)
{
    return build_visca_command(ViscaCommand::BlueGainDirect, value);
}
ViscaBytes visca_color_temp_direct(std::uint16_t kelvin)
{
    return build_visca_command(ViscaCommand::ColorTempDirect, kelvin);
}
ViscaBytes visca_zoom_direct(double ratio) { return zoom_direct(ViscaCommand::ZoomDirect, ratio, 100.0); }
ViscaBytes visca_zoom_direct_fine(double ratio) { return zoom_direct(ViscaCommand::ZoomDirectFine, ratio, 1000.0); }

// ---------------------------------------------------------------------------------------

ViscaBytes encode_visca_ip_header(const ViscaIpPacket& packet)
{
    ViscaBytes out;
    out.reserve(kViscaIpHeaderSize + packet.payload.size());
    const auto type = static_cast<std::uint16_t>(packet.payload_type);
    const auto len = static_cast<std::uint16_t>(packet.payload.size() & 0xFFFF);
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(packet.sequence >> shift));
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return out;
}

std::optional<ViscaIpPacket> decode_visca_ip_header(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kViscaIpHeaderSize) return std::nullopt;
    const auto type = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    switch (static_cast<ViscaPayloadType>(type)) {
    case ViscaPayloadType::command:
    case ViscaPayloadType::inquiry:
    case ViscaPayloadType::reply:
    case ViscaPayloadType::deviceSettingCommand:
    case ViscaPayloadType::controlCommand:
    case ViscaPayloadType::controlReply: break;
    default: return std::nullopt;
    }
    const std::size_t declared = static_cast<std::size_t>((bytes[2] << 8) | bytes[3]);
    ViscaIpPacket p;
    p.payload_type = static_cast<ViscaPayloadType>(type);
    p.sequence = (static_cast<std::uint32_t>(bytes[4]) << 24) | (static_cast<std::uint32_t>(bytes[5]) << 16) |
                 (static_cast<std::uint32_t>(bytes[6]) << 8) | static_cast<std::uint32_t>(bytes[7]);
    const std::size_t end = std::min(bytes.size(), declared + kViscaIpHeaderSize);
    p.payload.assign(bytes.begin() + kViscaIpHeaderSize, bytes.begin() + static_cast<std::ptrdiff_t>(end));
    return p;
}

// ---------------------------------------------------------------------------------------

std::string visca_shutter_label(std::uint8_t code)
{
    if (code < kShutterFirstCode || code >= kShutterFirstCode + std::size(kShutterLabels))
        return std::string(kNoLabel);
    return std::string(kShutterLabels[code - kShutterFirstCode]);
}

std::string visca_slow_shutter_label(std::uint8_t code)
{
    if (code >= std::size(kSlowShutterLabels)) return std::string(kNoLabel);
    return std::string(kSlowShutterLabels[code]);
}

namespace {

// round(v / 100) × 100 kept within 100..6400 (6400 is 0x1900, the camera's top gain).
double iso_snap(double v)
{
    const double s = std::round(v / 100.0) * 100.0;
    if (s < 101.0) return 100.0;
    if (s > 6400.0) return 6400.0;
    return s;
}

}  // namespace

std::int32_t iso_third_stop_step(std::int32_t iso, bool up)
{
    constexpr double kCubeRootOfTwo = 1.2599210498948732;
    const double value = static_cast<double>(iso);
    const double current = iso_snap(value);
    const double base = iso < 101 ? 100.0 : value;
    const double candidate =
        iso_snap(static_cast<double>(round_saturating(up ? base * kCubeRootOfTwo : base / kCubeRootOfTwo)));
    if (candidate != current) return static_cast<std::int32_t>(candidate);
    return static_cast<std::int32_t>(iso_snap(up ? value + 100.0 : value - 100.0));
}

std::string visca_hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

}  // namespace kelmar
