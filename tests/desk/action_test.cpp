// The Action reader: one table of accepted and refused inputs with their exact texts.
#include "desk/action.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmar {
namespace {

const std::string kAllNames =
    "one of `setExposureAuto`, `setBacklight`, `setFlicker`, `setExposureCompensation`, `setShutter`, "
    "`nudgeShutter`, `setExposureTime`, `setIris`, `setIso`, `nudgeIso`, `setGainAuto`, `setWbMode`, "
    "`setWbChannel`, `onePushWb`, `setRedGain`, `setBlueGain`, `setColorTemperature`, `nudgeColorTemperature`, "
    "`setFocusAuto`, `setFocusPosition`, `stepFocus`, `onePushAf`, `setBrightness`, `setContrast`, "
    "`setSaturation`, `setSharpness`, `setHue`, `setImageStyle`, `setZoom`, `zoomDrive`, `focusDrive`, "
    "`drivePanTilt`, `confirmPtzSpeed`, `home`, `recallPreset`, `storePreset`, `clearPreset`, `setRecording`, "
    "`setOrientation`, `setAiTracking`, `setTrackMode`, `setTrackSpeed`, `setAutoZoom`, `setOnlyMe`, "
    "`setInteracting`";

struct Case {
    std::string json;
    std::optional<Action> accepted;  // the action read, or
    std::string refused;             // the reader's message
};

Action home() { return Action::unit(ActionKind::home); }

TEST(ActionRecord, ReaderTable)
{
    using K = ActionKind;
    const Case cases[] = {
        // Unit kinds: no value, null, the map form of the tag, the array form.
        {R"({"type":"home"})", home(), ""},
        {R"({"type":"home","value":null})", home(), ""},
        {R"({"type":{"home":null}})", home(), ""},
        {R"(["home",null])", home(), ""},
        {R"(["home"])", std::nullopt, "invalid length 1, expected adjacently tagged enum Action"},
        {R"([])", std::nullopt, "invalid length 0, expected adjacently tagged enum Action"},
        {R"(["home",null,1])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"([7,null])", std::nullopt, "invalid type: integer `7`, expected variant identifier"},
        {R"(["bogus"])", std::nullopt, "unknown variant `bogus`, expected " + kAllNames},
        {R"({"type":"home","value":0})", std::nullopt, "invalid type: integer `0`, expected unit variant Action::Home"},
        {R"(["onePushWb",false])", std::nullopt,
         "invalid type: boolean `false`, expected unit variant Action::OnePushWb"},
        {R"({"type":"confirmPtzSpeed","value":{}})", std::nullopt,
         "invalid type: map, expected unit variant Action::ConfirmPtzSpeed"},
        {R"({"type":"onePushAf","value":"x"})", std::nullopt,
         "invalid type: string \"x\", expected unit variant Action::OnePushAf"},
        {R"({"type":{"home":0}})", std::nullopt, "invalid type: integer `0`, expected unit"},
        {R"({"type":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"type":{"home":null,"onePushAf":null}})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"type":{"Home":null}})", std::nullopt, "unknown variant `Home`, expected " + kAllNames},
        {R"({"type":3})", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"({"type":["home"]})", std::nullopt, "invalid type: sequence, expected string or map"},

        // i32 payloads.
        {R"({"type":"setIris","value":7})", Action::with_i32(K::setIris, 7), ""},
        {R"({"type":"setIris","value":7,"extra":[1,{"a":2}]})", Action::with_i32(K::setIris, 7), ""},
        {R"({"type":"setIris"})", std::nullopt, "missing field `value`"},
        {R"({"type":"setIris","value":null})", std::nullopt, "invalid type: null, expected i32"},
        {R"({"type":"setIris","value":7.5})", std::nullopt, "invalid type: floating point `7.5`, expected i32"},
        {R"({"type":"setIris","value":1e3})", std::nullopt, "invalid type: floating point `1000.0`, expected i32"},
        {R"({"type":"setIris","value":2147483648})", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"setIris","value":-2147483648})", Action::with_i32(K::setIris, INT32_MIN), ""},
        {R"({"type":"setIris","value":"7"})", std::nullopt, "invalid type: string \"7\", expected i32"},
        {R"({"type":"SetIris","value":7})", std::nullopt, "unknown variant `SetIris`, expected " + kAllNames},
        {R"({"value":7})", std::nullopt, "missing field `type`"},
        {R"({"type":"setIso","type":"setIris","value":9})", Action::with_i32(K::setIris, 9), ""},
        {R"({"value":1,"type":"recallPreset"})", Action::with_i32(K::recallPreset, 1), ""},
        {R"(["storePreset",-4])", Action::with_i32(K::storePreset, -4), ""},

        // bool, f64, text.
        {R"({"type":"setExposureAuto","value":true})", Action::with_bool(K::setExposureAuto, true), ""},
        {R"({"type":"nudgeIso","value":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"setZoom","value":3})", Action::with_f64(K::setZoom, 3.0), ""},
        {R"({"type":"setZoom","value":2.5})", Action::with_f64(K::setZoom, 2.5), ""},
        {R"({"type":"setZoom","value":"3"})", std::nullopt, "invalid type: string \"3\", expected f64"},
        {R"({"type":"setWbChannel","value":"red"})", Action::with_text(K::setWbChannel, "red"), ""},
        {R"({"type":"setWbChannel","value":1})", std::nullopt, "invalid type: integer `1`, expected a string"},

        // Record payloads.
        {R"({"type":"zoomDrive","value":{"speed":3,"direction":-1}})", Action::zoom_drive(-1, 3), ""},
        {R"({"type":"focusDrive","value":{"direction":0,"speed":0}})", Action::focus_drive(0, 0), ""},
        {R"({"type":"zoomDrive","value":[1,3]})", std::nullopt,
         "invalid type: sequence, expected struct variant Action::ZoomDrive"},
        {R"({"type":"focusDrive","value":null})", std::nullopt,
         "invalid type: null, expected struct variant Action::FocusDrive"},
        {R"({"type":"zoomDrive","value":{}})", std::nullopt, "missing field `direction`"},
        {R"({"type":"zoomDrive","value":{"direction":1}})", std::nullopt, "missing field `speed`"},
        {R"({"type":"zoomDrive","value":{"direction":1.5,"speed":1}})", std::nullopt,
         "invalid type: floating point `1.5`, expected i32"},
        {R"({"type":"drivePanTilt","value":{"direction":"up","pan":5}})", std::nullopt, "missing field `tilt`"},
        {R"({"type":"drivePanTilt","value":{"pan":5,"tilt":3,"direction":"sideways","more":1}})",
         Action::drive_pan_tilt("sideways", 5, 3), ""},
        {R"({"type":"drivePanTilt","value":{"direction":1,"pan":5,"tilt":3}})", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"drivePanTilt","value":[]})", std::nullopt,
         "invalid type: sequence, expected struct variant Action::DrivePanTilt"},

