// Byte-exact tables for the VISCA codec: every builder, the inquiry packets, reply
// classification, payload values, the VISCA-over-IP header, error texts, shutter labels
// and ISO steps.
#include "transport/visca_codec.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
#include <limits>
#include <sstream>

using namespace kelmar;

namespace {

// Turns text such as "81 FF" into bytes, splitting at blanks. An empty text gives no bytes, and a
// token that isn't hexadecimal throws. Values above FF would be cut to their low eight bits, so
// each byte needs its own token.
ViscaBytes hex(std::string_view text)
{
    ViscaBytes out;
    std::istringstream in{std::string(text)};
    std::string b;
    while (in >> b) out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

// The packet is built when the table is set up, so an exception in a builder ends the test before
// any row is compared.
struct BuilderCase {
    const char* what;
    ViscaBytes got;
    const char* want;
};

}  // namespace

// Out-of-range arguments are pulled to the nearest allowed value and still give a valid packet.
// Image style 5 is sent as 3 and -1 as 0; pan speed 30 becomes 18 hex and tilt speed 30 becomes 17
// hex, since the two axes have different maximums, and both start at 1. Preset numbers count from
// 1 but are sent from 0, so preset 10 goes out as 09, and both 0 and 1 as 00.
TEST(ViscaCodec, BuildersProduceExactPackets)
{
    // Zoom ratios are scaled by 100 in the coarse form and 1000 in the fine one, so 1.0 gives 64
    // or 3E8 hex. Halves round away from zero: 1.125 becomes 113, and -1.125 becomes -113, sent as
    // the 16-bit pattern FF8F. Not-a-number must be caught, because converting it to an integer is
    // undefined in C++; it is sent as zero.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Direct values are split into four nibbles, high one first, each in a byte of its own: 200 is
    // C8 hex and goes out as 00 00 0C 08, and 5600 is 15E0 hex and goes out as 01 05 0E 00. This
    // keeps the data bytes clear of FF, which ends a packet. Each row holds a whole packet,
    // including the address byte and the final FF.
    const BuilderCase cases[] = {
        {"zoom tele 3", visca_zoom_tele(3), "81 01 04 07 23 FF"},
        {"zoom wide 7", visca_zoom_wide(7), "81 01 04 07 37 FF"},
        {"zoom stop", visca_zoom_stop(), "81 01 04 07 00 FF"},
        {"focus far 0", visca_focus_far(0), "81 01 04 08 20 FF"},
        {"focus near 5", visca_focus_near(5), "81 01 04 08 35 FF"},
        {"focus stop", visca_focus_stop(), "81 01 04 08 00 FF"},
        {"af one push", visca_af_one_push(), "81 01 04 18 01 FF"},
        {"wb one push", visca_wb_one_push(), "81 01 04 10 05 FF"},
        {"wb mode 5", visca_wb_mode(5), "81 01 04 35 05 FF"},
        {"ae manual", visca_ae_mode(true), "81 01 04 39 03 FF"},
        {"ae auto", visca_ae_mode(false), "81 01 04 39 00 FF"},
        {"backlight on", visca_backlight(true), "81 01 04 33 02 FF"},
        {"backlight off", visca_backlight(false), "81 01 04 33 03 FF"},
        {"flicker 2", visca_flicker(2), "81 01 04 23 02 FF"},
        {"flicker alt 1", visca_flicker_alt(1), "81 01 04 32 01 FF"},
        {"image style 5", visca_image_style(5), "81 01 04 40 03 FF"},
        {"image style -1", visca_image_style(-1), "81 01 04 40 00 FF"},
        {"image style 2", visca_image_style(2), "81 01 04 40 02 FF"},
        {"record 1", visca_record(1), "81 01 04 66 01 FF"},
        {"record 0", visca_record(0), "81 01 04 66 00 FF"},
        {"orientation 3", visca_orientation(3), "81 01 04 67 01 FF"},
        {"orientation 0", visca_orientation(0), "81 01 04 67 00 FF"},
        {"orientation -2", visca_orientation(-2), "81 01 04 67 00 FF"},
        {"preset reset 1", visca_preset_reset(1), "81 01 04 3F 00 00 FF"},
        {"preset set 0", visca_preset_set(0), "81 01 04 3F 01 00 FF"},
        {"preset recall -4", visca_preset_recall(-4), "81 01 04 3F 02 00 FF"},
        {"preset recall 10", visca_preset_recall(10), "81 01 04 3F 02 09 FF"},
        {"preset set 256", visca_preset_set(256), "81 01 04 3F 01 FF FF"},
        {"preset set 300", visca_preset_set(300), "81 01 04 3F 01 FF FF"},
        {"home", visca_home(), "81 01 06 04 FF"},
        {"8e00 on", visca_vendor_8e00(true), "81 01 8E 00 02 FF"},
        {"8e00 off", visca_vendor_8e00(false), "81 01 8E 00 03 FF"},
        {"8e01 7", visca_vendor_8e01(7), "81 01 8E 01 03 FF"},
        {"8e01 -1", visca_vendor_8e01(-1), "81 01 8E 01 00 FF"},
        {"8e01 2", visca_vendor_8e01(2), "81 01 8E 01 02 FF"},
        {"8e01_b 2", visca_vendor_8e01_b(2), "81 01 8E 01 01 FF"},
        {"8e01_b 0", visca_vendor_8e01_b(0), "81 01 8E 01 00 FF"},
        {"track speed 5", visca_track_speed(5), "81 01 8E 02 02 FF"},
        {"track speed -3", visca_track_speed(-3), "81 01 8E 02 00 FF"},
        {"track block", visca_track_speed_block(9, 1, 0, 0, 20), "81 01 8E 02 05 01 01 00 0A FF"},
        {"track block in range", visca_track_speed_block(3, 0, 4, 1, 10), "81 01 8E 02 03 00 04 01 0A FF"},
        {"auto zoom -1", visca_auto_zoom(-1), "81 01 8E 03 00 FF"},
        {"auto zoom 9", visca_auto_zoom(9), "81 01 8E 03 07 FF"},
        {"only me 1", visca_only_me(1), "81 01 8E 04 01 FF"},
        {"ai tracking on", visca_ai_tracking(true), "81 01 7E 04 3A 02 FF"},
        {"ai tracking off", visca_ai_tracking(false), "81 01 7E 04 3A 03 FF"},
        {"pan-tilt stop 5 5", visca_pan_tilt_drive(PanTiltDirection::stop, 5, 5), "81 01 06 01 05 05 03 03 FF"},
        {"pan-tilt speeds low", visca_pan_tilt_drive(PanTiltDirection::up, 0, -3), "81 01 06 01 01 01 03 01 FF"},
        {"pan-tilt speeds high", visca_pan_tilt_drive(PanTiltDirection::downRight, 30, 30), "81 01 06 01 18 17 02 02 FF"},
        {"direct 4D 200", visca_direct_value(0x4D, 200), "81 01 04 4D 00 00 0C 08 FF"},
        {"direct A5 0", visca_direct_value(kViscaHue, 0), "81 01 04 A5 00 00 00 00 FF"},
        {"iris 0x11", visca_iris_direct(0x11), "81 01 04 4B 00 00 01 01 FF"},
        {"shutter 0x21", visca_shutter_direct(0x21), "81 01 04 4A 00 00 02 01 FF"},
        {"exp comp 18", visca_exp_comp_direct(18), "81 01 04 4E 00 00 01 02 FF"},
        {"red gain FF", visca_red_gain_direct(0xFF), "81 01 04 43 00 00 0F 0F FF"},
        {"blue gain 0", visca_blue_gain_direct(0), "81 01 04 44 00 00 00 00 FF"},
        {"colour temperature 5600", visca_color_temp_direct(5600), "81 01 04 20 01 05 0E 00 FF"},
        {"zoom 1.0 coarse", visca_zoom_direct(1.0), "81 01 04 47 00 00 06 04 FF"},
        {"zoom 1.0 fine", visca_zoom_direct_fine(1.0), "81 01 04 47 00 03 0E 08 FF"},
        {"zoom 12.0 coarse", visca_zoom_direct(12.0), "81 01 04 47 00 04 0B 00 FF"},
        {"zoom 12.0 fine", visca_zoom_direct_fine(12.0), "81 01 04 47 02 0E 0E 00 FF"},
        {"zoom half rounds away", visca_zoom_direct(1.125), "81 01 04 47 00 00 07 01 FF"},
        {"zoom negative half", visca_zoom_direct(-1.125), "81 01 04 47 0F 0F 08 0F FF"},
        {"zoom not-a-number", visca_zoom_direct_fine(nan), "81 01 04 47 00 00 00 00 FF"},
        {"zoom saturates", visca_zoom_direct_fine(1e12), "81 01 04 47 0F 0F 0F 0F FF"},
    };
    // Both sides pass through the same formatter, so a failure prints readable bytes beside the
    // row's name.
    for (const auto& c : cases) EXPECT_EQ(visca_hex(c.got), visca_hex(hex(c.want))) << c.what;
}

TEST(ViscaCodec, PanTiltDirectionsAndTheirNames)
{
    // name, XX, YY
    const std::tuple<const char*, PanTiltDirection, const char*> rows[] = {
        {"up", PanTiltDirection::up, "03 01"},           {"down", PanTiltDirection::down, "03 02"},
        {"left", PanTiltDirection::left, "01 03"},       {"right", PanTiltDirection::right, "02 03"},
        {"upLeft", PanTiltDirection::upLeft, "01 01"},   {"upRight", PanTiltDirection::upRight, "02 01"},
        {"downLeft", PanTiltDirection::downLeft, "01 02"}, {"downRight", PanTiltDirection::downRight, "02 02"},
        {"stop", PanTiltDirection::stop, "03 03"},       {"UP", PanTiltDirection::stop, "03 03"},
        {"", PanTiltDirection::stop, "03 03"},
    };
    // The first direction byte is pan, with 1 for left, 2 for right and 3 for no movement; the
    // second is tilt, with 1 for up, 2 for down and 3 for none. Names are matched with their exact
    // case, and an unknown or empty one gives stop, so a misspelt direction can't set the camera
    // moving.
    for (const auto& [name, dir, bytes] : rows) {
        EXPECT_EQ(pan_tilt_direction_from_name(name), dir) << name;
        EXPECT_EQ(visca_hex(visca_pan_tilt_drive(pan_tilt_direction_from_name(name), 1, 1)),
                  std::string("81 01 06 01 01 01 ") + bytes + " FF")
            << name;
    }
}

TEST(ViscaCodec, InquiryPacketsAndNames)
{
    // The position of a row is the number of its inquiry, so the order must follow the enum, and a
    // new inquiry needs its row at the matching place. The bytes listed are only the middle part;
    // the loop adds 81 09 in front and FF behind.
    const std::pair<const char*, const char*> rows[kViscaInquiryCount] = {
        {"PanTiltPosition", "06 12"},  {"ZoomPosition", "04 47"},         {"FocusMode", "04 38"},
        {"FocusPosition", "04 48"},    {"ExposureMode", "04 39"},         {"Shutter", "04 4A"},
        {"Gain", "04 4C"},             {"Iris", "04 4B"},                 {"Backlight", "04 33"},
        {"ExposureCompensation", "04 4E"}, {"Flicker", "04 55"},          {"ImageStyle", "04 40"},
        {"Brightness", "04 4D"},       {"Contrast", "04 A2"},             {"Saturation", "04 A3"},
        {"Sharpness", "04 A4"},        {"Hue", "04 A5"},                  {"WhiteBalanceMode", "04 35"},
        {"RedGain", "04 43"},          {"BlueGain", "04 44"},             {"ColorTemperature", "04 20"},
        {"Record", "04 66"},           {"Orientation", "04 67"},          {"AiTracking", "8E 00"},
        {"TrackMode", "8E 01"},        {"TrackSpeed", "8E 02"},           {"AutoZoom", "8E 03"},
        {"OnlyMe", "8E 04"},           {"AiTrackingGeneric", "7E 04 3A"}, {"FlickerKato", "04 32"},
        {"SharpnessKato", "04 42"},
    };
    // Number, enum value, name and packet are checked against each other in all directions, so a
    // table that slipped by one entry can't pass.
    for (unsigned n = 0; n < kViscaInquiryCount; ++n) {
        const auto kind = visca_inquiry_from_number(n);
        ASSERT_TRUE(kind);
        EXPECT_EQ(static_cast<unsigned>(*kind), n);
        EXPECT_EQ(visca_inquiry_name(*kind), rows[n].first);
        EXPECT_EQ(visca_inquiry_from_name(rows[n].first), kind);
        EXPECT_EQ(visca_hex(build_visca_inquiry(*kind)), std::string("81 09 ") + rows[n].second + " FF") << n;
    }
    // The count is 31, so the numbers run from 0 to 30 and 31 is the first one refused. Names are
    // matched by exact case, which is why the lower-case gain isn't found.
    EXPECT_FALSE(visca_inquiry_from_number(31));
    EXPECT_FALSE(visca_inquiry_from_name("gain"));
    // This inquiry has three middle bytes where the others have two, so code must not assume a
    // fixed packet length of five.
    EXPECT_EQ(build_visca_inquiry(ViscaInquiry::AiTrackingGeneric).size(), 6u);
    // A kind past the table is refused, not taken for another kind.
    EXPECT_THROW(build_visca_inquiry(static_cast<ViscaInquiry>(kViscaInquiryCount)), std::out_of_range);
    EXPECT_THROW(build_visca_inquiry(static_cast<ViscaInquiry>(255)), std::out_of_range);
}

TEST(ViscaCodec, ReplyClassification)
{
    // The high half of the second byte decides the kind: 4 is an acknowledgement, 5 a completion
    // and 6 an error. For an acknowledgement the low half is kept as the socket number, so 41
    // gives socket 1; for the other two it is ignored.
    EXPECT_EQ(parse_visca_reply(hex("90 41 FF")), ViscaReply::ack(1));
    EXPECT_EQ(parse_visca_reply(hex("A0 42 FF")), ViscaReply::ack(2));  // the address byte is not checked
    EXPECT_EQ(parse_visca_reply(hex("90 50 FF")), ViscaReply::completion({}));
    // Only the last FF is removed as the terminator. One in the middle stays in the payload, so
    // finding where a packet ends is not this function's task.
    EXPECT_EQ(parse_visca_reply(hex("90 50 02 FF 03 FF")), ViscaReply::completion(hex("02 03")));
    EXPECT_EQ(parse_visca_reply(hex("90 51 00 00 0C 08 FF")), ViscaReply::completion(hex("00 00 0C 08")));
    EXPECT_EQ(parse_visca_reply(hex("90 60 02 FF")), ViscaReply::error(0x02));
    EXPECT_EQ(parse_visca_reply(hex("90 61 41 FF")), ViscaReply::error(0x41));
    // An error reply that stops before its code is still an error, with code 0. Anything too short
    // or of another kind comes back whole as other, so no input makes the parser fail.
    EXPECT_EQ(parse_visca_reply(hex("90 60")), ViscaReply::error(0));
    EXPECT_EQ(parse_visca_reply(hex("90")), ViscaReply::other(hex("90")));
    EXPECT_EQ(parse_visca_reply(ViscaBytes{}), ViscaReply::other({}));
    EXPECT_EQ(parse_visca_reply(hex("90 38 FF")), ViscaReply::other(hex("90 38 FF")));
}

TEST(ViscaCodec, PayloadValue)
{
    // Each byte gives its low nibble, first byte highest, and the upper half is dropped: 1A 2B
    // gives AB. With more than eight bytes the earliest nibbles are pushed out of the 32 bits, so
    // nine bytes keep the last eight.
    EXPECT_EQ(visca_payload_value(hex("01 02 03 04")), 0x1234u);
    EXPECT_EQ(visca_payload_value(hex("1A 2B")), 0xABu);
    EXPECT_EQ(visca_payload_value(hex("01 02 03 04 05 06 07 08 09")), 0x23456789u);
    EXPECT_EQ(visca_payload_value(ViscaBytes{}), 0u);
    EXPECT_EQ(visca_payload_value(hex("0F 0F 0F 0F 0F 0F 0F 0F")), 0xFFFFFFFFu);
}

TEST(ViscaCodec, ViscaOverIpHeader)
{
    // The header has eight bytes, high byte first: two for the type, two for the payload length
    // and four for the sequence number. Here 00 05 is the length of the five-byte inquiry that
    // follows.
    EXPECT_EQ(visca_hex(encode_visca_ip_header({hex("81 09 04 47 FF"), 1, ViscaPayloadType::inquiry})),
              "01 10 00 05 00 00 00 01 81 09 04 47 FF");
    EXPECT_EQ(visca_hex(encode_visca_ip_header({hex("01"), 0, ViscaPayloadType::controlCommand})),
              "02 00 00 01 00 00 00 00 01");
    EXPECT_EQ(visca_hex(encode_visca_ip_header({{}, 0xA1B2C3D4, ViscaPayloadType::deviceSettingCommand})),
              "01 20 00 00 A1 B2 C3 D4");
    // The length field keeps the low 16 bits of a longer payload.
    const auto long_one = encode_visca_ip_header({ViscaBytes(0x10002, 0), 7, ViscaPayloadType::command});
    // The payload is sent in full although its length of 10002 hex doesn't fit the field, which
    // then says 2. A receiver going by the field would take just the first two bytes.
    EXPECT_EQ(long_one.size(), 0x10002u + 8u);
    EXPECT_EQ(visca_hex(std::span(long_one).first(8)), "01 00 00 02 00 00 00 07");

    // Seven bytes can't hold a header. The two lines after it have full headers but type values
    // that aren't known, and those are refused as well.
    EXPECT_FALSE(decode_visca_ip_header(hex("01 11 00 00 00 00 00")));
    EXPECT_FALSE(decode_visca_ip_header(hex("03 00 00 01 00 00 00 01 90")));
    EXPECT_FALSE(decode_visca_ip_header(hex("01 12 00 01 00 00 00 01 90")));
    // The header announces ten payload bytes and only three are there. The packet is still
    // accepted with what arrived, so a caller must not take the declared length for the real one.
    const auto r = decode_visca_ip_header(hex("01 11 00 0A 00 00 00 05 90 41 FF"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload_type, ViscaPayloadType::reply);
    EXPECT_EQ(r->sequence, 5u);
    EXPECT_EQ(r->payload, hex("90 41 FF"));
    const auto c = decode_visca_ip_header(hex("02 01 00 01 00 00 00 09 01"));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (ViscaIpPacket{hex("01"), 9, ViscaPayloadType::controlReply}));
    // Bytes beyond the declared length are ignored.
    EXPECT_EQ(decode_visca_ip_header(hex("01 11 00 02 00 00 00 01 90 51 FF EE"))->payload, hex("90 51"));
    // Every known type round-trips.
    for (auto t : {ViscaPayloadType::command, ViscaPayloadType::inquiry, ViscaPayloadType::reply,
                   ViscaPayloadType::deviceSettingCommand, ViscaPayloadType::controlCommand,
                   ViscaPayloadType::controlReply}) {
        // The highest sequence number shows that all 32 bits survive both directions.
        const ViscaIpPacket p{hex("81 01 06 04 FF"), 0xFFFFFFFF, t};
        EXPECT_EQ(decode_visca_ip_header(encode_visca_ip_header(p)), p);
    }
}

TEST(ViscaCodec, ErrorTexts)
{
    EXPECT_EQ(ViscaError::not_connected().text(), "Not connected");
    EXPECT_EQ(ViscaError::no_reply().text(), "No reply from camera");
    EXPECT_EQ(ViscaError::malformed().text(), "Malformed reply");
    // Codes without a text of their own are shown as two upper-case hex digits. Code 00 is among
    // them, and it is also what the reply parser reports for an error that carries no code.
    const std::pair<std::uint8_t, const char*> camera[] = {
        {0x01, "Message length error"},
        {0x02, "Syntax error \u2014 command not supported"},
        {0x03, "Command buffer full"},
        {0x04, "Command cancelled"},
        {0x05, "No such socket"},
        {0x41, "Command not executable in this mode"},
        {0x00, "Camera error 0x00"},
        {0x5A, "Camera error 0x5A"},
        {0xFF, "Camera error 0xFF"},
    };
    for (const auto& [code, text] : camera) EXPECT_EQ(ViscaError::camera(code).text(), text);
    // Only code 2 counts as a syntax error. Code 41 hex means the command is known but not
    // possible at the moment, so callers can tell an unsupported command from a refused one.
    EXPECT_TRUE(ViscaError::camera(2).is_syntax_error());
    EXPECT_FALSE(ViscaError::camera(0x41).is_syntax_error());
}

TEST(ViscaCodec, ShutterLabels)
{
    const char* standard[] = {"1/8000", "1/6400", "1/5000", "1/4000", "1/3200", "1/2500", "1/2000",
                              "1/1600", "1/1250", "1/1000", "1/800",  "1/640",  "1/500",  "1/400",
                              "1/320",  "1/240",  "1/200",  "1/160",  "1/120",  "1/100",  "1/80",
                              "1/60",   "1/50",   "1/40",   "1/30",   "1/25"};
    // The standard table starts at code 9, so the 26 labels cover 09 to 22 hex. The slow table
    // starts at 0 and has 12 entries, up to 0B.
    for (int i = 0; i < 26; ++i) EXPECT_EQ(visca_shutter_label(static_cast<std::uint8_t>(9 + i)), standard[i]);
    const char* slow[] = {"1", "1/2", "1/3", "1/5", "1/8", "1/10", "1/15", "1/20", "1/25", "1/50", "1/100", "1/200"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(visca_slow_shutter_label(static_cast<std::uint8_t>(i)), slow[i]);
    // The same code means different things in the two tables: 08 has no standard label but is 1/25
    // in the slow one. Codes outside a table give a dash, so no lookup reads past the end.
    EXPECT_EQ(visca_shutter_label(0x08), "\u2014");
    EXPECT_EQ(visca_slow_shutter_label(0x08), "1/25");
    EXPECT_EQ(visca_shutter_label(0x22), "1/25");
    EXPECT_EQ(visca_shutter_label(0x23), "\u2014");
    EXPECT_EQ(visca_slow_shutter_label(0x0C), "\u2014");
    EXPECT_EQ(visca_shutter_label(0xFF), "\u2014");
}

TEST(ViscaCodec, IsoThirdStopSteps)
{
    std::vector<int> up{100};
    // Steps until a value repeats, which marks the end of the range. The limit of 20 entries stops
    // the loop if stepping never settles.
    while (up.size() < 20 && (up.size() < 2 || up.back() != up[up.size() - 2]))
        up.push_back(iso_third_stop_step(up.back(), true));
    // A step is a factor of about 1.26 in whole hundreds. At the low end rounding alone would stay
    // put, as 126 rounds back to 100, so each step moves by at least 100. The list ends with 6400
    // twice because a step at the maximum changes nothing.
    EXPECT_EQ(up, (std::vector<int>{100, 200, 300, 400, 500, 600, 800, 1000, 1300, 1600, 2000, 2500, 3200, 4000,
                                    5000, 6300, 6400, 6400}));
    std::vector<int> down{6400};
    while (down.size() < 20 && (down.size() < 2 || down.back() != down[down.size() - 2]))
        down.push_back(iso_third_stop_step(down.back(), false));
    // Going down doesn't retrace the way up: 6400 leads to 5100, while the way up passes 5000 and
    // 6300. A step up followed by one down may therefore not return to the start.
    EXPECT_EQ(down, (std::vector<int>{6400, 5100, 4000, 3200, 2500, 2000, 1600, 1300, 1000, 800, 600, 500, 400, 300,
                                      200, 100, 100}));
    // Values off the usual steps are accepted too: 150 goes up to 300.
    EXPECT_EQ(iso_third_stop_step(150, true), 300);
    EXPECT_EQ(iso_third_stop_step(0, true), 100);
    // The start value isn't first limited to 6400, which would have led to 5100; the step is taken
    // from 7000 and gives 5600.
    EXPECT_EQ(iso_third_stop_step(7000, false), 5600);
    // The largest and smallest integers must not overflow on the way; they end at the limits of
    // 6400 and 100.
    EXPECT_EQ(iso_third_stop_step(std::numeric_limits<std::int32_t>::max(), true), 6400);
    EXPECT_EQ(iso_third_stop_step(std::numeric_limits<std::int32_t>::min(), false), 100);
}
