#include "desk/action.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

namespace kelmar {

namespace {

struct KindRow {
    std::string_view name;
    ActionPayload payload;
    std::string_view type_name;  // the type-level name of the unit and record kinds
};

using P = ActionPayload;
constexpr KindRow kKinds[kActionKindCount] = {
    {"setExposureAuto", P::boolean, ""},
    {"setBacklight", P::boolean, ""},
    {"setFlicker", P::i32, ""},
    {"setExposureCompensation", P::i32, ""},
    {"setShutter", P::i32, ""},
    {"nudgeShutter", P::boolean, ""},
    {"setExposureTime", P::i32, ""},
    {"setIris", P::i32, ""},
    {"setIso", P::i32, ""},
    {"nudgeIso", P::boolean, ""},
    {"setGainAuto", P::boolean, ""},
    {"setWbMode", P::i32, ""},
    {"setWbChannel", P::text, ""},
    {"onePushWb", P::none, "OnePushWb"},
    {"setRedGain", P::i32, ""},
    {"setBlueGain", P::i32, ""},
    {"setColorTemperature", P::i32, ""},
    {"nudgeColorTemperature", P::boolean, ""},
    {"setFocusAuto", P::boolean, ""},
    {"setFocusPosition", P::i32, ""},
    {"stepFocus", P::boolean, ""},
    {"onePushAf", P::none, "OnePushAf"},
    {"setBrightness", P::i32, ""},
    {"setContrast", P::i32, ""},
    {"setSaturation", P::i32, ""},
    {"setSharpness", P::i32, ""},
    {"setHue", P::i32, ""},
    {"setImageStyle", P::i32, ""},
    {"setZoom", P::f64, ""},
    {"zoomDrive", P::axis_drive, "ZoomDrive"},
    {"focusDrive", P::axis_drive, "FocusDrive"},
    {"drivePanTilt", P::pan_tilt_drive, "DrivePanTilt"},
    {"confirmPtzSpeed", P::none, "ConfirmPtzSpeed"},
    {"home", P::none, "Home"},
    {"recallPreset", P::i32, ""},
    {"storePreset", P::i32, ""},
    {"clearPreset", P::i32, ""},
    {"setRecording", P::boolean, ""},
    {"setOrientation", P::i32, ""},
    {"setAiTracking", P::boolean, ""},
    {"setTrackMode", P::i32, ""},
    {"setTrackSpeed", P::i32, ""},
    {"setAutoZoom", P::i32, ""},
    {"setOnlyMe", P::boolean, ""},
    {"setInteracting", P::boolean, ""},
};

const KindRow& row(ActionKind k) { return kKinds[static_cast<std::size_t>(k)]; }

void require_payload(ActionKind k, ActionPayload p)
{
    if (static_cast<std::size_t>(k) >= kActionKindCount || row(k).payload != p)
        throw std::invalid_argument(fmt::format("action {} does not carry that value", static_cast<int>(k)));
}

// The members of an object as a parsed map sees them: each key once, with the value of
// its last occurrence, in document order.
std::vector<const JsonMember*> unique_members(const JsonValue& object)
{
    std::vector<const JsonMember*> out;
    const auto& ms = object.members();
    for (std::size_t i = 0; i < ms.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < ms.size() && !later; ++j) later = ms[j].key == ms[i].key;
        if (!later) out.push_back(&ms[i]);
    }
    return out;
}

ActionKind variant_of(std::string_view name, std::size_t at)
{
    for (std::size_t i = 0; i < kActionKindCount; ++i)
        if (kKinds[i].name == name) return static_cast<ActionKind>(i);
    throw_unknown_variant(name, action_kind_names(), at);
}

// The `type` entry: a name, or an object whose only key is the name with a null value.
ActionKind read_tag(const JsonValue& v)
{
    if (v.is_string()) return variant_of(v.string_value(), v.end());
    if (v.is_object()) {
        auto ms = unique_members(v);
        if (ms.size() != 1) throw_invalid_value(v, "map with a single key");
        ActionKind k = variant_of(ms[0]->key, ms[0]->key_end);
        if (!ms[0]->value.is_null()) throw_invalid_type(ms[0]->value, "unit");
        return k;
    }
    throw_invalid_type(v, "string or map");
}

Action read_payload(ActionKind k, const JsonValue& v)
{
    const KindRow& r = row(k);
    Action a;
    a.kind = k;
    switch (r.payload) {
    case P::none:
        if (!v.is_null()) throw_invalid_type(v, fmt::format("unit variant Action::{}", r.type_name));
        return a;
    case P::boolean: a.value = read_json_bool(v); return a;
    case P::i32: a.value = read_json_int<std::int32_t>(v); return a;
    case P::f64: a.value = read_json_f64(v); return a;
    case P::text: a.value = read_json_string(v); return a;
    case P::axis_drive: {
        // Values are read as their keys come; the first missing field in field order
        // is reported afterwards. Other keys are skipped.
        auto expected = fmt::format("struct variant Action::{}", r.type_name);
        if (!v.is_object()) throw_invalid_type(v, expected);
        AxisDrive d;
        const JsonValue* direction = nullptr;
        const JsonValue* speed = nullptr;
        for (const JsonMember* m : unique_members(v)) {
            if (m->key == "direction") d.direction = read_json_int<std::int32_t>(*(direction = &m->value));
            else if (m->key == "speed") d.speed = read_json_int<std::int32_t>(*(speed = &m->value));
        }
        if (!direction) throw_missing_field("direction", v.end());
        if (!speed) throw_missing_field("speed", v.end());
        a.value = d;
        return a;
    }
    case P::pan_tilt_drive: {
        auto expected = fmt::format("struct variant Action::{}", r.type_name);
        if (!v.is_object()) throw_invalid_type(v, expected);
        PanTiltDrive d;
        bool has_direction = false, has_pan = false, has_tilt = false;
        for (const JsonMember* m : unique_members(v)) {
            if (m->key == "direction") {
                d.direction = read_json_string(m->value);
                has_direction = true;
            } else if (m->key == "pan") {
                d.pan = read_json_int<std::int32_t>(m->value);
                has_pan = true;
            } else if (m->key == "tilt") {
                d.tilt = read_json_int<std::int32_t>(m->value);
                has_tilt = true;
            }
        }
        if (!has_direction) throw_missing_field("direction", v.end());
        if (!has_pan) throw_missing_field("pan", v.end());
        if (!has_tilt) throw_missing_field("tilt", v.end());
        a.value = std::move(d);
        return a;
    }
    }
    return a;
}

constexpr std::string_view kEnumExpected = "adjacently tagged enum Action";

Action read_action(const JsonValue& v)
{
    if (v.is_object()) {
        const JsonValue* tag = v.find("type");
        const JsonValue* content = v.find("value");
        if (!tag) throw_missing_field("type", v.end());
        ActionKind k = read_tag(*tag);
        if (!content) {
            if (row(k).payload == P::none) return read_payload(k, JsonValue::make_null());
            throw_missing_field("value", v.end());
        }
        return read_payload(k, *content);
    }
    if (v.is_array()) {
        const auto& e = v.elements();
        if (e.empty()) throw_invalid_length(0, kEnumExpected, v.end());
        if (!e[0].is_string()) throw_invalid_type(e[0], "variant identifier");
        ActionKind k = variant_of(e[0].string_value(), e[0].end());
        if (e.size() == 1) throw_invalid_length(1, kEnumExpected, v.end());
        Action a = read_payload(k, e[1]);
        if (e.size() > 2) throw_invalid_length(e.size(), "fewer elements in array", v.end());
        return a;
    }
    throw_invalid_type(v, kEnumExpected);
}

}  // namespace

