// Desk records: the golden file and page forms, byte-for-byte round trips, and the
// reader's rules with their exact messages.
#include "desk/desk_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace kelmar {
namespace {

// The folder comes from a compile-time macro. A missing golden file reads as an empty string, so
// the comparison fails with the whole expected text in view.
std::string golden(const char* name)
{
    std::ifstream in(std::string(KELMAR_DESK_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The desk behind both golden files: a change to a value here needs the same change in
// desk_full.json and desk_full_page.json. The first channel is filled in and the second stays at
// its defaults, so the files cover optional values that are set as well as ones that are not.
Desk full_desk()
{
    Desk d = default_desk();
    d.channels.resize(2);
    auto& c = d.channels[0];
    // The quotes in the name make the writer escape them.
    c.name = "Wide \"A\"";
    c.host = "10.0.0.5";
    c.port = 5678;
    c.is_enabled = true;
    c.record_armed = true;
    c.protocol_kind = ProtocolKind::panasonicHcRop;
    c.visca_transport = ViscaTransport::rawTCP;
    c.username = "admin";
    c.password = "secret";
    c.ndi_source = "HOST (Cam/1)";
    c.tally_key = "1";
    // The values are kind, channel and number, here with 15 and 127, the highest that MIDI itself
    // allows.
    c.midi_binding = MidiBinding{MidiBindingKind::controlChange, 15, 127};
    // Keys are given out of order, and the next line uses a negative one. The containers sort by
    // number, so the text does not depend on the order written here.
    c.preset_tracking = {{10, true}, {2, false}};
    c.preset_focus = {{-3, 1200}};
    c.preset_advanced_tracking = {{1, {true, 2, 3, 4}}};
    c.preset_stored = {10, 2, -3};
    c.preset_exposure = {{2, {true, 11, 12, 13, false, 1}}};
    c.exp_recall_enabled = true;
    d.view_mode = "ndiGrid2";
    d.speeds = {24, 1, 7};
    d.tally = {TallyKind::obs, "127.0.0.1", 4455, "tp"};
    d.midi_map.bindings["zoomIn"] = {MidiBindingKind::note, 0, 60};
    d.control = {false, 9000};
    // The values are matched to the fields by position alone. The numbers all differ, so two
    // swapped fields change the golden text.
    CameraSettings s{true, 1, 2, -3, true, 4, 5, 5600, 6, 7, 8, 9, true, 10, 11, 12, 13, 14, 15, 16};
    d.camera_state = CameraState{"2025-03-07T09:05:02Z", {StoredCamera{1, "Wide", s}}};
    d.preset_tracking_delay = 2.5;
    return d;
}

TEST(DeskJson, GoldenFileAndPageForms)
{
    Desk d = full_desk();
    EXPECT_EQ(write_desk_json(d), golden("desk_full.json"));
    // Same desk, second form: the page text carries the passwords, which the file text leaves out.
    // That is why reading the page form can give back the whole of full_desk() while the file form
    // cannot.
    EXPECT_EQ(desk_to_json(d), golden("desk_full_page.json"));
    EXPECT_EQ(write_desk_json(d).find("password"), std::string::npos);
    EXPECT_EQ(write_desk_json(d).back(), '}');  // no final newline
}

TEST(DeskJson, FileFormRoundTripsByteForByte)
{
    for (const std::string& text : {golden("desk_full.json"), write_desk_json(default_desk())}) {
        auto d = parse_desk(text);
        ASSERT_TRUE(d) << d.error();
        // Compares text rather than desks, so a change in key order, spacing or number format
        // fails too, not just a lost value.
        EXPECT_EQ(write_desk_json(*d), text);
    }
    // The page form reads back to the same desk, passwords included.
    auto page = parse_desk(golden("desk_full_page.json"));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, full_desk());
}

TEST(DeskJson, WriterFormsOfValues)
{
    Desk d = default_desk();
    // A whole number in this floating-point field keeps its ".0".
    EXPECT_NE(write_desk_json(d).find("\"presetTrackingDelay\": 1.0"), std::string::npos);
    // A desk without a camera state leaves the key out of both forms, instead of writing null.
    EXPECT_EQ(write_desk_json(d).find("cameraState"), std::string::npos);
    EXPECT_EQ(desk_to_json(d).find("cameraState"), std::string::npos);
    // JSON has no way to write NaN, so the writer puts null in its place.
    d.preset_tracking_delay = std::nan("");
    EXPECT_NE(write_desk_json(d).find("\"presetTrackingDelay\": null"), std::string::npos);
    // The helpers for single records write compact text without spaces, unlike the file form,
    // which has a space after the colon. The members come in the order of the fields.
    EXPECT_EQ(speeds_to_json({1, 2, 3}), R"({"pan":1,"tilt":2,"zoom":3})");
    EXPECT_EQ(tally_config_to_json({TallyKind::vMix, "h", 8099, "p"}),
              R"({"kind":"vMix","host":"h","port":8099,"password":"p"})");
    EXPECT_EQ(midi_map_to_json({}), R"({"bindings":{}})");
    EXPECT_EQ(serialize_port_field(9110).dump(), "9110");
    EXPECT_EQ(serialize_protocol_kind(ProtocolKind::genericVisca).dump(), "\"genericVisca\"");
    EXPECT_EQ(serialize_visca_transport(ViscaTransport::rawUDP).dump(), "\"rawUDP\"");
    // The network flag is written even when it is false.
    EXPECT_EQ(desk_to_value(d, true)["control"].dump(), R"({"enabled":true,"port":9110,"network":false})");
}

// A desk document with `channel` as its only channel record.
std::string with_channel(const std::string& channel) { return R"({"channels":[)" + channel + "]}"; }

// One row of the table below. A row with an error text must be refused with exactly that text; a
// row without one must be accepted, and its check then looks at the desk.
struct ReadCase {
    std::string text;
    std::string error;                        // expected message, empty when the read succeeds
    std::function<void(const Desk&)> check;  // run on success
};

// The reader fills in defaults and checks types, but leaves the desk rules to normalisation: a pan
// speed of 30 is read as 30, and a single channel record stays single. A number must fit its
// field's integer type, so port 70000 is refused as a u16 and port 0 is accepted. Enum names are
// matched with their case, so "OnVif" and "OBS" are refused.
TEST(DeskJson, ReaderRules)
{
    // In a map with preset numbers as keys a repeated key is allowed and the last value wins, so
    // preset 2 ends as 3. A repeated field of a record, such as a second "id", is refused as a
    // duplicate.
    const std::string big_pm = R"({"id":1,"presetFocus":{"10":1,"2":2,"2":3}})";
    const ReadCase cases[] = {
        {"{}", "", [](const Desk& d) { EXPECT_EQ(d, default_desk()); }},
        {with_channel(R"({"id":5})"), "",
         [](const Desk& d) {
             // The reader does not add the missing slots; normalize_channel_slots is what brings a
             // desk to eight.
             ASSERT_EQ(d.channels.size(), 1u);
             EXPECT_EQ(d.channels[0].id, 5u);
             EXPECT_EQ(d.channels[0].name, "CAM 1");  // the slot-1 default, whatever the id
             EXPECT_EQ(d.channels[0].port, 52381);
         }},
        {with_channel(R"({"protocolKind":"canonCinemaEOS"})"), "",
         [](const Desk& d) {
             // This name is still accepted but becomes genericVisca, and the next save writes the
             // new name. Reading and saving such a file therefore changes it.
             EXPECT_EQ(d.channels[0].protocol_kind, ProtocolKind::genericVisca);
             EXPECT_NE(write_desk_json(d).find("\"genericVisca\""), std::string::npos);
         }},
        {with_channel(big_pm), "",
         [](const Desk& d) {
             EXPECT_EQ(d.channels[0].preset_focus, (std::map<std::int32_t, std::int32_t>{{2, 3}, {10, 1}}));
             // The order is by number: sorted as text, "10" would come before "2".
             EXPECT_LT(write_desk_json(d).find("\"2\": 3"), write_desk_json(d).find("\"10\": 1"));
         }},
        {with_channel(R"({"presetStored":[3,1,3]})"), "",
         [](const Desk& d) { EXPECT_EQ(d.channels[0].preset_stored, (std::set<std::int32_t>{1, 3})); }},
        {R"({"cameraState":null})", "", [](const Desk& d) { EXPECT_FALSE(d.camera_state); }},
        {R"({"tally":{"kind":"vMix"},"control":{}})", "",
         [](const Desk& d) {
             // Fields missing from a record that is present get their defaults: port 8099 and
             // empty texts here, an enabled control on port 9110 below.
             EXPECT_EQ(d.tally, (TallyConfig{TallyKind::vMix, "", 8099, ""}));
             EXPECT_EQ(d.control, (ControlConfig{true, 9110}));
         }},
        {R"({"control":{"network":true,"port":0}})", "",
         [](const Desk& d) { EXPECT_EQ(d.control, (ControlConfig{true, 0, true})); }},
        {R"({"speeds":{"pan":30}})", "", [](const Desk& d) { EXPECT_EQ(d.speeds, (Speeds{30, 10, 4})); }},
        {R"({"presetTrackingDelay":2})", "", [](const Desk& d) { EXPECT_EQ(d.preset_tracking_delay, 2.0); }},
        {with_channel(R"({"tallyKey":null,"midiBinding":null,"futureKey":{"a":[1]}})"), "",
         [](const Desk& d) {
             // For an optional field null means the same as leaving it out. An unknown key is
             // skipped together with its nested value and is gone after the next save.
             EXPECT_FALSE(d.channels[0].tally_key);
             EXPECT_EQ(write_desk_json(d).find("futureKey"), std::string::npos);
         }},
        {R"({"midiMap":{"bindings":{"a":{"kind":"note","channel":1,"number":2},"a":{"kind":"note","channel":3,"number":4}}}})",
         "", [](const Desk& d) { EXPECT_EQ(d.midi_map.bindings.at("a"), (MidiBinding{MidiBindingKind::note, 3, 4})); }},
        {R"({"cameraState":{"takenAt":"t","cameras":[{"id":2,"name":"n","settings":{"exposureAuto":true,"shutterCode":1,"iso":2,"exposureCompensation":3,"backlight":false,"flicker":4,"wbMode":5,"colorTemperature":6,"redGain":7,"blueGain":8,"focusAuto":true,"focusPosition":9,"imageStyle":10,"brightness":11,"contrast":12,"saturation":13,"sharpness":14,"hue":15}}]}})",
         "",
         [](const Desk& d) {
             ASSERT_TRUE(d.camera_state);
             // The text above has no entry for these two fields, and both read as 18. Most other
             // settings have no such fallback: the first refusal below is the same record without
             // its hue.
             EXPECT_EQ(d.camera_state->cameras[0].settings.rb_red, 18);
             EXPECT_EQ(d.camera_state->cameras[0].settings.rb_blue, 18);
         }},

        // Refusals, with the reader's exact texts.
        {R"({"cameraState":{"takenAt":"t","cameras":[{"id":2,"name":"n","settings":{"exposureAuto":true,"shutterCode":1,"iso":2,"exposureCompensation":3,"backlight":false,"flicker":4,"wbMode":5,"colorTemperature":6,"redGain":7,"blueGain":8,"focusAuto":true,"focusPosition":9,"imageStyle":10,"brightness":11,"contrast":12,"saturation":13,"sharpness":14}}]}})",
         "missing field `hue` at line 1 column 340", nullptr},
        {with_channel(R"({"port":70000})"), "invalid value: integer `70000`, expected u16 at line 1 column 26", nullptr},
        {with_channel(R"({"port":-1})"), "invalid value: integer `-1`, expected u16 at line 1 column 23", nullptr},
        {with_channel(R"({"id":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 21", nullptr},
        {with_channel(R"({"port":80.0})"), "invalid type: floating point `80.0`, expected u16 at line 1 column 25", nullptr},
        {with_channel(R"({"protocolKind":"OnVif"})"),
         "unknown variant `OnVif`, expected one of `obsbotTail2`, `canonCinemaEOS`, `genericVisca`, `panasonicAW`, "
         "`katoVision`, `onvif`, `obsbotTailAir`, `panasonicHcRop` at line 1 column 36",
         nullptr},
        {with_channel(R"({"protocolKind":4})"), "invalid type: integer `4`, expected enum ProtocolKind at line 1 column 30",
         nullptr},
        {with_channel(R"({"viscaTransport":"tcp"})"),
         "unknown variant `tcp`, expected one of `encapsulatedUDP`, `rawTCP`, `rawUDP` at line 1 column 36", nullptr},
        {R"({"tally":{"kind":"OBS"}})",
         "unknown variant `OBS`, expected one of `none`, `tarvo`, `vMix`, `obs`, `atem` at line 1 column 22", nullptr},
        {with_channel(R"({"midiBinding":{"kind":"pitch","channel":0,"number":1}})"),
         "unknown variant `pitch`, expected `note` or `controlChange` at line 1 column 43", nullptr},
        {with_channel(R"({"midiBinding":{"kind":"note","channel":16,"number":256}})"),
         "invalid value: integer `256`, expected u8 at line 1 column 68", nullptr},
        {with_channel(R"({"midiBinding":{"kind":"note","number":1}})"), "missing field `channel` at line 1 column 54",
         nullptr},
        {with_channel(R"({"presetFocus":{"a":1}})"),
         "invalid value: expected key to be a number in quotes at line 1 column 32", nullptr},
        {with_channel(R"({"presetExposure":{"1":{"exposureAuto":true}}})"),
         "missing field `shutterCode` at line 1 column 57", nullptr},
        {with_channel(R"({"presetAdvancedTracking":{"1":[]}})"),
         "invalid type: sequence, expected struct PresetAdvancedTracking at line 1 column 46", nullptr},
        {with_channel(R"({"id":1,"id":1})"), "duplicate field `id` at line 1 column 25", nullptr},
        {R"({"viewMode":"four","viewMode":"four"})", "duplicate field `viewMode` at line 1 column 29", nullptr},
        {with_channel(R"({"tallyKey":5})"), "invalid type: integer `5`, expected a string at line 1 column 26", nullptr},
        {R"({"speeds":null})", "invalid type: null, expected struct Speeds at line 1 column 14", nullptr},
        {R"({"channels":{}})", "invalid type: map, expected a sequence at line 1 column 14", nullptr},
        {R"({"channels":[[]]})", "invalid type: sequence, expected struct ChannelConfig at line 1 column 15", nullptr},
        {R"({"control":[]})", "invalid type: sequence, expected struct ControlConfig at line 1 column 13", nullptr},
        {R"({"midiMap":5})", "invalid type: integer `5`, expected struct MidiControlMap at line 1 column 12", nullptr},
        {R"({"cameraState":{"cameras":[]}})", "missing field `takenAt` at line 1 column 29", nullptr},
        {R"({"cameraState":{"takenAt":"t","cameras":[{}]}})", "missing field `id` at line 1 column 43", nullptr},
        {R"({"presetTrackingDelay":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 26", nullptr},
        {R"({"presetTrackingDelay":1e400})", "number out of range at line 1 column 28", nullptr},
        {R"({"presetTrackingDelay":-1e400})", "number out of range at line 1 column 29", nullptr},
        {R"({"presetTrackingDelay":null})", "invalid type: null, expected f64 at line 1 column 27", nullptr},
        {R"({"presetTrackingDelay":1e308})", "", [](const Desk& d) {
             // 1e308 still fits in a double and survives a write and a read, while 1e400 of either
             // sign is out of range and refused.
             EXPECT_EQ(d.preset_tracking_delay, 1e308);
             EXPECT_EQ(parse_desk(write_desk_json(d))->preset_tracking_delay, 1e308);
         }},
        {R"([])", "invalid type: sequence, expected struct Desk at line 1 column 2", nullptr},
        {"{} x", "trailing characters at line 1 column 4", nullptr},
        {"", "EOF while parsing a value at line 1 column 0", nullptr},
    };
    for (const auto& c : cases) {
        auto d = parse_desk(c.text);
        // An empty error text is what marks a row as one that must succeed.
        if (c.error.empty()) {
            // A wrong outcome ends the whole test here, because the next line uses the desk; rows
            // further down are then not run. A wrong message further below is reported and the
            // loop goes on.
            ASSERT_TRUE(d) << c.text << "\n" << d.error();
            if (c.check) c.check(*d);
        } else {
            ASSERT_FALSE(d) << c.text;
            // The position is part of the expected text, and the column counts from 1 up to the
            // last character read. For port 70000 the text before the number is 13 characters for
            // the channel list and 8 for the key, so its five digits end at column 26. A missing
            // field is reported at the closing brace of its record, a duplicate at the end of the
            // second key.
            EXPECT_EQ(d.error(), c.error) << c.text;
        }
    }
}

TEST(DeskJson, SingleValueReadersAndNames)
{
    auto v = parse_json(R"({"pan":1,"tilt":2})");
    ASSERT_TRUE(v);
    auto s = read_desk_speeds(*v);
    ASSERT_TRUE(s);
    // Zoom is missing from the text and gets its default of 4.
    EXPECT_EQ(*s, (Speeds{1, 2, 4}));
    // Two layers: the outer result says the read succeeded, the inner optional is empty because
    // null stands for no camera state.
    auto cs = read_camera_state(JsonValue::make_null());
    ASSERT_TRUE(cs);
    EXPECT_FALSE(*cs);
    auto bad = read_desk_control(*parse_json(R"({"port":"x"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected u16");  // no position on a value

    // Field numbers start at 1, which leaves 0 for a name that is not a field. The match depends
    // on case, so "ID" gives 0.
    EXPECT_EQ(channel_config_field_of("id"), 1u);
    EXPECT_EQ(channel_config_field_of("password"), 10u);
    EXPECT_EQ(channel_config_field_of("expRecallEnabled"), 19u);
    EXPECT_EQ(channel_config_field_of("ID"), 0u);

    // Two names lead to genericVisca, but the enum value has one name when written, so the older
    // spelling does not come back.
    EXPECT_EQ(*protocol_kind_from_name("canonCinemaEOS"), ProtocolKind::genericVisca);
    EXPECT_EQ(protocol_kind_name(ProtocolKind::panasonicHcRop), "panasonicHcRop");
    EXPECT_FALSE(protocol_kind_from_name("Onvif"));
    EXPECT_EQ(*tally_kind_from_name("vMix"), TallyKind::vMix);
    // The same message as the document reader gives for a bad name, without the position at the
    // end.
    EXPECT_EQ(tally_kind_from_name("vmix").error(),
              "unknown variant `vmix`, expected one of `none`, `tarvo`, `vMix`, `obs`, `atem`");
    EXPECT_EQ(*visca_transport_from_name("rawUDP"), ViscaTransport::rawUDP);
    EXPECT_EQ(*midi_binding_kind_from_name("controlChange"), MidiBindingKind::controlChange);
}

}  // namespace
}  // namespace kelmar
