/*
 * Answers ONVIF SOAP requests from an in-memory camera model, so that a test can drive a client
 * against it and then inspect what arrived. The HTTP server calls State::handle, which parses the
 * body, records the call and then picks the answer: a scripted fault first, then a scripted body,
 * then dispatch, which reads or changes the model. The test's accessors and setters work on the
 * same State, and one mutex keeps them apart from the request handling. Requests outside "/onvif/"
 * and bodies that are not XML are turned away before they are recorded.
 */
#include "onvif_camera/onvif_camera.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

namespace kelmar::sim {

namespace {

// Declares every namespace prefix used in the answers, so the inner XML, including bodies scripted
// by a test, can use tds, trt, tptz, timg, tt and ter without declaring them.
constexpr const char* envelope_open =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:ter=\"http://www.onvif.org/ver10/error\">"
    "<SOAP-ENV:Body>";
constexpr const char* envelope_close = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Works in a single pass, so the ampersands it writes are not escaped again: "A&B" becomes
// "A&amp;B". The apostrophe is left alone, which is enough because attribute values here are in
// double quotes.
std::string escape(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// to_chars ignores the locale, so the decimal separator is always a point, and it writes the
// shortest text that reads back to the same double: 0.5 gives "0.5". That fits easily in the 64
// bytes, so the error code is not checked.
std::string num(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Strips the namespace prefix, since clients may choose their own: "tt:Zoom" has its colon at 2
// and gives "Zoom". The result is a view into `name`, so it is valid only as long as the document
// that owns the name.
std::string_view local(const char* name)
{
    std::string_view n(name);
    auto c = n.rfind(':');
    return c == std::string_view::npos ? n : n.substr(c + 1);
}

// Depth-first search in document order, matching on the local name only. The scope node itself is
// not tested, and a null scope simply gives a null node, so lookups can be chained without checks.
pugi::xml_node find(const pugi::xml_node& scope, std::string_view name)
{
    for (auto c = scope.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (local(c.name()) == name) return c;
        if (auto d = find(c, name)) return d;
    }
    return {};
}

// A missing element and an empty one both give "", so callers cannot tell them apart.
std::string text_of(const pugi::xml_node& scope, std::string_view name)
{
    auto n = find(scope, name);
    return n ? std::string(n.child_value()) : std::string();
}

// Gives nothing for a missing element, empty text, a leading space or a number too large for int.
// Parsing stops at the first character that is not part of the integer, so "55.5" gives 55.
std::optional<int> int_of(const pugi::xml_node& scope, std::string_view name)
{
    auto n = find(scope, name);
    if (!n) return std::nullopt;
    std::string_view t = n.child_value();
    int v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc{}) return std::nullopt;
    return v;
}

// `inner` goes into the envelope as it is; callers must have escaped any free text in it.
HttpServerAnswer soap(int status, const std::string& inner)
{
    return HttpServerAnswer::text(status, std::string(envelope_open) + inner + envelope_close,
                                  "application/soap+xml; charset=utf-8");
}

// With no `text` the whole Reason element is left out, which lets a test see how a client copes
// with a fault that has no message. The subcode is inserted unescaped, the text escaped.
std::string fault_xml(const std::string& subcode, const std::optional<std::string>& text)
{
    std::string f = "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                    "<SOAP-ENV:Subcode><SOAP-ENV:Value>" +
                    subcode + "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>";
    if (text) f += "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" + escape(*text) + "</SOAP-ENV:Text></SOAP-ENV:Reason>";
    f += "</SOAP-ENV:Fault>";
    return f;
}

HttpServerAnswer refuse(const std::string& text) { return soap(500, fault_xml("ter:InvalidArgVal", text)); }

}  // namespace

// The model and scripts shared by the server's handler and the test's calls. The mutex guards
// everything that changes after construction; `options` is only read from then on.
struct OnvifCamera::State {
    // `options` is declared first and so initialised first; the later members read their starting
    // values from it, as `o` has been moved from by then.
    explicit State(OnvifCameraOptions o) : options(std::move(o)), pan(options.pan), tilt(options.tilt), zoom(options.zoom),
                                           imaging(options.imaging) {}

