// The SOAP envelope, the call, XML lookups, the imaging setters and the PTZ operations.
#include "transport/onvif.hpp"

#include "transport/http_url.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace kelmar {

namespace urls = boost::urls;

// Builds SOAP requests for a camera's services, posts them and turns each outcome into a reply
// text or a failure text. An imaging or PTZ operation makes a body fragment, copies the service
// address and token out of the shared OnvifSession, wraps the body in the envelope and hands it to
// onvif_call. The session's fields must have been filled by the connect sequence before that, or
// the operation ends with "Not connected". The XML lookups here serve both the fault check in
// onvif_call and the parsing of camera replies. They ignore namespace prefixes, since cameras
// choose their own.
const std::string_view onvif_envelope_prefix =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope"
    " xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
    "<soap:Body>";
// Closes the two elements the prefix leaves open, so the two constants must be changed together.
const std::string_view onvif_envelope_suffix = "</soap:Body></soap:Envelope>";

namespace {

// The two velocity spaces go with ContinuousMove and the position space with AbsoluteMove; a
// number in a PTZ body has its meaning only in the space named beside it.
constexpr std::string_view pan_tilt_velocity_space = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr std::string_view zoom_velocity_space = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr std::string_view zoom_position_space = "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
// Line break and indent the PTZ bodies put inside Velocity and Position.
constexpr std::string_view indent = "\n               ";

// Cuts after the last colon, so "tt:PanTilt" gives "PanTilt" and a name without a prefix comes
// back whole. The view points into the name passed in.
std::string_view local_name(const char* name)
{
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Text of an element whose first child is a text node.
std::optional<std::string_view> first_text(const pugi::xml_node& el)
{
    // An empty element has no child and gives nothing rather than an empty text. The view returned
    // points into the parsed document, so callers copy it before the document is destroyed.
    const auto c = el.first_child();
    if (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)) return std::nullopt;
    return std::string_view(c.value());
}

}  // namespace

// The body goes in as it stands; escaping of values inside it is the job of whoever builds it.
std::string onvif_envelope(std::string_view body)
{
    std::string out;
    out.reserve(onvif_envelope_prefix.size() + body.size() + onvif_envelope_suffix.size());
    out.append(onvif_envelope_prefix);
    out.append(body);
    out.append(onvif_envelope_suffix);
    return out;
}


std::string onvif_number(double v)
{
    // The longest fixed forms of a double, near the largest and smallest magnitudes, need a little
    // over 300 characters, so 400 hold any finite value. With no precision given, to_chars writes
    // the shortest exact form, and it uses a point whatever the locale: 0.5 gives "0.5" and 1.0
    // gives "1".
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc{}) return "0";
    return std::string(buf, r.ptr);
}

// ---- XML --------------------------------------------------------------------------------

std::unique_ptr<pugi::xml_document> onvif_parse_xml(std::string_view text)
{
    // The size is checked before any parsing, so an oversized reply costs no tree. Nodes found
    // later are only handles into the returned document, which has to outlive them.
    if (text.size() > onvif_max_xml_bytes) return nullptr;
    auto doc = std::make_unique<pugi::xml_document>();
    // parse_doctype only so that a declaration is seen and refused; pugixml never expands
    // entities beyond the five predefined ones and character references.
    const auto res = doc->load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                      pugi::encoding_utf8);
    if (!res || !doc->document_element()) return nullptr;
    // A document type declaration stands beside the root element, not inside it, so looking
    // through the top-level nodes is enough.
    for (auto n = doc->first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) return nullptr;
    return doc;
}

// Goes down to the first child where there is one, otherwise climbs until an ancestor has a next
// sibling. The scope itself is not tested, and a null scope gives a null node because the loop
// never starts.
pugi::xml_node onvif_find_element(const pugi::xml_node& scope, std::string_view name)
{
    // Iterative walk in document order (no recursion on camera-supplied depth).
    pugi::xml_node n = scope.first_child();
    while (n) {
        if (n.type() == pugi::node_element && local_name(n.name()) == name) return n;
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling()) {
            n = n.parent();
            // Climbing back to the scope means its subtree is exhausted. Without this stop the
            // walk would go on into the scope's siblings, and an XAddr lookup inside one service
            // could return the address of the next.
            if (n == scope) return {};
        }
        if (n) n = n.next_sibling();
    }
    return {};
}