// ---------------------------------------------------------------------------

Action Action::unit(ActionKind kind)
{
    require_payload(kind, P::none);
    return Action{kind, std::monostate{}};
}

Action Action::with_bool(ActionKind kind, bool value)
{
    require_payload(kind, P::boolean);
    return Action{kind, value};
}

Action Action::with_i32(ActionKind kind, std::int32_t value)
{
    require_payload(kind, P::i32);
    return Action{kind, value};
}

Action Action::with_f64(ActionKind kind, double value)
{
    require_payload(kind, P::f64);
    return Action{kind, value};
}

Action Action::with_text(ActionKind kind, std::string value)
{
    require_payload(kind, P::text);
    return Action{kind, std::move(value)};
}

Action Action::zoom_drive(std::int32_t direction, std::int32_t speed)
{
    return Action{ActionKind::zoomDrive, AxisDrive{direction, speed}};
}

Action Action::focus_drive(std::int32_t direction, std::int32_t speed)
{
    return Action{ActionKind::focusDrive, AxisDrive{direction, speed}};
}

Action Action::drive_pan_tilt(std::string direction, std::int32_t pan, std::int32_t tilt)
{
    return Action{ActionKind::drivePanTilt, PanTiltDrive{std::move(direction), pan, tilt}};
}

std::string_view action_kind_name(ActionKind kind)
{
    auto i = static_cast<std::size_t>(kind);
    return i < kActionKindCount ? kKinds[i].name : std::string_view();
}

ActionPayload action_payload_of(ActionKind kind) { return row(kind).payload; }

const std::array<std::string_view, kActionKindCount>& action_kind_names()
{
    static const auto names = [] {
        std::array<std::string_view, kActionKindCount> out{};
        for (std::size_t i = 0; i < kActionKindCount; ++i) out[i] = kKinds[i].name;
        return out;
    }();
    return names;
}

Result<Action> action_from_value(const JsonValue& v) { return read_json_value(v, read_action); }

Result<Action> action_from_value(const nlohmann::json& v) { return action_from_value(JsonValue::from_json(v)); }

Result<ActionKind> action_variant_of(std::string_view name)
{
    return read_json_value(JsonValue::make_string(std::string(name)),
                           [](const JsonValue& n) { return variant_of(n.string_value(), n.end()); });
}

Result<Action> read_action_value(ActionKind kind, const JsonValue& v)
{
    if (static_cast<std::size_t>(kind) >= kActionKindCount) return make_error("unknown action kind");
    return read_json_value(v, [kind](const JsonValue& x) { return read_payload(kind, x); });
}

Result<Action> read_action_content(ActionKind kind, const JsonValue& held) { return read_action_value(kind, held); }

Action JsonRead<Action>::read(const JsonValue& v) { return read_action(v); }

}  // namespace kelmar
