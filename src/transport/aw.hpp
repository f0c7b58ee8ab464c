// Panasonic AW cameras: every command and query is one HTTP GET to the camera's "aw_cam"
// (picture) or "aw_ptz" (head) CGI endpoint, answered with a short text. No
// authentication is sent.
//
// Failure texts: "{cgi} does not support this command: {reply}", "Camera busy: {reply}",
// "Value rejected: {reply}", "HTTP {status}" for an answer outside 2xx, and the HTTP
// client's own description of a transport failure.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "transport/http.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelmar {

// Bounds each whole AW request: connection, request and body together.
inline constexpr std::chrono::seconds kAwRequestLimit{3};

// The connection of one AW connection period; shared by the poll, the executor and
// focus-stop tasks, unchanged after creation.
class AwClient {
public:
    // The host is checked (host name or IP literal) before it goes into the base URL.
    // `timeout` bounds each whole request (tests shorten it).
    static Result<std::shared_ptr<AwClient>> create(std::string_view host, std::uint16_t port,
                                                    HttpDuration timeout = kAwRequestLimit);

    // "http://{host}:{port}"
    const std::string& base_url() const { return base_url_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const HttpClient& http() const { return http_; }

    AwClient(std::string host, std::uint16_t port, HttpClient http);

private:
    std::string host_;
    std::uint16_t port_;
    std::string base_url_;
    HttpClient http_;
};

// AW replies are a few bytes; anything far larger is not an AW camera's answer.
inline constexpr std::size_t aw_max_reply_bytes = 64 * 1024;

// GET "{base}/cgi-bin/{cgi}?cmd={command}&res=1" (the command inserted as it is: it must be
// letters, digits, ':' and %-escapes). Answers the reply text: white space and then double
// quotes removed at both ends, or the error text.
Async<Result<std::string>> aw_request(const AwClient& client, std::string cgi, std::string command);
// aw_request with "aw_cam".
Async<Result<std::string>> aw_camera_command(const AwClient& client, std::string command);
// aw_request with "aw_ptz" and "%23" before the command (the head protocol's '#', sent
// escaped): callers pass "O", "GZ", ...
Async<Result<std::string>> aw_ptz_command(const AwClient& client, std::string command);

// After a focus step: waits 250 ms, sends "F50" (focus stop) and drops the answer. The
// task holds its own reference, so a poll that gives up meanwhile does not cancel the stop.
Async<void> aw_focus_stop_task(std::shared_ptr<AwClient> client);
TaskHandle spawn_aw_focus_stop(Executor ex, std::shared_ptr<AwClient> client);
inline constexpr auto aw_focus_stop_delay = std::chrono::milliseconds(250);

// ---- Command table ----------------------------------------------------------------------

enum class AwEndpoint { cam, ptz };

enum class AwCommand {
    // aw_ptz
    power_query, zoom_query, focus_query, iris_query,
    pan_drive, tilt_drive, zoom_drive, focus_drive,
    focus_step_down, focus_step_up, focus_stop,
    iris_position, recall_preset, store_preset, home,
    // aw_cam settings
    auto_iris, backlight, auto_tracking, auto_focus, one_push_af, one_push_wb,
    wb_mode, gain, shutter_step_shorter, shutter_step_longer, shutter_legacy,
    red_gain, blue_gain, red_gain_legacy, blue_gain_legacy,
    pedestal, pedestal_legacy, saturation, color_temperature_legacy,
    // aw_cam status queries
    query_auto_iris, query_auto_focus, query_gain, query_shutter, query_wb_mode,
    query_red_gain, query_blue_gain, query_pedestal, query_backlight, query_auto_tracking,
    query_shutter_legacy, query_format_legacy, query_saturation_legacy, query_color_temperature_legacy,
    query_red_gain_legacy, query_blue_gain_legacy, query_pedestal_legacy,
};

// How the value goes after the command's prefix.
enum class AwValue {
    none,        // the prefix is the whole command
    flag,        // 1 or 0
    decimal,     // "{}"
    drive,       // "{:02}": 50 stop, 50 + speed for a positive direction, 50 - speed for a negative one; speed 1..49
    preset,      // "{:02}": preset number - 1, clamped to 0..99
    hex,         // "{:X}", clamped to min..max
    hex2,        // "{:02X}" of offset + value, clamped to min..max
    hex3,        // "{:03X}", clamped to min..max
    offset_hex3, // "{:03X}" of offset + the value clamped to min..max
};

struct AwCommandSpec {
    AwCommand command;
    AwEndpoint endpoint;
    std::string_view prefix;  // aw_ptz commands without the leading '#'
    AwValue value;
    int offset;
    int min;
    int max;
    std::string_view effect;
};

extern const std::array<AwCommandSpec, 51> aw_command_table;

const AwCommandSpec& aw_command_spec(AwCommand command);
// The command text as aw_camera_command / aw_ptz_command take it.
std::string aw_command_text(AwCommand command, int value = 0);
// Drive commands (pan, tilt, zoom, focus): direction's sign and speed.
std::string aw_drive_text(AwCommand command, int direction, int speed);
// Sends a table command to its endpoint.
Async<Result<std::string>> aw_send(const AwClient& client, AwCommand command, int value = 0);
Async<Result<std::string>> aw_send_drive(const AwClient& client, AwCommand command, int direction, int speed);

}  // namespace kelmar