// Finds the service element first and then the XAddr inside it, because every service in the reply
// uses the same element name for its address. The result is a copy, as the document ends with this
// function.
std::optional<std::string> onvif_service_xaddr(std::string_view reply, std::string_view service)
{
    auto doc = onvif_parse_xml(reply);
    if (!doc) return std::nullopt;
    const auto svc = onvif_find_element(*doc, service);
    if (!svc) return std::nullopt;
    const auto xaddr = onvif_find_element(svc, "XAddr");
    if (!xaddr) return std::nullopt;
    const auto t = first_text(xaddr);
    if (!t) return std::nullopt;
    return std::string(trim_ascii(*t));
}

std::optional<std::string> onvif_pin_address(std::string_view address, std::string_view camera_host)
{
    auto u = urls::parse_absolute_uri(address);
    // A relative reference does not parse here, and an absolute URI without an authority has no
    // host to replace; both give nothing. For a valid address only the host changes: port 8080 and
    // path /ptz reported under another host are kept and used on the camera's host.
    if (!u || !u->has_authority()) return std::nullopt;
    auto pinned = with_camera_host(*u, camera_host);
    if (!pinned) return std::nullopt;
    return std::string(pinned->buffer());
}

std::optional<std::string> onvif_video_source_token(const pugi::xml_node& reply)
{
    const auto vsc = onvif_find_element(reply, "VideoSourceConfiguration");
    if (!vsc) return std::nullopt;
    // A SourceToken that is missing, empty or only white space falls through to the attribute
    // below, so a blank element does not hide a usable token.
    if (const auto src = onvif_find_element(vsc, "SourceToken")) {
        if (const auto t = first_text(src)) {
            const auto token = trim_ascii(*t);
            if (!token.empty()) return std::string(token);
        }
    }
    if (const auto attr = vsc.attribute("token")) return std::string(attr.value());
    return std::nullopt;
}

// ---- Call -------------------------------------------------------------------------------

Async<Result<std::string>> onvif_call(const HttpClient& http, std::string service_address, std::string envelope)
{
    // The address and envelope are taken by value so that the coroutine owns them across its
    // suspension; the client is held by reference and must outlive the call.
    auto url = urls::parse_absolute_uri(service_address);
    if (!url) co_return make_error(fmt::format("The service address \"{}\" is not valid.", service_address));
    HttpRequest req;
    req.method = HttpMethod::post;
    req.url = *url;
    req.headers.emplace_back("Content-Type", "application/soap+xml; charset=utf-8");
    req.body = std::move(envelope);
    // A client without limits of its own (not a session's) still gets the ONVIF ones.
    const OnvifLimits defaults;
    const auto& own = http.options().limits;
    // Each limit is filled in separately, so a client that sets only one of them keeps it and gets
    // the ONVIF defaults for the other two.
    if (!own.head) req.limits.head = defaults.head;
    if (!own.total) req.limits.total = defaults.total;
    if (!own.max_body_bytes) req.limits.max_body_bytes = defaults.max_body;
    auto r = co_await http.send(std::move(req));
    if (!r) {
        const auto& f = r.error();
        // This test comes before the timeout test on purpose: a timeout after the reply's head has
        // arrived means a broken reply, and only one before it counts as no reply.
        if (!f.before_head()) co_return make_error("Unreadable reply");
        if (f.timed_out) co_return make_error("No reply from camera");
        co_return make_error(f.text());
    }
    // The parser is told that its input is UTF-8, so the body is converted first. The converted
    // text is also what the caller receives.
    std::string text = utf8_lossy(r->body);
    // The fault is looked for before the HTTP status is judged, because SOAP faults usually come
    // with an error status. The other order would report "HTTP 500" and lose the camera's own
    // reason. A body that is not XML is no failure at this point; callers that need its content
    // parse it themselves.
    if (auto doc = onvif_parse_xml(text)) {
        if (const auto fault = onvif_find_element(*doc, "Fault")) {
            std::string reason = "unknown fault";
            // In a SOAP 1.2 fault the readable reason is in a Text element. When that is missing
            // or empty, "unknown fault" stands.
            if (const auto t = onvif_find_element(fault, "Text"))
                if (const auto s = first_text(t)) reason = std::string(*s);
            co_return make_error(fmt::format("Camera refused: {}", trim_ascii(reason)));
        }
    }
    if (!r->success()) co_return make_error(fmt::format("HTTP {}", r->status));
    co_return std::move(text);
}

