/*
 * Turns the compile-time camera kind table into JSON and adds it to the desk's page form. Each row
 * passes through nested write-only records: the kind record calls the controls, range and gain
 * records for its inner objects. Values come straight from the row or are derived from several of
 * its fields, so a new row in the table reaches the page with no change here. The records and the
 * finished list are function-local statics, built on first use and then shared by later calls.
 */
#include "desk/kind_features.hpp"

#include "core/strict_json.hpp"
#include "desk/desk_json.hpp"
#include "desk/protocol_kinds.hpp"

namespace kelmar {

namespace {

using ojson = nlohmann::ordered_json;
using Row = ProtocolKindRow;

// A control a kind has always, never, or only while the camera reports its older protocol.
enum class Support { no, yes, legacy };

// The result has mixed types: a JSON boolean for yes and no, but the string "legacy" for the third
// case. A reader that only tests for truth would take "legacy" as a plain yes.
ojson support_value(Support s)
{
    if (s == Support::legacy) return "legacy";
    return s == Support::yes;
}

// One control key of the record: written as true, false or "legacy".
JsonRecord<Row>::Getter control(Support (*of)(const Row&))
{
    // The function pointer is captured by value, so the getter stays valid after this call
    // returns.
    return [of](const Row& r, JsonForm) { return support_value(of(r)); };
}
// Overload for plain yes/no controls. The return type of the captureless lambda passed in picks
// the overload, so it must be exactly bool or Support.
JsonRecord<Row>::Getter control(bool (*of)(const Row&))
{
    return [of](const Row& r, JsonForm) { return ojson(of(r)); };
}

// Never answers yes: a row without the flag gives no.
Support legacy_only(const Row& r) { return r.panel.legacy_paint ? Support::legacy : Support::no; }

// Keys in the order of the page's Capabilities record.
const JsonRecord<Row>& controls_record()
{
    static const auto record =
        JsonRecord<Row>("KindControls")
            .written_with("aiTracking", control([](const Row& r) { return r.ai_tracking; }))
            .written_with("advancedAiTracking", control([](const Row& r) { return r.advanced_tracking; }))
            .written_with("cameraAudio", control([](const Row& r) { return r.http_api; }))
            .written_with("record", control([](const Row& r) { return r.recording != RecordingControl::none; }))
            .written_with("colorTemperature", control([](const Row& r) {
                              // The direct VISCA command is tested first, so the legacy flag
                              // decides only for kinds without it. The generic VISCA row gives
                              // true, the Panasonic AW row "legacy" and the ONVIF row false.
                              return r.visca_color_temperature ? Support::yes : legacy_only(r);
                          }))
            .written_with("chroma", control(&legacy_only))
            .written_with("saturationHue", control([](const Row& r) { return r.visca_color_picture; }))
            .written_with("saturation", control([](const Row& r) { return r.panel.saturation; }))
            .written_with("imaging", control([](const Row& r) { return r.panel.imaging; }))
            .written_with("iris", control([](const Row& r) { return r.iris.has_value(); }))
            .written_with("paintExtras", control([](const Row& r) { return r.panel.paint_extras; }))
            .written_with("tailAirTracking",
                          control([](const Row& r) { return r.visca_dialect == ViscaDialect::tail_air; }))
            .written_with("wbModes", control([](const Row& r) { return r.panel.wb_modes; }))
            .written_with("pedestal", control([](const Row& r) { return r.panel.pedestal; }))
            .written_with("absoluteZoom", control([](const Row& r) { return r.panel.absolute_zoom; }))
            .written_with("absoluteFocus", control([](const Row& r) { return r.panel.absolute_focus; }))
            .written_with("panTilt", control([](const Row& r) { return r.panel.pan_tilt; }))
            .written_with("absoluteExposure", control([](const Row& r) { return r.panel.absolute_exposure; }));
    return record;
}

const JsonRecord<ValueRange>& range_record()
{
    static const auto record =
        JsonRecord<ValueRange>("Range").written("min", &ValueRange::lowest).written("max", &ValueRange::highest);
    return record;
}

const JsonRecord<RbGainScale>& rb_gain_record()
{
    // The start value is written as "neutral"; the byte range and offset stay out, as they concern
    // only the camera link. The OBSBOT Tail 2 row gives min 2, neutral 18, max 34.
    static const auto record = JsonRecord<RbGainScale>("RbGainScale")
                                   .written("min", &RbGainScale::lowest)
                                   .written("neutral", &RbGainScale::start)
                                   .written("max", &RbGainScale::highest);
    return record;
}

const JsonRecord<Row>& kind_record()
{
    // The pedestal range is written even for kinds without a pedestal: generic VISCA sends -70 to
    // 70 while its "pedestal" control is false. The control, not the range, tells whether the
    // setting exists.
    static const auto record =
        JsonRecord<Row>("KindFeatures")
            .written_with("kind", [](const Row& r, JsonForm f) { return JsonWrite<ProtocolKind>::write(r.kind, f); })
            .written_with("label", [](const Row& r, JsonForm) { return ojson(std::string(r.label)); })
            .written_with("port", [](const Row& r, JsonForm) { return ojson(r.default_port); })
            // Only a camera that may take any carrier has its VISCA transport chosen.
            .written_with("viscaTransport",
                          [](const Row& r, JsonForm) {
                              // True for the generic VISCA and Kato rows. Both OBSBOT rows are
                              // VISCA too but fixed to IP, so they give false, as do the kinds on
                              // other connections.
                              return ojson(r.connection == CameraConnection::visca && !r.visca_over_ip_only);
                          })
            .written_with("controls", [](const Row& r, JsonForm f) { return controls_record().write(r, f); })
            // null: the kind's iris is left alone.
            .written_with("iris",
                          [](const Row& r, JsonForm f) { return r.iris ? range_record().write(*r.iris, f) : ojson(); })
            .written_with("irisInverted", [](const Row& r, JsonForm) { return ojson(r.panel.iris_inverted); })
            .written_with("rbGain", [](const Row& r, JsonForm f) { return rb_gain_record().write(r.rb_gain, f); })
            // The Tail Air has no red/blue white-balance mode.
            .written_with("redBlueGain",
                          [](const Row& r, JsonForm) { return ojson(r.visca_dialect != ViscaDialect::tail_air); })
            .written_with("pedestal",
                          [](const Row& r, JsonForm f) { return range_record().write(r.panel.pedestal_range, f); })
            .written_with("slowShutter", [](const Row& r, JsonForm) { return ojson(r.shutter.slow_table); });
    return record;
}

}  // namespace

nlohmann::ordered_json kind_features_value()
{
    auto list = ojson::array();
    for (const auto& row : kProtocolKinds) list.push_back(kind_record().write(row));
    return list;
}

std::string desk_for_page_json(const Desk& desk)
{
    // The kind table never changes while the program runs: written out once.
    static const nlohmann::ordered_json kinds = kind_features_value();
    // The page form includes passwords, so the returned text carries them as well.
    auto value = desk_to_value(desk, true);
    // Copies the shared list into this desk's own tree, leaving the static untouched for the next
    // call. The ordered object appends a new key, so "kinds" follows the desk's own keys.
    value["kinds"] = kinds;
    return write_json_compact(value);
}

}  // namespace kelmar
