/*
 * Builds a checked URL from a camera's host and a path, sends one request to it and reads the JSON
 * that comes back. The send overloads all end in the one that takes a path and an optional body,
 * which refuses a bad host before sending and hands on the client's failures. A status that is not
 * success is still a reply, and judging it is left to the caller. Members of a reply are read
 * without exceptions: a missing or mistyped one is simply absent.
 */
#include "camera_http/client/camera_http.hpp"
#include "camera_http/client/camera_url.hpp"

#include "core/text.hpp"
#include "desk/protocol_kinds.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelmar {

// Only a blank host is ruled out here; a malformed one is returned and refused later, when
// parse_camera_host reads it.
std::optional<std::string> http_camera_host_of(const ChannelConfig& config)
{
    if (!protocol_kind_row(config.protocol_kind).http_api || !config.is_enabled) return std::nullopt;
    const std::string_view host = trim_white_space(config.host);
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::string CameraHost::authority() const
{
    return port ? fmt::format("{}:{}", host, *port) : host;
}

// "cam:8080" gives host "cam" and port 8080; "cam" gives no port, which authority() then leaves
// out.
Result<CameraHost> parse_camera_host(std::string_view host)
{
    // The HTTP layer's own check: a host name, an IPv4 address or an IPv6 address, with
    // an optional port. Port 0 is refused there, so 0 here means "none typed".
    auto a = parse_camera_authority(trim_white_space(host), 0);
    if (!a) return make_error(a.error());
    CameraHost out{std::move(a->host), std::nullopt};
    if (a->port != 0) out.port = a->port;
    return out;
}

namespace {

// The host is parsed first, so when host and path are both bad, the host's error is the one
// reported.
Result<boost::urls::url> build_url(std::string_view host, std::string_view scheme, std::string_view encoded_path)
{
    auto h = parse_camera_host(host);
    if (!h) return make_error(h.error());
    // The path and query (from the code) are checked by reading them behind a stand-in
    // host; the camera's host then goes in through the HTTP layer, which sets it by its
    // kind (name, IPv4, IPv6). Boost.URL 1.81's path setter turns a path of "/" after a
    // host into "/./", so the path is never set on its own.
    const std::string text = fmt::format("http://camera.invalid{}", encoded_path);
    // The result is a view into text, which must therefore outlive it until with_camera_host has
    // made a URL of its own.
    auto parsed = boost::urls::parse_uri(text);
    if (!encoded_path.starts_with('/') || !parsed || parsed->has_fragment())
        return make_error(fmt::format("\"{}\" is not a valid path for a camera request.", encoded_path));
    auto u = with_camera_host(*parsed, h->host);
    if (!u) return make_error(u.error());
    if (h->port) u->set_port_number(*h->port);
    if (scheme != "http") u->set_scheme(scheme);
    return std::move(*u);
}

}  // namespace

Result<boost::urls::url> camera_http_url(std::string_view host, std::string_view encoded_path)
{
    return build_url(host, "http", encoded_path);
}

// Takes only the path from the endpoint; its time-out is left to the code that connects.
Result<boost::urls::url> camera_ws_url(std::string_view host)
{
    return build_url(host, "ws", camera_endpoints::websocket.path);
}

// In all three forms refused_host is tested first: when it is set, nothing was sent and http
// describes no failure.
std::string CameraHttpFailure::wrapped() const
{
    if (refused_host) return *refused_host;
    return fmt::format("The camera did not answer ({}).", http.description);
}

std::string CameraHttpFailure::chained() const
{
    if (refused_host) return *refused_host;
    return http.text();
}

std::string CameraHttpFailure::bare() const
{
    if (refused_host) return *refused_host;
    return http.description;
}

bool CameraHttpFailure::body_unreadable() const
{
    return !refused_host && http.stage == HttpStage::body;
}

// The client is held by reference across the wait, so it must outlive the returned awaitable; the
// other arguments are owned by the coroutine.
Async<CameraHttpResult<HttpResponse>> send_camera_request_to(const HttpClient& client, std::string host,
                                                             CameraEndpoint endpoint, std::string encoded_path,
                                                             std::optional<nlohmann::json> body)
{
    auto url = camera_http_url(host, encoded_path);
    if (!url) co_return CameraHttpFailure{url.error(), {}};
    HttpRequest req;
    req.method = endpoint.method;
    req.url = std::move(*url);
    // A JSON null is still a body and is sent as the text "null"; only an empty optional sends no
    // body and no content type.
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump();
    }
    // An endpoint without a time-out leaves the request's total limit at its default.
    if (endpoint.timeout) req.limits.total = *endpoint.timeout;
    auto reply = co_await client.send(std::move(req));
    if (!reply) co_return CameraHttpFailure{std::nullopt, reply.error()};
    co_return std::move(*reply);
}

// A plain function and not a coroutine: the arguments move straight into the inner coroutine,
// whose awaitable is returned.
Async<CameraHttpResult<HttpResponse>> send_camera_request(const HttpClient& client, std::string host,
                                                          CameraEndpoint endpoint, std::optional<nlohmann::json> body)
{
    return send_camera_request_to(client, std::move(host), endpoint, std::string(endpoint.path), std::move(body));
}

