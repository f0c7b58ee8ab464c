// The HTTP interface of the OBSBOT Tail cameras ("/camera/sdk/…", "/camera/album/…", the
// web page at "/" and the websocket at "/ws/"): how a channel's host becomes a URL, the
// endpoints with the time-out of each, how a request is sent and how a reply is judged,
// and the failure texts the features share. It knows no channel and no desk: every
// function takes the camera host, the trimmed text the operator typed (an address or a
// name, optionally with ":port").
//
// Only hosts that are a host name, an IPv4 address or an IPv6 address in brackets (with
// an optional port) are used; anything else is refused with a clear text before a byte
// is sent, so a host can never change what a URL points at.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "transport/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

struct ChannelConfig;

// ---- Which channels have the interface ---------------------------------------------------

// The camera host of a channel that has the camera HTTP interface (obsbotTail2, enabled,
// a host that is not blank once trimmed): the trimmed host. Nothing otherwise.
std::optional<std::string> http_camera_host_of(const ChannelConfig& config);

// ---- URLs ------------------------------------------------------------------------------

// A camera host split into its parts and checked: the host as it goes into a URL, and
// the port the operator typed, if any.
struct CameraHost {
    std::string host;
    std::optional<std::uint16_t> port;
    // host[:port] as it goes into a URL and a Host header.
    std::string authority() const;
    // The port to connect to (80 unless one was typed).
    std::uint16_t port_or_default() const { return port.value_or(80); }
};
Result<CameraHost> parse_camera_host(std::string_view host);
// The URLs themselves are built by camera_url.hpp.

// ---- Endpoints -------------------------------------------------------------------------

// One endpoint of the camera's API: the method, the path ("{}" where the caller fills in a
// key, a clip path or a query value) and the time-out of the whole exchange (connection,
// request, status and the complete body), or none for downloads, which bound the wait for
// each piece of the body instead.
struct CameraEndpoint {
    HttpMethod method;
    std::string_view path;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> piece_timeout{};
};

namespace camera_endpoints {
using namespace std::chrono_literals;
// Link measurement.
inline constexpr CameraEndpoint device_info{HttpMethod::get, "/camera/sdk/device_info", 6s};
inline constexpr CameraEndpoint web_page{HttpMethod::get, "/", 6s};
inline constexpr CameraEndpoint web_script{HttpMethod::get, "/{}", 6s};
// Card recording. The websocket is allowed 6 s to connect; after that its own keep-alive
// bounds it (card_watch.hpp).
inline constexpr CameraEndpoint record_control{HttpMethod::put, "/camera/sdk/record/control", 4s};
inline constexpr CameraEndpoint card_state{HttpMethod::get, "/camera/sdk/setting_info", 4s};
inline constexpr CameraEndpoint websocket{HttpMethod::get, "/ws/", 6s};
// Audio input settings (volume, mute, agc, enc, aux).
inline constexpr CameraEndpoint audio_read{HttpMethod::get, "/camera/sdk/audio/input/{}", 2s};
inline constexpr CameraEndpoint audio_change{HttpMethod::put, "/camera/sdk/audio/input/{}", 2s};
// Stream output and record settings.
inline constexpr CameraEndpoint stream_read{HttpMethod::get, "/camera/sdk/ndi-rtsp-srt/{}", 4s};
inline constexpr CameraEndpoint record_setting_read{HttpMethod::get, "/camera/sdk/record/{}", 4s};
inline constexpr CameraEndpoint range_read{HttpMethod::get, "/camera/sdk/range", 4s};
inline constexpr CameraEndpoint stream_change{HttpMethod::put, "/camera/sdk/ndi-rtsp-srt/{}", 4s};
inline constexpr CameraEndpoint record_setting_change{HttpMethod::put, "/camera/sdk/record/{}", 4s};
// Clip album.
inline constexpr CameraEndpoint album_list{HttpMethod::get,
                                           "/camera/album/filelist?offset={}&count={}&seek=newest&filter=video", 8s};
inline constexpr CameraEndpoint album_setting_info{HttpMethod::get, "/camera/sdk/setting_info", 8s};
inline constexpr CameraEndpoint album_info{HttpMethod::get, "/camera/album/info", 8s};
inline constexpr CameraEndpoint clip_download{HttpMethod::get, "/camera/album/SD/0/{}", std::nullopt, 20s};
inline constexpr CameraEndpoint clip_preview_download{HttpMethod::get, "/camera/album/SD/0/LRV/{}", std::nullopt, 20s};
inline constexpr CameraEndpoint album_delete{HttpMethod::post, "/camera/album/delete", 30s};
inline constexpr CameraEndpoint format_card{HttpMethod::post, "/camera/sdk/setting_format_sd", 120s};
}  // namespace camera_endpoints

// ---- Requests --------------------------------------------------------------------------

