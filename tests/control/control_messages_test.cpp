// The channel message: its labels, trims, zoom and presets from a configuration and a
// state, and its exact text.
#include "control/control_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelmar {
namespace {

// Checks the channel message from its parts up to its text. The shutter and white-balance label
// functions are called directly with small tables, then `channel_message_from` combines a
// configuration and a state into a message, and `channel_message_to_json` turns that into one
// exact string. Each test builds its own inputs, so the tests share no state and can run in any
// order.
TEST(ControlMessages, LabelsWhenTheCameraGivesNone)
{
    // Both tables below use this type: in the white-balance rows `shutter` holds the expected
    // white-balance label.
    struct Case {
        ProtocolKind kind;
        std::string camera_label;
        std::int32_t code;
        std::string shutter;
    };
    // A code means something only together with its protocol: 9 is 1/50 for `katoVision` but
    // 1/8000 for `genericVisca`. A code with no label gives a dash, unless the camera supplied its
    // own text, which wins even for code 40.
    const Case shutters[] = {
        {ProtocolKind::katoVision, "", 9, "1/50"},       {ProtocolKind::katoVision, "", 0, "1"},
        {ProtocolKind::katoVision, "", 12, "\u2014"},    {ProtocolKind::genericVisca, "", 9, "1/8000"},
        {ProtocolKind::obsbotTail2, "", 34, "1/25"},     {ProtocolKind::genericVisca, "", 8, "\u2014"},
        {ProtocolKind::genericVisca, "", 40, "\u2014"},  {ProtocolKind::genericVisca, "1/60", 40, "1/60"},
    };
    for (const auto& c : shutters)
        EXPECT_EQ(control_shutter_label(c.kind, c.camera_label, c.code), c.shutter) << c.code;

    // Here an unknown code, negative ones included, gives "?" rather than the dash.
    const Case wb[] = {
        {ProtocolKind::panasonicAW, "", 16, "R/B"}, {ProtocolKind::genericVisca, "", 16, "R/B"},
        {ProtocolKind::panasonicAW, "", 4, "3200K"}, {ProtocolKind::panasonicAW, "", 9, "VAR"},
        {ProtocolKind::genericVisca, "", 3, "1-PUSH"}, {ProtocolKind::genericVisca, "", 9, "?"},
        {ProtocolKind::genericVisca, "", -1, "?"},    {ProtocolKind::onvif, "AUTO", 3, "AUTO"},
    };
    for (const auto& c : wb) EXPECT_EQ(control_wb_label(c.kind, c.camera_label, c.code), c.shutter) << c.code;
}

TEST(ControlMessages, TrimsZoomAndPresets)
{
    struct Case {
        ProtocolKind kind;
        std::int32_t rb_red;
        std::int32_t red_trim;
    };
    // The raw value that counts as no trim depends on the protocol: 18 and 128 both give 0 in the
    // first two rows, 130 gives 2 for `katoVision`, and the Panasonic values pass through
    // unchanged.
    for (auto c : {Case{ProtocolKind::obsbotTail2, 18, 0}, Case{ProtocolKind::genericVisca, 128, 0},
                   Case{ProtocolKind::panasonicAW, -5, -5}, Case{ProtocolKind::panasonicHcRop, 7, 7},
                   Case{ProtocolKind::katoVision, 130, 2}}) {
        ChannelConfig config;
        config.protocol_kind = c.kind;
        ChannelState state;
        state.rb_red = c.rb_red;
        // One more than red, so swapped channels would fail.
        state.rb_blue = c.rb_red + 1;
        auto m = channel_message_from(0, config, state, std::nullopt);
        EXPECT_EQ(m.red_trim, c.red_trim);
        EXPECT_EQ(m.blue_trim, c.red_trim + 1);
    }
    struct Zoom {
        double ratio;
        std::optional<double> shown;
    };
    // 2.25 is exact in binary and so a true tie: it must round away from zero to 2.3, where
    // rounding half to even would give 2.2. Infinity and NaN have no JSON number, so they leave
    // the zoom empty.
    for (auto z : {Zoom{3.14159, 3.1}, Zoom{2.25, 2.3}, Zoom{-2.25, -2.3}, Zoom{1.0, 1.0},
                   Zoom{std::numeric_limits<double>::infinity(), std::nullopt},
                   Zoom{std::numeric_limits<double>::quiet_NaN(), std::nullopt}}) {
        ChannelState state;
        state.zoom_ratio = z.ratio;
        EXPECT_EQ(channel_message_from(0, {}, state, std::nullopt).zoom, z.shown) << z.ratio;
    }
    ChannelConfig config;
    // Given out of order, because the message must list presets ascending.
    config.preset_stored = {3, 1};
    // Only presets whose flag is true are listed, so 2 drops out.
    config.preset_tracking = {{1, true}, {2, false}, {5, true}};
    auto m = channel_message_from(0, config, {}, std::nullopt);
    EXPECT_EQ(m.preset_stored, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(m.preset_tracking, (std::vector<std::int32_t>{1, 5}));
}

TEST(ControlMessages, TheChannelMessageTextHasItsMembersInWireOrder)
{
    ChannelConfig config;
    config.name = "Wide \"A\"";
    config.host = "   ";
    config.is_enabled = true;  // but blank: not enabled on the wire
    config.record_armed = true;
    config.protocol_kind = ProtocolKind::genericVisca;
    ChannelState state;
    state.status = ChannelStatus::failed;
    state.status_detail = "No reply";
    state.is_recording = true;
    state.record_seconds = 61;
    state.card = CardState{true, 3600};
    state.exposure_auto = false;
    state.iso = 800;
    state.gain_label = "6dB";
    // No camera label is set, so the text comes from the code: 30 becomes 1/60.
    state.shutter_code = 30;
    state.wb_mode = 1;
    state.color_temperature = 5600;
    // Trims count from 128 for this protocol: red is 0 and blue is 120 - 128 = -8.
    state.rb_red = 128;
    state.rb_blue = 120;
    state.focus_auto = false;
    state.focus_position = 4096;
    state.focus_label = "2.0m";
    // Rounds to 12.0, and the text keeps the decimal.
    state.zoom_ratio = 12.04;
    state.ai_tracking = true;
    state.diagnostics.replies_received = 99;  // not carried
    // Channel index 2 goes out as id 3. The comparison is of whole strings, so reordering members
    // or changing number formatting fails here even if the JSON stays equivalent.
    EXPECT_EQ(channel_message_to_json(channel_message_from(2, config, state, "program")),
              R"({"type":"channel","id":3,"name":"Wide \"A\"","enabled":false,"status":"failed","statusDetail":"No reply",)"
              R"("tally":"program","recording":true,"recordSeconds":61,"card":{"present":true,"secondsLeft":3600},)"
              R"("armed":true,"exposureAuto":false,"iso":800,"gainLabel":"6dB","shutter":"1/60","shutterCode":30,)"
              R"("wb":"DAY","wbMode":1,"colorTemperature":5600,"redTrim":0,"blueTrim":-8,"focusAuto":false,)"
              R"("focusPosition":4096,"focusLabel":"2.0m","zoom":12.0,"aiTracking":true,"presetStored":[],"presetTracking":[]})");
}

}  // namespace
}  // namespace kelmar