// The explicit nullopt selects the overload with a body parameter; without it this function would
// call itself.
Async<CameraHttpResult<HttpResponse>> send_camera_request_to(const HttpClient& client, std::string host,
                                                             CameraEndpoint endpoint, std::string encoded_path)
{
    return send_camera_request_to(client, std::move(host), endpoint, std::move(encoded_path), std::nullopt);
}

Async<CameraHttpResult<HttpResponse>> send_camera_request(const HttpClient& client, std::string host,
                                                          CameraEndpoint endpoint)
{
    return send_camera_request(client, std::move(host), endpoint, std::nullopt);
}

// Built on the first call; C++ makes that initialisation thread-safe, so concurrent first calls
// share one client.
const HttpClient& camera_module_client()
{
    static const HttpClient client = [] {
        HttpClientOptions o;
        o.max_idle_per_origin = 0;
        return HttpClient(std::move(o));
    }();
    return client;
}

std::string http_status_text(int status)
{
    const std::string_view phrase = http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// An empty body is a parse error too, so a caller that accepts replies without content must check
// for that before calling.
Result<nlohmann::json> reply_json(std::string_view body)
{
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // Without the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (what.starts_with('[')) {
            if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return make_error(fmt::format("The reply is not JSON: {}", what));
    }
}

std::optional<nlohmann::json> reply_json_or_none(std::string_view body)
{
    auto j = reply_json(body);
    if (!j) return std::nullopt;
    return std::move(*j);
}

// An absent reply and one without text under "detail" read the same, so the result of
// reply_json_or_none can be passed in directly.
std::string refusal_reason(const std::optional<nlohmann::json>& reply)
{
    if (!reply) return std::string(camera_texts::no_reason);
    return reply_member<std::string>(*reply, "detail").value_or(std::string(camera_texts::no_reason));
}

namespace {

// The pointer leads into reply and is good only while reply lives unchanged. A member that is JSON
// null is found, and then fails the callers' type tests.
const nlohmann::json* member_of(const nlohmann::json& reply, std::string_view key)
{
    if (!reply.is_object()) return nullptr;
    const auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
}

}  // namespace

// Each type is tested before get, which would otherwise throw or convert between numbers and
// booleans. Nothing is coerced: 1 is not a bool, and "50" is not a number.
template <class T>
std::optional<T> reply_member(const nlohmann::json& reply, std::string_view key)
{
    const nlohmann::json* m = member_of(reply, key);
    if (!m) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (m->is_boolean()) return m->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (m->is_string()) return m->get<std::string>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (m->is_number()) return m->get<double>();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        // Must come before the signed test, which is also true for unsigned numbers and would let
        // large ones wrap to negative: 9223372036854775808 is held at 9223372036854775807.
        if (m->is_number_unsigned())
            return static_cast<std::int64_t>(
                std::min<std::uint64_t>(m->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
        if (m->is_number_integer()) return m->get<std::int64_t>();
    } else {
        // The condition depends on T, so it fails only when an unsupported type is actually used.
        static_assert(sizeof(T) == 0, "not a reply member type");
    }
    return std::nullopt;
}

// The template's body is visible only here, so another T needs its own branch above, a line here
// and an extern line in the header.
template std::optional<bool> reply_member<bool>(const nlohmann::json&, std::string_view);
template std::optional<std::string> reply_member<std::string>(const nlohmann::json&, std::string_view);
template std::optional<double> reply_member<double>(const nlohmann::json&, std::string_view);
template std::optional<std::uint64_t> reply_member<std::uint64_t>(const nlohmann::json&, std::string_view);
template std::optional<std::int64_t> reply_member<std::int64_t>(const nlohmann::json&, std::string_view);

// As with member_of, the pointer borrows from reply; an empty object is still returned, not
// nullptr.
const nlohmann::json* reply_object(const nlohmann::json& reply, std::string_view key)
{
    const nlohmann::json* m = member_of(reply, key);
    return m && m->is_object() ? m : nullptr;
}

const nlohmann::json* reply_list(const nlohmann::json& reply, std::string_view key)
{
    const nlohmann::json* m = member_of(reply, key);
    return m && m->is_array() ? m : nullptr;
}

namespace camera_texts {

// Key "volume" with status 404 gives "volume: HTTP 404 Not Found".
std::string setting_http_status(std::string_view key, int status)
{
    return fmt::format("{}: HTTP {}", key, http_status_text(status));
}

std::string question_refused(int status)
{
    return fmt::format("The camera refused the question (HTTP {}).", http_status_text(status));
}

std::string change_refused_status(int status)
{
    return fmt::format("The camera refused the change (HTTP {}).", http_status_text(status));
}

std::string change_refused_code(const nlohmann::json& reply)
{
    return fmt::format("The camera refused the change: {}", reply.dump());
}

// The setting is worded for the reader and need not be the request key: the audio reading passes
// "auto gain" for agc.
std::string reply_not_understood(std::string_view setting)
{
    return fmt::format("The camera's {} reply was not understood.", setting);
}

std::string recording_refused(bool start, std::string_view reason)
{
    return fmt::format("The camera would not {} recording ({}).", start ? "start" : "stop", reason);
}

}  // namespace camera_texts

}  // namespace kelmar
