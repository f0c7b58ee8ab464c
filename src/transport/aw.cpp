/*
 * Turns camera commands into HTTP requests and sorts the answers into reply text or error text. A
 * row of the command table gives a command's endpoint, prefix and value form; aw_command_text and
 * aw_drive_text build the text from that row, and aw_send and aw_send_drive choose the endpoint.
 * These paths meet in aw_request, which checks the text, sends it and reads the reply. Nothing is
 * remembered between requests. The client is passed by reference, so it must stay alive until the
 * awaited call ends.
 */
#include "transport/aw.hpp"

#include "transport/http_url.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace kelmar {

// The base URL is built from the member host_, since the parameter has been moved from by then.
// This relies on host_ and port_ being declared before base_url_ in the class. No check happens
// here; create does that first.
AwClient::AwClient(std::string host, std::uint16_t port, HttpClient http)
    : host_(std::move(host)), port_(port), base_url_(fmt::format("http://{}:{}", host_, port_)), http_(std::move(http))
{
}

Result<std::shared_ptr<AwClient>> AwClient::create(std::string_view host, std::uint16_t port, HttpDuration timeout)
{
    auto checked = check_camera_host(host);
    if (!checked) return make_error(checked.error());
    HttpClientOptions o;
    o.limits.total = timeout;
    // Caps the reply body, so a server that answers with a large page cannot fill memory.
    o.limits.max_body_bytes = aw_max_reply_bytes;
    return std::make_shared<AwClient>(std::move(*checked), port, HttpClient(o));
}