// Why a request got no reply: the host was refused before anything was sent, or the
// HTTP client failed (no connection, time-out, a broken answer).
struct CameraHttpFailure {
    std::optional<std::string> refused_host;  // the refusal text
    HttpFailure http;

    // The three forms the features use; a refused host gives its refusal text in each.
    // "The camera did not answer ({})." with the client's description.
    std::string wrapped() const;
    // The client's description followed by each underlying cause, joined by ": ".
    std::string chained() const;
    // The client's description alone.
    std::string bare() const;

    // The status and head had arrived but the body could not be read (cut off, timed out
    // while it came, over its cap): the camera answered, so the reads that judge bodies
    // report this as an unreadable body, not as no reply.
    bool body_unreadable() const;
};

template <class T>
using CameraHttpResult = Result<T, CameraHttpFailure>;

// Sends one request to the camera: `encoded_path` (the endpoint's path with its "{}"
// filled in and encoded), the body as compact JSON with the content type
// "application/json", bounded by the endpoint's time-out. The whole body is read.
Async<CameraHttpResult<HttpResponse>> send_camera_request_to(const HttpClient& client, std::string host,
                                                             CameraEndpoint endpoint, std::string encoded_path,
                                                             std::optional<nlohmann::json> body);
// The same with the endpoint's own path (no "{}" in it).
Async<CameraHttpResult<HttpResponse>> send_camera_request(const HttpClient& client, std::string host,
                                                          CameraEndpoint endpoint, std::optional<nlohmann::json> body);
// The two without a body. (Overloads, not a default argument: a defaulted JSON parameter
// would need the whole JSON header here.)
Async<CameraHttpResult<HttpResponse>> send_camera_request_to(const HttpClient& client, std::string host,
                                                             CameraEndpoint endpoint, std::string encoded_path);
Async<CameraHttpResult<HttpResponse>> send_camera_request(const HttpClient& client, std::string host,
                                                          CameraEndpoint endpoint);

// The one client with default settings and no time-out of its own that the camera
// features share, kept for the life of the process. It keeps no idle connections: a kept
// connection would belong to the run time it was opened on, which may end before the
// process does.
const HttpClient& camera_module_client();

// ---- Replies ---------------------------------------------------------------------------

// "404 Not Found"; "599 <unknown status code>" for a status without a standard phrase.
std::string http_status_text(int status);

// The body read as JSON, or the JSON reader's description of the fault.
Result<nlohmann::json> reply_json(std::string_view body);
// The body read as JSON; a body that is not JSON counts as none.
std::optional<nlohmann::json> reply_json_or_none(std::string_view body);
// The reason a change was refused: the reply's "detail" when it is text, else
// "no reason given".
std::string refusal_reason(const std::optional<nlohmann::json>& reply);

// The one reader of the members of a camera's replies. It is lenient: a member that is
// missing, of another type, or in a reply that is not an object counts as not given, and
// each caller decides what that means. T is
//   bool           true or false;
//   std::string    text;
//   double         any number;
//   std::uint64_t  a whole number of 0 or more;
//   std::int64_t   any whole number, one beyond its range held at the nearer end.
template <class T>
std::optional<T> reply_member(const nlohmann::json& reply, std::string_view key);
extern template std::optional<bool> reply_member<bool>(const nlohmann::json&, std::string_view);
extern template std::optional<std::string> reply_member<std::string>(const nlohmann::json&, std::string_view);
extern template std::optional<double> reply_member<double>(const nlohmann::json&, std::string_view);
extern template std::optional<std::uint64_t> reply_member<std::uint64_t>(const nlohmann::json&, std::string_view);
extern template std::optional<std::int64_t> reply_member<std::int64_t>(const nlohmann::json&, std::string_view);
// A member that is an object, or an array; nullptr as above.
const nlohmann::json* reply_object(const nlohmann::json& reply, std::string_view key);
const nlohmann::json* reply_list(const nlohmann::json& reply, std::string_view key);

// ---- Shared texts ------------------------------------------------------------------------

namespace camera_texts {
inline constexpr std::string_view no_reason = "no reason given";
inline constexpr std::string_view panel_locked = "The Kelmar panel is locked";
// "{}: HTTP {}"
std::string setting_http_status(std::string_view key, int status);
// "The camera refused the question (HTTP {})."
std::string question_refused(int status);
// "The camera refused the change (HTTP {})."
std::string change_refused_status(int status);
// "The camera refused the change: {}" with the whole reply as compact JSON.
std::string change_refused_code(const nlohmann::json& reply);
// "The camera's {} reply was not understood."
std::string reply_not_understood(std::string_view setting);
// "The camera would not {} recording ({})." with "start" or "stop".
std::string recording_refused(bool start, std::string_view reason);
}  // namespace camera_texts

}  // namespace kelmar