    OnvifCameraOptions options;
    std::uint16_t port = 0;
    mutable std::mutex m;
    std::vector<Call> calls;
    // Keyed by operation name, or "*" for operations without an entry of their own. The string is
    // the fault's reason or, for the answers that are not XML, the raw body.
    std::map<std::string, std::pair<OnvifFault, std::string>> faults;
    // Inner XML by operation, sent in the envelope with status 200.
    std::map<std::string, std::string> answer_bodies;
    double pan, tilt, zoom;
    OnvifCameraImaging imaging;
    Motion motion;
    std::map<std::string, std::tuple<double, double, double>> presets;

    std::string xaddr(const char* path) const
    {
        const std::string auth = options.xaddr_authority.empty() ? options.address + ":" + std::to_string(port)
                                                                 : options.xaddr_authority;
        return "http://" + auth + path;
    }

    // The token the imaging operations must name. Without a source token GetProfiles sends no
    // SourceToken, so the configuration token is the one that counts.
    std::string imaging_token() const
    {
        return options.video_source_token ? *options.video_source_token : options.video_source_configuration_token;
    }

    HttpServerAnswer handle(const HttpServerRequest& req)
    {
        // Without a '?' find returns npos, and substr then keeps the whole target.
        const std::string path = req.target.substr(0, req.target.find('?'));
        // The path after "/onvif/" is recorded but does not restrict the operation: any operation
        // is answered on any of these paths.
        if (req.method != "POST" || path.rfind("/onvif/", 0) != 0)
            return HttpServerAnswer::text(404, "<html><body>404 Not Found</body></html>", "text/html");
        pugi::xml_document doc;
        if (!doc.load_buffer(req.body.data(), req.body.size())) return soap(400, fault_xml("ter:WellFormed", "Not XML"));
        auto body = find(doc, "Body");
        // The operation is the first element inside Body; other nodes before it are skipped. A
        // missing or empty Body leaves the name empty, and the request is still recorded.
        auto op_el = body ? body.first_child() : pugi::xml_node();
        while (op_el && op_el.type() != pugi::node_element) op_el = op_el.next_sibling();
        const std::string op = op_el ? std::string(local(op_el.name())) : std::string();

        // Held until the answer is built, so each request sees and changes the model as one step.
        // dispatch relies on this lock and must not take it again, as the mutex is not recursive.
        std::lock_guard lk(m);
        calls.push_back(Call{path, op, req.body, req.header("Content-Type").value_or(""), req.connection});

        // An entry for the operation itself wins over "*". Setting "*" to silence and
        // "GetProfiles" to none therefore silences everything except GetProfiles.
        auto f = faults.find(op);
        if (f == faults.end()) f = faults.find("*");
        if (f != faults.end()) {
            const auto& [kind, text] = f->second;
            switch (kind) {
            // Leaves the switch and goes on to the normal answer.
            case OnvifFault::none: break;
            case OnvifFault::soap_fault_200: return soap(200, fault_xml("ter:NotAuthorized", text));
            case OnvifFault::soap_fault_500: return soap(500, fault_xml("ter:NotAuthorized", text));
            case OnvifFault::fault_without_text: return soap(500, fault_xml("ter:NotAuthorized", std::nullopt));
            case OnvifFault::not_xml_200: return HttpServerAnswer::text(200, text);
            case OnvifFault::not_xml_404: return HttpServerAnswer::text(404, text);
            case OnvifFault::silence: return HttpServerAnswer::of(HttpServerAnswer::Kind::silence);
            case OnvifFault::close: return HttpServerAnswer::of(HttpServerAnswer::Kind::close);
            }
        }
        // A scripted body bypasses dispatch, so the model stays unchanged: a scripted
        // ContinuousMove answer does not set the motion. The faults above have the same effect.
        if (auto a = answer_bodies.find(op); a != answer_bodies.end()) return soap(200, a->second);
        return dispatch(op, op_el);
    }