// ---- Session fields ---------------------------------------------------------------------

OnvifSession::OnvifSession(std::string camera_host, std::string device_service_address, HttpClient http)
    : camera_host_(std::move(camera_host)), device_service_address_(std::move(device_service_address)),
      http_(std::move(http))
{
}

Result<std::shared_ptr<OnvifSession>> OnvifSession::create(std::string_view host, std::uint16_t port, OnvifLimits limits)
{
    // The checked form of the host, not the caller's text, goes into the URL and is kept as the
    // host that service addresses are pinned to.
    auto checked = check_camera_host(host);
    if (!checked) return make_error(checked.error());
    auto url = camera_url(*checked, port, "/onvif/device_service");
    if (!url) return make_error(url.error());
    HttpClientOptions o;
    // Because all three limits are set on the client, onvif_call adds no defaults of its own for a
    // session made here.
    o.limits.head = limits.head;
    o.limits.total = limits.total;
    o.limits.max_body_bytes = limits.max_body;
    return std::make_shared<OnvifSession>(std::move(*checked), std::string(url->buffer()), HttpClient(o));
}

namespace {
Async<std::optional<std::string>> read_field(OnvifSession::Field& f)
{
    // The guard lives until the coroutine ends, so the value is copied while the lock is held and
    // the lock is released before any request is made.
    auto g = co_await f.lock.lock();
    co_return f.value;
}

Async<Result<OnvifTarget>> lock_pair(OnvifSession::Field& address, OnvifSession::Field& token)
{
    // The fields are locked one after the other and not together, so no lock order has to be kept.
    // The pair still matches because onvif_connect fills all the fields before it hands the
    // session out.
    auto a = co_await read_field(address);
    auto t = co_await read_field(token);
    if (!a || !t) co_return make_error("Not connected");
    co_return OnvifTarget{std::move(*a), std::move(*t)};
}
}  // namespace

Async<Result<OnvifTarget>> onvif_lock_session(OnvifSession& s) { return lock_pair(s.ptz_address, s.profile_token); }
// A camera without an imaging service leaves that address unset, so imaging operations answer "Not
// connected" while PTZ operations still work.
Async<Result<OnvifTarget>> onvif_lock_imaging(OnvifSession& s) { return lock_pair(s.imaging_address, s.video_source_token); }

// ---- Imaging setters --------------------------------------------------------------------

Async<Result<void>> onvif_set_imaging(OnvifSession& session, std::string fragment)
{
    // The fragment is inserted unescaped and must be well-formed XML using the envelope's
    // prefixes, while the token comes from the camera and is escaped. Success means only that the
    // reply had no fault and a success status; its text is dropped.
    auto target = co_await onvif_lock_imaging(session);
    if (!target) co_return make_error(target.error());
    auto body = fmt::format(
        "<timg:SetImagingSettings><timg:VideoSourceToken>{}</timg:VideoSourceToken>"
        "<timg:ImagingSettings>{}</timg:ImagingSettings></timg:SetImagingSettings>",
        xml_escape(target->token), fragment);
    auto r = co_await onvif_call(session.http(), target->address, onvif_envelope(body));
    if (!r) co_return make_error(r.error());
    co_return Result<void>{};
}