        // Other JSON values.
        {R"(null)", std::nullopt, "invalid type: null, expected adjacently tagged enum Action"},
        {R"("home")", std::nullopt, "invalid type: string \"home\", expected adjacently tagged enum Action"},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected adjacently tagged enum Action"},
        {R"(true)", std::nullopt, "invalid type: boolean `true`, expected adjacently tagged enum Action"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.json);
        ASSERT_TRUE(v) << c.json;
        auto a = action_from_value(*v);
        if (c.accepted) {
            ASSERT_TRUE(a) << c.json << "\n" << a.error();
            EXPECT_EQ(*a, *c.accepted) << c.json;
        } else {
            ASSERT_FALSE(a) << c.json;
            EXPECT_EQ(a.error(), c.refused) << c.json;
        }
        // The reader of nlohmann's tree (what a parsed message holds) agrees, except
        // where a repeated key is concerned, which nlohmann's tree keeps only once.
        auto b = action_from_value(nlohmann::json::parse(c.json));
        EXPECT_EQ(b.ok(), a.ok()) << c.json;
        if (!a && !b) {
            EXPECT_EQ(b.error(), a.error()) << c.json;
        }
    }
}

TEST(ActionRecord, EveryKindReadsItsOwnPayload)
{
    ASSERT_EQ(action_kind_names().size(), 45u);
    EXPECT_EQ(action_kind_names().front(), "setExposureAuto");
    EXPECT_EQ(action_kind_names().back(), "setInteracting");
    for (std::size_t i = 0; i < kActionKindCount; ++i) {
        auto kind = static_cast<ActionKind>(i);
        auto found = action_variant_of(action_kind_name(kind));
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, kind);
        JsonValue payload;
        switch (action_payload_of(kind)) {
        case ActionPayload::none: payload = JsonValue::make_null(); break;
        case ActionPayload::boolean: payload = JsonValue::make_bool(true); break;
        case ActionPayload::i32: payload = JsonValue::make_signed(-5); break;
        case ActionPayload::f64: payload = JsonValue::make_float(1.5); break;
        case ActionPayload::text: payload = JsonValue::make_string("t"); break;
        case ActionPayload::axis_drive: payload = *parse_json(R"({"direction":1,"speed":2})"); break;
        case ActionPayload::pan_tilt_drive: payload = *parse_json(R"({"direction":"up","pan":1,"tilt":2})"); break;
        }
        auto a = read_action_value(kind, payload);
        ASSERT_TRUE(a) << action_kind_name(kind) << ": " << a.error();
        EXPECT_EQ(a->kind, kind);
        auto held = read_action_content(kind, payload);
        ASSERT_TRUE(held);
        EXPECT_EQ(*held, *a);
    }
    EXPECT_EQ(action_variant_of("setiris").error(), "unknown variant `setiris`, expected " + kAllNames);
}

TEST(ActionRecord, BuildersCheckThePayload)
{
    EXPECT_THROW(Action::with_i32(ActionKind::home, 1), std::invalid_argument);
    EXPECT_THROW(Action::unit(ActionKind::setIris), std::invalid_argument);
    EXPECT_EQ(Action::with_bool(ActionKind::setOnlyMe, true).as_bool(), true);
    EXPECT_EQ(Action::drive_pan_tilt("stop", 1, 1).as_pan_tilt_drive().direction, "stop");
    auto select = AppCommand::Select(3);
    auto act = AppCommand::Act(2, Action::zoom_drive(0, 0));
    EXPECT_EQ(select.kind(), AppCommandKind::Select);
    EXPECT_EQ(act.kind(), AppCommandKind::Act);
    EXPECT_EQ(act.action->as_axis_drive(), (AxisDrive{0, 0}));
}

}  // namespace
}  // namespace kelmar