    // Runs with the mutex held by handle. `el` points into the document that handle owns, so
    // nothing from it may be kept beyond the call.
    HttpServerAnswer dispatch(const std::string& op, const pugi::xml_node& el)
    {
        // A service switched off in the options is left out entirely, as on a camera that lacks
        // it.
        if (op == "GetCapabilities") {
            std::string c = "<tds:GetCapabilitiesResponse><tds:Capabilities>"
                            "<tt:Device><tt:XAddr>" + xaddr("/onvif/device_service") + "</tt:XAddr></tt:Device>";
            if (options.imaging_service) c += "<tt:Imaging><tt:XAddr>" + xaddr("/onvif/imaging_service") + "</tt:XAddr></tt:Imaging>";
            if (options.media_service)
                c += "<tt:Media><tt:XAddr>" + xaddr("/onvif/media_service") +
                     "</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                     "</tt:StreamingCapabilities></tt:Media>";
            if (options.ptz_service) c += "<tt:PTZ><tt:XAddr>" + xaddr("/onvif/ptz_service") + "</tt:XAddr></tt:PTZ>";
            c += "</tds:Capabilities></tds:GetCapabilitiesResponse>";
            return soap(200, c);
        }
        // Both profiles carry the same video source configuration; only their tokens and names
        // differ.
        if (op == "GetProfiles") {
            std::string vsc = "<tt:VideoSourceConfiguration token=\"" + escape(options.video_source_configuration_token) +
                              "\"><tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount>";
            if (options.video_source_token) vsc += "<tt:SourceToken>" + escape(*options.video_source_token) + "</tt:SourceToken>";
            vsc += "<tt:Bounds x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"/></tt:VideoSourceConfiguration>";
            std::string p = "<trt:GetProfilesResponse>";
            p += "<trt:Profiles token=\"" + escape(options.profile_token) + "\" fixed=\"true\"><tt:Name>MainStream</tt:Name>" +
                 vsc + "</trt:Profiles>";
            p += "<trt:Profiles token=\"Profile_2\" fixed=\"true\"><tt:Name>SubStream</tt:Name>" + vsc + "</trt:Profiles>";
            p += "</trt:GetProfilesResponse>";
            return soap(200, p);
        }
        // PTZ operations name the profile.
        const bool ptz_op = op == "GetStatus" || op == "ContinuousMove" || op == "Stop" || op == "AbsoluteMove" ||
                            op == "GotoHomePosition" || op == "GotoPreset" || op == "SetPreset" || op == "RemovePreset";
        // Only the configured profile is accepted. Checking here, before any of the operations,
        // means a wrong token cannot change the model.
        if (ptz_op && text_of(el, "ProfileToken") != options.profile_token) return refuse("No such profile");
        if (op == "GetStatus") {
            return soap(200, "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"" + num(pan) +
                                 "\" y=\"" + num(tilt) +
                                 "\" space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/>"
                                 "<tt:Zoom x=\"" + num(zoom) +
                                 "\" space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"/>"
                                 "</tt:Position><tt:MoveStatus><tt:PanTilt>" +
                                 std::string(motion.moving ? "MOVING" : "IDLE") +
                                 "</tt:PanTilt></tt:MoveStatus><tt:UtcTime>2024-01-01T00:00:00Z</tt:UtcTime>"
                                 "</tptz:PTZStatus></tptz:GetStatusResponse>");
        }
        // Records the requested speeds and marks the camera as moving, but does not change the
        // position; a test moves it with set_position. A missing PanTilt or Zoom reads as 0,
        // because pugixml returns 0 for attributes of a null node.
        if (op == "ContinuousMove") {
            auto pt = find(el, "PanTilt");
            auto z = find(el, "Zoom");
            motion.pan = pt.attribute("x").as_double();
            motion.tilt = pt.attribute("y").as_double();
            motion.zoom = z.attribute("x").as_double();
            motion.moving = true;
            return soap(200, "<tptz:ContinuousMoveResponse/>");
        }
        // Ends the whole motion; which axes the request names is not read.
        if (op == "Stop") {
            motion = Motion{};
            return soap(200, "<tptz:StopResponse/>");
        }
        // Takes over the zoom alone. Pan and tilt stay as they are, and without a Zoom element
        // nothing changes.
        if (op == "AbsoluteMove") {
            if (auto z = find(el, "Zoom")) zoom = z.attribute("x").as_double();
            return soap(200, "<tptz:AbsoluteMoveResponse/>");
        }
        // Home is pan 0 and tilt 0; the zoom is kept.
        if (op == "GotoHomePosition") {
            pan = tilt = 0;
            return soap(200, "<tptz:GotoHomePositionResponse/>");
        }
        if (op == "SetPreset") {
            const auto token = text_of(el, "PresetToken");
            // Stores the current position under the client's token, overwriting a preset that
            // already has it.
            presets[token] = {pan, tilt, zoom};
            return soap(200, "<tptz:SetPresetResponse><tptz:PresetToken>" + escape(token) +
                                 "</tptz:PresetToken></tptz:SetPresetResponse>");
        }
        // The two operations share the lookup, so an unknown token is refused for both before
        // anything changes.
        if (op == "GotoPreset" || op == "RemovePreset") {
            auto it = presets.find(text_of(el, "PresetToken"));
            if (it == presets.end()) return refuse("No such preset");
            if (op == "RemovePreset") {
                presets.erase(it);
                return soap(200, "<tptz:RemovePresetResponse/>");
            }
            std::tie(pan, tilt, zoom) = it->second;
            return soap(200, "<tptz:GotoPresetResponse/>");
        }
        // Guards both imaging operations; with the right token, control falls through to the
        // matching branch below.
        if (op == "GetImagingSettings" || op == "SetImagingSettings") {
            if (text_of(el, "VideoSourceToken") != imaging_token()) return refuse("No such video source");
        }
        if (op == "GetImagingSettings") {
            const auto& i = imaging;
            std::string s = "<timg:GetImagingSettingsResponse><timg:ImagingSettings>";
            s += "<tt:BacklightCompensation><tt:Mode>" + std::string(i.backlight ? "ON" : "OFF") +
                 "</tt:Mode></tt:BacklightCompensation>";
            s += "<tt:Brightness>" + std::to_string(i.brightness) + "</tt:Brightness>";
            s += "<tt:ColorSaturation>" + std::to_string(i.saturation) + "</tt:ColorSaturation>";
            s += "<tt:Contrast>" + std::to_string(i.contrast) + "</tt:Contrast>";
            s += "<tt:Exposure><tt:Mode>" + std::string(i.exposure_auto ? "AUTO" : "MANUAL") + "</tt:Mode>" +
                 "<tt:ExposureTime>" + std::to_string(i.exposure_time) + "</tt:ExposureTime><tt:Gain>" +
                 std::to_string(i.gain) + "</tt:Gain><tt:Iris>" + std::to_string(i.iris) + "</tt:Iris></tt:Exposure>";
            s += "<tt:Sharpness>" + std::to_string(i.sharpness) + "</tt:Sharpness>";
            s += "<tt:WhiteBalance><tt:Mode>" + std::string(i.wb_auto ? "AUTO" : "MANUAL") + "</tt:Mode>";
            // The two gains are optional in the model, and one that is not set is left out of the
            // answer.
            if (i.cr_gain) s += "<tt:CrGain>" + std::to_string(*i.cr_gain) + "</tt:CrGain>";
            if (i.cb_gain) s += "<tt:CbGain>" + std::to_string(*i.cb_gain) + "</tt:CbGain>";
            s += "</tt:WhiteBalance></timg:ImagingSettings></timg:GetImagingSettingsResponse>";
            return soap(200, s);
        }
        // A partial update: a field that is absent or does not parse as an integer keeps its
        // value. Numbers are stored as sent, with no range check, so a test can see exactly what
        // the client asked for.
        if (op == "SetImagingSettings") {
            auto is = find(el, "ImagingSettings");
            auto& i = imaging;
            if (auto v = int_of(is, "Brightness")) i.brightness = *v;
            if (auto v = int_of(is, "Contrast")) i.contrast = *v;
            if (auto v = int_of(is, "ColorSaturation")) i.saturation = *v;
            if (auto v = int_of(is, "Sharpness")) i.sharpness = *v;
            // Mode occurs under Exposure, BacklightCompensation and WhiteBalance alike, so each is
            // searched only within its own element. Any mode text other than exactly "AUTO" counts
            // as manual.
            if (auto e = find(is, "Exposure")) {
                if (auto m = find(e, "Mode")) i.exposure_auto = std::string_view(m.child_value()) == "AUTO";
                if (auto v = int_of(e, "Gain")) i.gain = *v;
                if (auto v = int_of(e, "ExposureTime")) i.exposure_time = *v;
                if (auto v = int_of(e, "Iris")) i.iris = *v;
            }
            if (auto b = find(is, "BacklightCompensation"))
                if (auto m = find(b, "Mode")) i.backlight = std::string_view(m.child_value()) == "ON";
            if (auto w = find(is, "WhiteBalance")) {
                if (auto m = find(w, "Mode")) i.wb_auto = std::string_view(m.child_value()) == "AUTO";
                if (auto v = int_of(w, "CrGain")) i.cr_gain = *v;
                if (auto v = int_of(w, "CbGain")) i.cb_gain = *v;
            }
            return soap(200, "<timg:SetImagingSettingsResponse/>");
        }
        // Reached by every operation not handled above, including an empty name. fault_xml escapes
        // the name, which comes from the client.
        return soap(500, fault_xml("ter:ActionNotSupported", "Action not supported: " + op));
    }
};

// The state must exist before the server, whose handler holds a bare pointer to it and may be
// called as soon as the server starts.
OnvifCamera::OnvifCamera(OnvifCameraOptions options) : state_(std::make_unique<State>(std::move(options)))
{
    server_ = std::make_unique<HttpServer>(state_->options.address, state_->options.port,
                                           [s = state_.get()](const HttpServerRequest& r) { return s->handle(r); });
    // The server is already running, so the port is written under the lock. It has to come from
    // the server because a configured port of 0 is only resolved by binding.
    std::lock_guard lk(state_->m);
    state_->port = server_->port();
}

// Drops the server first, while the state its handler points to still exists.
OnvifCamera::~OnvifCamera() { server_.reset(); }

// Needs no lock, as the options do not change after construction.
const std::string& OnvifCamera::address() const { return state_->options.address; }
std::uint16_t OnvifCamera::port() const { return server_->port(); }

// Returns a copy, so a test can examine it while further requests arrive.
std::vector<OnvifCamera::Call> OnvifCamera::calls() const
{
    std::lock_guard lk(state_->m);
    return state_->calls;
}

// Operation names in order of arrival, repeats included.
std::vector<std::string> OnvifCamera::operations() const
{
    std::lock_guard lk(state_->m);
    std::vector<std::string> out;
    for (const auto& c : state_->calls) out.push_back(c.operation);
    return out;
}

void OnvifCamera::clear_calls()
{
    std::lock_guard lk(state_->m);
    state_->calls.clear();
}

// Replaces an earlier fault for the same operation and applies to each matching request until
// clear_faults. OnvifFault::none exempts an operation from a "*" entry.
void OnvifCamera::set_fault(const std::string& operation, OnvifFault fault, std::string text)
{
    std::lock_guard lk(state_->m);
    state_->faults[operation] = {fault, std::move(text)};
}

// Scripted answer bodies are not affected.
void OnvifCamera::clear_faults()
{
    std::lock_guard lk(state_->m);
    state_->faults.clear();
}

// A fault for the same operation takes precedence. An empty string still counts as an answer and
// gives an empty SOAP body.
void OnvifCamera::set_answer_body(const std::string& operation, std::string inner_xml)
{
    std::lock_guard lk(state_->m);
    state_->answer_bodies[operation] = std::move(inner_xml);
}

// Sets where GetStatus says the camera is, without touching the recorded motion.
void OnvifCamera::set_position(double pan, double tilt, double zoom)
{
    std::lock_guard lk(state_->m);
    state_->pan = pan;
    state_->tilt = tilt;
    state_->zoom = zoom;
}

OnvifCameraImaging OnvifCamera::imaging() const
{
    std::lock_guard lk(state_->m);
    return state_->imaging;
}

// Replaces all settings at once, the optional gains included, unlike the partial update a client
// makes.
void OnvifCamera::set_imaging(const OnvifCameraImaging& imaging)
{
    std::lock_guard lk(state_->m);
    state_->imaging = imaging;
}

OnvifCamera::Motion OnvifCamera::motion() const
{
    std::lock_guard lk(state_->m);
    return state_->motion;
}

double OnvifCamera::zoom() const
{
    std::lock_guard lk(state_->m);
    return state_->zoom;
}

// Tokens come out in sorted order, as the map keeps them, not in the order they were stored.
std::vector<std::string> OnvifCamera::presets() const
{
    std::lock_guard lk(state_->m);
    std::vector<std::string> out;
    for (const auto& [k, v] : state_->presets) out.push_back(k);
    return out;
}

}  // namespace kelmar::sim