Async<Result<void>> onvif_set_exposure_mode(OnvifSession& s, bool automatic)
{
    // Like the setters below, this sends only the one setting it changes. It is not a coroutine
    // itself: it returns the task of onvif_set_imaging, which owns the formatted fragment, so the
    // session must live until that task ends.
    return onvif_set_imaging(s, fmt::format("<tt:Exposure><tt:Mode>{}</tt:Mode></tt:Exposure>", automatic ? "AUTO" : "MANUAL"));
}
Async<Result<void>> onvif_set_gain(OnvifSession& s, int gain)
{
    // Takes the camera's gain step, not an ISO value; onvif_gain_from_iso does that conversion. No
    // range is checked here.
    return onvif_set_imaging(s, fmt::format("<tt:Exposure><tt:Gain>{}</tt:Gain></tt:Exposure>", gain));
}
Async<Result<void>> onvif_set_exposure_time(OnvifSession& s, int value)
{
    return onvif_set_imaging(s, fmt::format("<tt:Exposure><tt:ExposureTime>{}</tt:ExposureTime></tt:Exposure>", value));
}
Async<Result<void>> onvif_set_iris(OnvifSession& s, int value)
{
    return onvif_set_imaging(s, fmt::format("<tt:Exposure><tt:Iris>{}</tt:Iris></tt:Exposure>", value));
}
Async<Result<void>> onvif_set_backlight(OnvifSession& s, bool on)
{
    // The words match those the poll looks for: onvif_parse_imaging reads backlight as on only for
    // "ON".
    return onvif_set_imaging(
        s, fmt::format("<tt:BacklightCompensation><tt:Mode>{}</tt:Mode></tt:BacklightCompensation>", on ? "ON" : "OFF"));
}
Async<Result<void>> onvif_set_white_balance(OnvifSession& s, bool automatic)
{
    return onvif_set_imaging(
        s, fmt::format("<tt:WhiteBalance><tt:Mode>{}</tt:Mode></tt:WhiteBalance>", automatic ? "AUTO" : "MANUAL"));
}
Async<Result<void>> onvif_set_brightness(OnvifSession& s, int v)
{
    // Expects the camera's level, not a percentage; onvif_level_from_percent turns 50 % into level
    // 8. The same holds for contrast, saturation and sharpness.
    return onvif_set_imaging(s, fmt::format("<tt:Brightness>{}</tt:Brightness>", v));
}
Async<Result<void>> onvif_set_contrast(OnvifSession& s, int v)
{
    return onvif_set_imaging(s, fmt::format("<tt:Contrast>{}</tt:Contrast>", v));
}
Async<Result<void>> onvif_set_saturation(OnvifSession& s, int v)
{
    return onvif_set_imaging(s, fmt::format("<tt:ColorSaturation>{}</tt:ColorSaturation>", v));
}
Async<Result<void>> onvif_set_sharpness(OnvifSession& s, int v)
{
    return onvif_set_imaging(s, fmt::format("<tt:Sharpness>{}</tt:Sharpness>", v));
}
Async<Result<void>> onvif_set_cr_gain(OnvifSession& s, int v)
{
    return onvif_set_imaging(s, fmt::format("<tt:WhiteBalance><tt:CrGain>{}</tt:CrGain></tt:WhiteBalance>", v));
}
Async<Result<void>> onvif_set_cb_gain(OnvifSession& s, int v)
{
    return onvif_set_imaging(s, fmt::format("<tt:WhiteBalance><tt:CbGain>{}</tt:CbGain></tt:WhiteBalance>", v));
}

// ---- PTZ --------------------------------------------------------------------------------

namespace {

// Posts a PTZ body built from the escaped profile token; the reply body is not used.
template <class Build>
Async<Result<void>> ptz_call(OnvifSession& session, Build build)
{
    // The target is fetched first because the body needs the token. The builder is held by value
    // in the coroutine and runs after the calling function may have returned, so the lambdas
    // passed in must capture by value, not by reference.
    auto target = co_await onvif_lock_session(session);
    if (!target) co_return make_error(target.error());
    const std::string body = build(xml_escape(target->token));
    auto r = co_await onvif_call(session.http(), target->address, onvif_envelope(body));
    if (!r) co_return make_error(r.error());
    co_return Result<void>{};
}

}  // namespace