namespace {

// Accepts only text that can stand unescaped in the query string: a raw '&', '#' or space would
// change the request or cut it short. Empty text is refused as well.
bool command_ok(std::string_view c)
{
    auto hex = [](char x) { return (x >= '0' && x <= '9') || (x >= 'A' && x <= 'F') || (x >= 'a' && x <= 'f'); };
    for (std::size_t i = 0; i < c.size(); ++i) {
        const char x = c[i];
        if ((x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9') || x == ':') continue;
        // Both digits must lie inside the text, so "%2" at the end is refused. For "%23O" the
        // index skips to the '3' and the loop's own step then reaches 'O'.
        if (x == '%' && i + 2 < c.size() && hex(c[i + 1]) && hex(c[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return !c.empty();
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string lower_ascii(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The strings are taken by value so that they live in the coroutine across the suspension; the
// client is only referenced. Failures come back as error results, and the command is checked
// before anything is sent.
Async<Result<std::string>> aw_request(const AwClient& client, std::string cgi, std::string command)
{
    if (cgi != "aw_cam" && cgi != "aw_ptz") co_return make_error(fmt::format("{} is not an AW endpoint.", cgi));
    if (!command_ok(command)) co_return make_error(fmt::format("\"{}\" is not an AW command.", command));
    auto url = camera_url(client.host(), client.port(), "/cgi-bin/" + cgi, "cmd=" + command + "&res=1");
    if (!url) co_return make_error(url.error());
    HttpRequest req;
    req.url = std::move(*url);
    auto r = co_await client.http().send(std::move(req));
    if (!r) co_return make_error(r.error().text());
    // A login page or any other web server's error page is not an AW reply.
    if (!r->success()) co_return make_error(fmt::format("HTTP {}", r->status));

    // Must stay a named local: the view trimmed below points into it and is read until the return.
    const std::string decoded = utf8_lossy(r->body);
    std::string_view text = trim_ascii(decoded);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    // Only the first three characters decide, in either case, so a reply of "eR1:GZ" in quotes
    // counts as er1. A shorter reply is compared as it is and passes through as a normal answer.
    const std::string head = lower_ascii(text.substr(0, 3));
    if (head == "er1") co_return make_error(fmt::format("{} does not support this command: {}", cgi, text));
    if (head == "er2") co_return make_error(fmt::format("Camera busy: {}", text));
    if (head == "er3") co_return make_error(fmt::format("Value rejected: {}", text));
    co_return std::string(text);
}

Async<Result<std::string>> aw_camera_command(const AwClient& client, std::string command)
{
    return aw_request(client, "aw_cam", std::move(command));
}

Async<Result<std::string>> aw_ptz_command(const AwClient& client, std::string command)
{
    // The '#' has to be escaped because a raw one would start the URL fragment and the command
    // would not reach the camera. "O" becomes "%23O", which command_ok accepts as an escape plus a
    // letter.
    return aw_request(client, "aw_ptz", "%23" + command);
}

Async<void> aw_focus_stop_task(std::shared_ptr<AwClient> client)
{
    // Real time: the focus runs for exactly this long after a step.
    asio::steady_timer t(co_await asio::this_coro::executor, aw_focus_stop_delay);
    // A cancelled wait throws here, and the stop is then not sent.
    co_await t.async_wait(asio::use_awaitable);
    auto ignored = co_await aw_ptz_command(*client, aw_command_text(AwCommand::focus_stop));
    (void)ignored;
}

TaskHandle spawn_aw_focus_stop(Executor ex, std::shared_ptr<AwClient> client)
{
    return spawn_task(std::move(ex), aw_focus_stop_task(std::move(client)));
}

// ---- Command table ----------------------------------------------------------------------

namespace {
using C = AwCommand;
using E = AwEndpoint;
using V = AwValue;
}  // namespace

// The columns follow AwCommandSpec: command, endpoint, prefix, value form, offset, minimum,
// maximum, effect. What the limits apply to depends on the form: for preset and hex2 they bound
// the number sent, after the offset; for offset_hex3 they bound the value before it; for drive
// they bound the speed. The none, flag and decimal forms do not read them. A new command needs a
// row here and a larger array size.
const std::array<AwCommandSpec, 51> aw_command_table = {{
    // aw_ptz: queries
    {C::power_query, E::ptz, "O", V::none, 0, 0, 0, "power query; the first reachability check of a connection"},
    {C::zoom_query, E::ptz, "GZ", V::none, 0, 0, 0, "zoom position query"},
    {C::focus_query, E::ptz, "GF", V::none, 0, 0, 0, "focus position query"},
    {C::iris_query, E::ptz, "GI", V::none, 0, 0, 0, "iris position query"},
    // aw_ptz: drives (a pan-tilt drive sends pan first, then tilt, as two requests)
    {C::pan_drive, E::ptz, "P", V::drive, 50, 1, 49, "pan drive: above 50 to the right, below to the left"},
    {C::tilt_drive, E::ptz, "T", V::drive, 50, 1, 49, "tilt drive: above 50 up, below down"},
    {C::zoom_drive, E::ptz, "Z", V::drive, 50, 1, 49, "zoom drive"},
    {C::focus_drive, E::ptz, "F", V::drive, 50, 1, 49, "focus drive"},
    {C::focus_step_down, E::ptz, "F40", V::none, 0, 0, 0, "focus step: runs 10 below stop until F50"},
    {C::focus_step_up, E::ptz, "F60", V::none, 0, 0, 0, "focus step: runs 10 above stop until F50"},
    {C::focus_stop, E::ptz, "F50", V::none, 0, 0, 0, "focus stop"},
    {C::iris_position, E::ptz, "AXI", V::hex3, 0, 0, 4095, "iris position"},
    {C::recall_preset, E::ptz, "R", V::preset, -1, 0, 99, "recall preset"},
    {C::store_preset, E::ptz, "M", V::preset, -1, 0, 99, "store preset"},
    {C::home, E::ptz, "APC80008000", V::none, 0, 0, 0, "pan and tilt to the centre (home)"},
    // aw_cam: settings
    {C::auto_iris, E::cam, "ORS:", V::flag, 0, 0, 1, "automatic iris on or off"},
    {C::backlight, E::cam, "OSE:73:", V::flag, 0, 0, 1, "backlight compensation on or off"},
    {C::auto_tracking, E::cam, "OSL:B6:", V::flag, 0, 0, 1, "automatic tracking on or off"},
    {C::auto_focus, E::cam, "OAF:", V::flag, 0, 0, 1, "automatic focus on or off"},
    {C::one_push_af, E::cam, "OSE:69:1", V::none, 0, 0, 0, "one-push automatic focus"},
    {C::one_push_wb, E::cam, "OWS", V::none, 0, 0, 0, "one-push white balance"},
    {C::wb_mode, E::cam, "OAW:", V::decimal, 0, 0, 0, "white-balance mode"},
    {C::gain, E::cam, "OGU:", V::hex2, 0, 0, 255, "gain code; 0x80 is automatic gain"},
    {C::shutter_step_shorter, E::cam, "OSJ:04:01", V::none, 0, 0, 0, "shutter one step shorter; newer set"},
    {C::shutter_step_longer, E::cam, "OSJ:05:01", V::none, 0, 0, 0, "shutter one step longer; newer set"},
    {C::shutter_legacy, E::cam, "OSH:", V::hex, 0, 0, 10, "shutter step 0 (off), 3..10; older set"},
    {C::red_gain, E::cam, "OSG:39:", V::offset_hex3, 2048, -150, 150, "red gain; newer set"},
    {C::blue_gain, E::cam, "OSG:3A:", V::offset_hex3, 2048, -150, 150, "blue gain; newer set"},
    {C::red_gain_legacy, E::cam, "ORI:", V::offset_hex3, 150, -150, 150, "red gain; older set"},
    {C::blue_gain_legacy, E::cam, "OBI:", V::offset_hex3, 150, -150, 150, "blue gain; older set"},
    {C::pedestal, E::cam, "OSJ:0F:", V::offset_hex3, 2048, -150, 150, "master pedestal (brightness); newer set"},
    {C::pedestal_legacy, E::cam, "OTP:", V::offset_hex3, 150, -150, 150, "master pedestal; older set"},
    {C::saturation, E::cam, "OSD:B0:", V::hex2, 128, 0, 255, "chroma level (saturation + 128)"},
    {C::color_temperature_legacy, E::cam, "OSD:B1:", V::hex3, 0, 0, 120, "colour-temperature table index; older set"},
    // aw_cam: status queries of the poll
    {C::query_auto_iris, E::cam, "QRS", V::none, 0, 0, 0, "automatic iris (the poll's first query)"},
    {C::query_auto_focus, E::cam, "QAF", V::none, 0, 0, 0, "automatic focus"},
    {C::query_gain, E::cam, "QGU", V::none, 0, 0, 0, "gain"},
    {C::query_shutter, E::cam, "QSJ:06", V::none, 0, 0, 0, "shutter; newer set"},
    {C::query_wb_mode, E::cam, "QAW", V::none, 0, 0, 0, "white-balance mode"},
    {C::query_red_gain, E::cam, "QSG:39", V::none, 0, 0, 0, "red gain; newer set (er1 marks the older set)"},
    {C::query_blue_gain, E::cam, "QSG:3A", V::none, 0, 0, 0, "blue gain; newer set"},
    {C::query_pedestal, E::cam, "QSJ:0F", V::none, 0, 0, 0, "master pedestal; newer set"},
    {C::query_backlight, E::cam, "QSE:73", V::none, 0, 0, 0, "backlight compensation; newer set"},
    {C::query_auto_tracking, E::cam, "QSL:B6", V::none, 0, 0, 0, "automatic tracking; newer set"},
    {C::query_shutter_legacy, E::cam, "QSH", V::none, 0, 0, 0, "shutter step; older set"},
    {C::query_format_legacy, E::cam, "QSA:87", V::none, 0, 0, 0, "video format; older set"},
    {C::query_saturation_legacy, E::cam, "QSD:B0", V::none, 0, 0, 0, "chroma level; older set"},
    {C::query_color_temperature_legacy, E::cam, "QSD:B1", V::none, 0, 0, 0, "colour temperature; older set"},
    {C::query_red_gain_legacy, E::cam, "QRI", V::none, 0, 0, 0, "red gain; older set"},
    {C::query_blue_gain_legacy, E::cam, "QBI", V::none, 0, 0, 0, "blue gain; older set"},
    {C::query_pedestal_legacy, E::cam, "QTP", V::none, 0, 0, 0, "master pedestal; older set"},
}};

// Searches the table from the top. The reference stays valid for the life of the program, so
// callers may keep it; a command without a row throws instead of returning an error result.
const AwCommandSpec& aw_command_spec(AwCommand command)
{
    for (const auto& s : aw_command_table)
        if (s.command == command) return s;
    throw std::logic_error("AW command missing from the table");
}

namespace {

// value + offset within [min, max]; the value is clamped first, so an extreme action value
// cannot overflow the addition.
int shifted(int value, const AwCommandSpec& s)
{
    // Moves the limits back by the offset so that they apply to the result. For a preset (offset
    // -1, 0..99) the value is held to 1..100, so preset 1 sends 00 and preset 100 sends 99.
    return std::clamp(value, s.min - s.offset, s.max - s.offset) + s.offset;
}

}  // namespace

// Builds the text without the head protocol's '#', which aw_ptz_command adds. The value's meaning
// depends on the row's form, and commands of form none ignore it.
std::string aw_command_text(AwCommand command, int value)
{
    const auto& s = aw_command_spec(command);
    const std::string prefix(s.prefix);
    switch (s.value) {
    case V::none: return prefix;
    case V::flag: return prefix + (value ? "1" : "0");
    // Not limited by the table. A negative number would bring in a '-', which command_ok refuses.
    case V::decimal: return prefix + std::to_string(value);
    // One signed value carries both direction and speed. It is limited before the sign is turned,
    // because negating the lowest int would overflow. A pan value of -60 becomes speed 49 to the
    // left, "P01"; 10 gives "P60" and 0 gives the stop, "P50".
    case V::drive: return aw_drive_text(command, value, value < 0 ? -(std::max(value, -s.max)) : value);
    case V::preset: return fmt::format("{}{:02}", prefix, shifted(value, s));
    case V::hex: return fmt::format("{}{:X}", prefix, std::clamp(value, s.min, s.max));
    case V::hex2: return fmt::format("{}{:02X}", prefix, shifted(value, s));
    case V::hex3: return fmt::format("{}{:03X}", prefix, std::clamp(value, s.min, s.max));
    // Limits first and adds the offset afterwards, the reverse of shifted. A red gain of -150
    // gives 2048 - 150 = 1898, sent as "OSG:39:76A"; on the older set 0 gives 150, sent as
    // "ORI:096".
    case V::offset_hex3: return fmt::format("{}{:03X}", prefix, s.offset + std::clamp(value, s.min, s.max));
    }
    return prefix;
}

// Only direction 0 gives the stop value. With any other direction a speed of 0 is raised to 1, so
// the drive still moves. Tilt with direction -1 and speed 20 gives "T30". The limits keep the
// number within 01..99, always two digits.
std::string aw_drive_text(AwCommand command, int direction, int speed)
{
    const auto& s = aw_command_spec(command);
    int v = s.offset;
    if (direction > 0) v = s.offset + std::clamp(speed, s.min, s.max);
    else if (direction < 0) v = s.offset - std::clamp(speed, s.min, s.max);
    return fmt::format("{}{:02}", s.prefix, v);
}

// The row is looked up here for the endpoint and again in aw_command_text for the text, so both
// come from the same entry.
Async<Result<std::string>> aw_send(const AwClient& client, AwCommand command, int value)
{
    const auto& s = aw_command_spec(command);
    std::string text = aw_command_text(command, value);
    if (s.endpoint == AwEndpoint::ptz) co_return co_await aw_ptz_command(client, std::move(text));
    co_return co_await aw_camera_command(client, std::move(text));
}

// Takes direction and speed apart, unlike aw_send, where the sign of a single value gives the
// direction and 0 stops the drive.
Async<Result<std::string>> aw_send_drive(const AwClient& client, AwCommand command, int direction, int speed)
{
    const auto& s = aw_command_spec(command);
    std::string text = aw_drive_text(command, direction, speed);
    if (s.endpoint == AwEndpoint::ptz) co_return co_await aw_ptz_command(client, std::move(text));
    co_return co_await aw_camera_command(client, std::move(text));
}

}  // namespace kelmar
