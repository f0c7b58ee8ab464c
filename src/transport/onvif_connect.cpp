// The ONVIF connect sequence, the two poll reads and the value scales.
#include "transport/onvif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kelmar {

namespace {

// Connects to a camera, reads its position and imaging settings, and converts between camera
// values and shown ones. The connect sequence asks the device service for the service addresses,
// asks the media service for a profile, and stores the results in the session's locked fields only
// once all requests have succeeded. The two poll reads copy an address and token from those
// fields, post one request and pass the reply to a parser that also works on plain text. The value
// scales at the end are pure functions without state.
Async<void> store(OnvifSession::Field& f, std::optional<std::string> v)
{
    auto g = co_await f.lock.lock();
    f.value = std::move(v);
}

std::optional<int> read_int(std::string_view text)
{
    text = trim_ascii(text);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up: " 7 " gives 7 after trimming, while "12.5", an empty text or
    // a number too large for int gives nothing.
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<double> read_double(std::string_view text)
{
    // Unlike read_int this does not trim, so white space around the number makes it unreadable.
    // Exponent forms such as "1e-3" are accepted.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<double> attr_double(const pugi::xml_node& el, const char* name)
{
    const auto a = el.attribute(name);
    // A missing attribute and an unreadable one look the same to the caller: no value.
    if (!a) return std::nullopt;
    return read_double(a.value());
}

// The integer of the first element of that name below `scope`.
std::optional<int> int_of(const pugi::xml_node& scope, std::string_view name)
{
    // Groups the camera left out, such as Exposure, arrive here as null nodes and read as absent,
    // which lets the caller fall back to its default.
    if (!scope) return std::nullopt;
    const auto el = onvif_find_element(scope, name);
    if (!el) return std::nullopt;
    return read_int(el.child_value());
}

bool mode_is(const pugi::xml_node& scope, std::string_view wanted)
{
    if (!scope) return false;
    const auto el = onvif_find_element(scope, "Mode");
    // The comparison is exact and case-sensitive, and a missing Mode counts as false, so an absent
    // setting is shown as off or manual.
    return el && trim_ascii(el.child_value()) == wanted;
}

}  // namespace

Async<Result<std::shared_ptr<OnvifSession>>> onvif_connect(std::string host, std::uint16_t port, OnvifLimits limits)
{
    // The session stays local until the end, so a failure at any step discards it and no
    // half-filled session gets out.
    auto created = OnvifSession::create(host, port, limits);
    if (!created) co_return make_error(created.error());
    auto session = std::move(*created);

    auto caps = co_await onvif_call(
        session->http(), session->device_service_address(),
        onvif_envelope("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"));
    if (!caps) co_return make_error(caps.error());

    // Requests go only to the configured camera: an address naming another host is used
    // with the camera's host in its place.
    auto address_of = [&](std::string_view service) -> std::optional<std::string> {
        auto x = onvif_service_xaddr(*caps, service);
        if (!x) return std::nullopt;
        return onvif_pin_address(*x, session->camera_host());
    };
    auto ptz = address_of("PTZ");
    if (!ptz) co_return make_error("Camera has no PTZ service");
    auto media = address_of("Media");
    if (!media) co_return make_error("Camera has no Media service");
    // Unlike PTZ and Media, a missing imaging service does not fail the connection. The empty
    // value is stored as it is, and imaging calls then answer "Not connected".
    auto imaging = address_of("Imaging");

    auto profiles = co_await onvif_call(session->http(), *media, onvif_envelope("<trt:GetProfiles/>"));
    if (!profiles) co_return make_error(profiles.error());
    auto doc = onvif_parse_xml(*profiles);
    if (!doc) co_return make_error("Camera has no media profile");
    // The first profile in the reply is used for all PTZ requests. A reply without any profile
    // gives a null node, and the empty attribute then leads to the failure below.
    const auto first_profile = onvif_find_element(*doc, "Profiles");
    const auto token_attr = first_profile ? first_profile.attribute("token") : pugi::xml_attribute();
    if (!token_attr) co_return make_error("Camera has no media profile");
    std::string profile_token = token_attr.value();
    // Searches the whole reply, not just the first profile, for a video source configuration.
    // Finding none is accepted here and affects only the imaging calls.
    auto video_source = onvif_video_source_token(*doc);

    co_await store(session->ptz_address, std::move(ptz));
    co_await store(session->profile_token, std::move(profile_token));
    co_await store(session->imaging_address, std::move(imaging));
    co_await store(session->video_source_token, std::move(video_source));
    co_return std::move(session);
}

Result<OnvifPosition> onvif_parse_position(std::string_view reply)
{
    auto doc = onvif_parse_xml(reply);
    if (!doc) return make_error("Unreadable reply");
    // PanTilt and Zoom are looked up inside Position because a GetStatus reply can hold elements
    // of the same names under MoveStatus, which carry states and not coordinates.
    const auto pos = onvif_find_element(*doc, "Position");
    if (!pos) return make_error("Unreadable reply");
    const auto pt = onvif_find_element(pos, "PanTilt");
    const auto zm = onvif_find_element(pos, "Zoom");
    if (!pt || !zm) return make_error("Unreadable reply");
    const auto x = attr_double(pt, "x");
    const auto y = attr_double(pt, "y");
    const auto z = attr_double(zm, "x");
    // All three values are required; a partial position is refused rather than filled with zeros,
    // which would look like a real position.
    if (!x || !y || !z) return make_error("Unreadable reply");
    return OnvifPosition{*x, *y, *z};
}

Async<Result<OnvifPosition>> onvif_read_position(OnvifSession& session)
{
    auto target = co_await onvif_lock_session(session);
    if (!target) co_return make_error(target.error());
    auto r = co_await onvif_call(
        session.http(), target->address,
        onvif_envelope(fmt::format("<tptz:GetStatus><tptz:ProfileToken>{}</tptz:ProfileToken></tptz:GetStatus>",
                                   xml_escape(target->token))));
    if (!r) co_return make_error(r.error());
    // The parser's own failure passes through, so callers see one result for both transport and
    // content errors.
    co_return onvif_parse_position(*r);
}

Result<OnvifImagingSettings> onvif_parse_imaging(std::string_view reply)
{
    auto doc = onvif_parse_xml(reply);
    if (!doc) return make_error("Unreadable reply");
    const auto is = onvif_find_element(*doc, "ImagingSettings");
    if (!is) return make_error("Unreadable reply");
    const auto brightness = int_of(is, "Brightness");
    const auto contrast = int_of(is, "Contrast");
    const auto saturation = int_of(is, "ColorSaturation");
    const auto sharpness = int_of(is, "Sharpness");
    // These four settings are mandatory, and one missing or non-integer value rejects the whole
    // reply. Those further down are optional and take defaults.
    if (!brightness || !contrast || !saturation || !sharpness) return make_error("Unreadable reply");
    OnvifImagingSettings s;
    s.brightness = *brightness;
    s.contrast = *contrast;
    s.saturation = *saturation;
    s.sharpness = *sharpness;
    // Names such as Mode occur in several groups, so each value is read within its own group; a
    // search from ImagingSettings would return whichever Mode came first.
    const auto exposure = onvif_find_element(is, "Exposure");
    const auto wb = onvif_find_element(is, "WhiteBalance");
    const auto blc = onvif_find_element(is, "BacklightCompensation");
    s.backlight = mode_is(blc, "ON");
    s.exposure_auto = mode_is(exposure, "AUTO");
    s.gain = int_of(exposure, "Gain").value_or(0);
    s.exposure_time = int_of(exposure, "ExposureTime").value_or(0);
    s.iris = int_of(exposure, "Iris").value_or(0);
    s.wb_auto = mode_is(wb, "AUTO");
    // 128 is the middle of the 0..255 scale and matches the default in OnvifImagingSettings.
    s.cr_gain = int_of(wb, "CrGain").value_or(128);
    s.cb_gain = int_of(wb, "CbGain").value_or(128);
    return s;
}

Async<Result<OnvifImagingSettings>> onvif_read_imaging(OnvifSession& session)
{
    auto target = co_await onvif_lock_imaging(session);
    if (!target) co_return make_error(target.error());
    auto r = co_await onvif_call(
        session.http(), target->address,
        onvif_envelope(fmt::format(
            "<timg:GetImagingSettings><timg:VideoSourceToken>{}</timg:VideoSourceToken></timg:GetImagingSettings>",
            xml_escape(target->token))));
    if (!r) co_return make_error(r.error());
    co_return onvif_parse_imaging(*r);
}

// ---- Value scales -----------------------------------------------------------------------

namespace {
// log2 100, and log2 6400 - log2 100 as double arithmetic gives it.
constexpr double log2_iso_100 = 6.643856189774724;
constexpr double log2_iso_span = 6.000000000000001;

// Callers that take outside values clamp them first, which keeps the result within the range of
// int.
int round_int(double v) { return static_cast<int>(std::round(v)); }
}  // namespace

int onvif_level_from_percent(int percent)
{
    // 50 % gives 7.5 and so level 8, which onvif_percent_from_level shows as 53 %. Percentages are
    // thus not kept exactly, but each level survives the trip to percent and back.
    return round_int(std::clamp(percent, 0, 100) / 100.0 * 15.0);
}

int onvif_percent_from_level(int level)
{
    return round_int(std::clamp(level, 0, 15) / 15.0 * 100.0);
}

int onvif_gain_from_iso(int iso)
{
    // Returns before the logarithm, which has no usable value for zero or negative input.
    if (iso < 100) return 0;
    // Equal ISO ratios take equal gain steps: ISO 400 is two of the six doublings above 100, so 2
    // / 6 × 15 gives gain 5.
    const double r = std::clamp((std::log2(static_cast<double>(iso)) - log2_iso_100) / log2_iso_span, 0.0, 1.0);
    return round_int(r * 15.0);
}

int onvif_iso_from_gain(int gain)
{
    const double g = std::clamp(gain, 0, 15);
    const double iso = std::round(std::exp2(g / 15.0 * log2_iso_span + log2_iso_100));
    // Rounds to whole hundreds for display: gain 5 gives 400, and gain 2 gives about 174, shown as
    // 200. Gains 0 and 1 both show 100.
    const int hundreds = round_int(iso / 100.0) * 100;
    return std::clamp(hundreds, 100, 6400);
}

int onvif_exposure_time_shown(int value) { return std::clamp(value, 5, 21); }
int onvif_iris_shown(int value) { return std::clamp(value, 0, 13); }
int onvif_wb_gain_shown(int value) { return std::clamp(value, 0, 255); }

// Linear and unclamped: ratio 1 gives 0 and ratio 12 gives 1, and a ratio outside that range gives
// a position outside 0..1.
double onvif_zoom_position(double ratio) { return (ratio - 1.0) / 11.0; }
double onvif_zoom_ratio(double position) { return 1.0 + 11.0 * position; }
// Scaling by 100 around the rounding keeps two decimals: 0.12345 is 22.221 degrees and becomes
// 22.22.
double onvif_degrees(double value) { return std::round(value * 180.0 * 100.0) / 100.0; }

}  // namespace kelmar