Async<Result<void>> onvif_continuous_move(OnvifSession& s, double pan, double tilt, double zoom)
{
    // Both axes are sent on every call, so a zero is an explicit zero speed: pan 0.5, tilt -0.25
    // and zoom 0 give x="0.5" y="-0.25" and x="0". No Timeout element is sent, so how long the
    // move lasts without onvif_stop is left to the camera.
    return ptz_call(s, [=](const std::string& token) {
        return fmt::format(
            "<tptz:ContinuousMove><tptz:ProfileToken>{0}</tptz:ProfileToken><tptz:Velocity>"
            "{1}<tt:PanTilt x=\"{2}\" y=\"{3}\" space=\"{4}\"/>"
            "{1}<tt:Zoom x=\"{5}\" space=\"{6}\"/>"
            "{1}</tptz:Velocity></tptz:ContinuousMove>",
            token, indent, onvif_number(pan), onvif_number(tilt), pan_tilt_velocity_space, onvif_number(zoom),
            zoom_velocity_space);
    });
}

Async<Result<void>> onvif_stop(OnvifSession& s)
{
    // Both flags are sent as true, so pan/tilt and zoom movement end together, whichever of them
    // was started.
    return ptz_call(s, [](const std::string& token) {
        return fmt::format(
            "<tptz:Stop><tptz:ProfileToken>{}</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt>"
            "<tptz:Zoom>true</tptz:Zoom></tptz:Stop>",
            token);
    });
}

Async<Result<void>> onvif_absolute_zoom(OnvifSession& s, double position)
{
    // Only Zoom is put inside Position, so the request names no pan or tilt target. The position
    // is sent unclamped; onvif_zoom_position maps a ratio of 6.5 to 0.5.
    return ptz_call(s, [=](const std::string& token) {
        return fmt::format(
            "<tptz:AbsoluteMove><tptz:ProfileToken>{0}</tptz:ProfileToken><tptz:Position>"
            "{1}<tt:Zoom x=\"{2}\" space=\"{3}\"/>"
            "{1}</tptz:Position></tptz:AbsoluteMove>",
            token, indent, onvif_number(position), zoom_position_space);
    });
}

Async<Result<void>> onvif_goto_home(OnvifSession& s)
{
    return ptz_call(s, [](const std::string& token) {
        return fmt::format("<tptz:GotoHomePosition><tptz:ProfileToken>{}</tptz:ProfileToken></tptz:GotoHomePosition>",
                           token);
    });
}

Async<Result<void>> onvif_goto_preset(OnvifSession& s, int preset)
{
    // The number is written in decimal as the token, so preset 3 is recalled as "3" and must have
    // been stored under that token.
    return ptz_call(s, [=](const std::string& token) {
        return fmt::format(
            "<tptz:GotoPreset><tptz:ProfileToken>{}</tptz:ProfileToken><tptz:PresetToken>{}</tptz:PresetToken>"
            "</tptz:GotoPreset>",
            token, preset);
    });
}

Async<Result<void>> onvif_set_preset(OnvifSession& s, int preset)
{
    // Argument {1} fills both name and token, which is what lets onvif_goto_preset and
    // onvif_remove_preset find the preset by the same number.
    return ptz_call(s, [=](const std::string& token) {
        return fmt::format(
            "<tptz:SetPreset><tptz:ProfileToken>{0}</tptz:ProfileToken><tptz:PresetName>{1}</tptz:PresetName>"
            "<tptz:PresetToken>{1}</tptz:PresetToken></tptz:SetPreset>",
            token, preset);
    });
}

Async<Result<void>> onvif_remove_preset(OnvifSession& s, int preset)
{
    return ptz_call(s, [=](const std::string& token) {
        return fmt::format(
            "<tptz:RemovePreset><tptz:ProfileToken>{}</tptz:ProfileToken><tptz:PresetToken>{}</tptz:PresetToken>"
            "</tptz:RemovePreset>",
            token, preset);
    });
}

}  // namespace kelmar
