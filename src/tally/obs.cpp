#include "tally/obs.hpp"

#include "core/clock.hpp"
#include "core/strict_json.hpp"
#include "core/host_check.hpp"
#include "core/timeout.hpp"
#include "transport/websocket_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>

namespace kelmar {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kOpenLimit = 5s;
// The closing handshake once open.
constexpr auto kCloseLimit = 5s;
// OBS's messages are JSON objects of a few kilobytes (a scene's item list is the
// largest); anything far larger is not one of them.
constexpr std::size_t kMaxMessageBytes = 4 << 20;
// General (1), Scenes (4), SceneItems (128) and Ui (1024).
constexpr int kEventSubscriptions = 1157;

std::string base64_sha256(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void add_send(ObsActions& out, const json& message) { out.push_back({ObsAction::Kind::send, message.dump(), {}}); }
void add_status(ObsActions& out, std::string text) { out.push_back({ObsAction::Kind::status, std::move(text), {}}); }

// A member that is text, else nothing.
std::optional<std::string> text_member(const json& o, const char* key)
{
    if (!o.is_object()) return std::nullopt;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool true_member(const json& o, const char* key)
{
    if (!o.is_object()) return false;
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

void on_hello(ObsSession& s, const json& d, ObsActions& out)
{
    json identify = {{"rpcVersion", 1}, {"eventSubscriptions", kEventSubscriptions}};
    if (d.contains("authentication")) {
        const auto& auth = d["authentication"];
        const auto challenge = text_member(auth, "challenge");
        const auto salt = text_member(auth, "salt");
        if (challenge && salt) {
            if (s.password.empty()) {
                // No Identify: OBS ends the connection, and its ending must not hide
                // what the operator has to do.
                s.needs_password = true;
                add_status(out, "OBS needs a password");
                return;
            }
            identify["authentication"] = obs_authentication(s.password, *salt, *challenge);
        }
    }
    add_send(out, json{{"op", 1}, {"d", identify}});
}

// A scene's or a group's item list.
void on_item_list(ObsSession& s, const json& items, std::pair<ObsListKind, ObsBus> pair, ObsActions& out)
{
    std::set<std::string> names;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        const auto enabled = item.find("sceneItemEnabled");
        if (enabled != item.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
        const auto name = text_member(item, "sourceName");
        if (!name) continue;
        names.insert(*name);
        if (true_member(item, "isGroup"))
            obs_send_request(s, "GetGroupSceneItemList", json{{"sceneName", *name}},
                             std::make_pair(ObsListKind::group, pair.second), out);
    }
    auto& sources = pair.second == ObsBus::program ? s.program_sources : s.preview_sources;
    if (pair.first == ObsListKind::scene) sources = std::move(names);
    else sources.insert(names.begin(), names.end());
    obs_publish_tally(s, out);
}

void on_response(ObsSession& s, const json& d, ObsActions& out)
{
    const auto type = text_member(d, "requestType").value_or("");
    const auto id = text_member(d, "requestId").value_or("");
    const json* data = d.contains("responseData") ? &d["responseData"] : nullptr;
    std::optional<std::pair<ObsListKind, ObsBus>> pair;
    if (auto it = s.pending.find(id); it != s.pending.end()) {
        pair = it->second;
        s.pending.erase(it);
    }
    auto scene_from = [&](const char* key) -> std::optional<std::string> {
        if (!data || !data->is_object()) return std::nullopt;
        if (data->contains(key)) return text_member(*data, key);
        return text_member(*data, "sceneName");
    };
    if (type == "GetCurrentProgramScene") {
        if (auto scene = scene_from("currentProgramSceneName")) obs_request_scene_items(s, ObsBus::program, *scene, out);
    } else if (type == "GetCurrentPreviewScene") {
        if (auto scene = scene_from("currentPreviewSceneName")) obs_request_scene_items(s, ObsBus::preview, *scene, out);
    } else if (type == "GetStudioModeEnabled") {
        if (data && true_member(*data, "studioModeEnabled"))
            obs_send_request(s, "GetCurrentPreviewScene", std::nullopt, std::nullopt, out);
    } else if (type == "GetSceneItemList" || type == "GetGroupSceneItemList") {
        if (pair && data && data->is_object() && data->contains("sceneItems") && (*data)["sceneItems"].is_array())
            on_item_list(s, (*data)["sceneItems"], *pair, out);
    }
}

// Stands in for a member that is missing; read by reference, never copied.
const json kAbsent;

void on_event(ObsSession& s, const json& d, ObsActions& out)
{
    const auto type = text_member(d, "eventType").value_or("");
    const auto data_it = d.find("eventData");
    const json& data = data_it != d.end() ? *data_it : kAbsent;
    const auto scene = text_member(data, "sceneName");
    if (type == "CurrentProgramSceneChanged") {
        if (scene) obs_request_scene_items(s, ObsBus::program, *scene, out);
    } else if (type == "CurrentPreviewSceneChanged") {
        if (scene) obs_request_scene_items(s, ObsBus::preview, *scene, out);
    } else if (type == "StudioModeStateChanged") {
        if (true_member(data, "studioModeEnabled")) {
            obs_send_request(s, "GetCurrentPreviewScene", std::nullopt, std::nullopt, out);
        } else {
            s.preview_scene.reset();
            s.preview_sources.clear();
            obs_publish_tally(s, out);
        }
    } else if (type == "SceneItemEnableStateChanged" && scene) {
        if (s.program_scene == scene) obs_request_scene_items(s, ObsBus::program, *scene, out);
        if (s.preview_scene == scene) obs_request_scene_items(s, ObsBus::preview, *scene, out);
    }
}

// The TCP connection and the upgrade handshake to ws://{host}:{port}/ within the open
// limit; "connection timed out" when it passes. `host` has passed the host check (IPv6 in
// brackets).
Async<Result<std::unique_ptr<WebSocketClient>>> open_obs_socket(const std::string& host, std::uint16_t port)
{
    WebSocketTarget target{host, port, fmt::format("{}:{}", host, port), "/"};
    WebSocketOptions options{kMaxMessageBytes, std::nullopt, kCloseLimit, true};
    auto opened = co_await WebSocketClient::open(std::move(target), options,
                                                 SteadyClock::now() + app_clock().real(kOpenLimit));
    if (!opened) co_return make_error(opened.error().timed_out ? "connection timed out" : opened.error().text);
    co_return std::move(opened).value();
}

// One connection until it ends: the error text, or nothing.
Async<std::optional<std::string>> obs_connection(const std::string& host, std::uint16_t port, ObsSession& session,
                                                 const TallyHubRef& hub, std::uint64_t generation)
{
    auto opened = co_await open_obs_socket(host, port);
    if (!opened) co_return opened.error();
    auto& socket = **opened;
    for (;;) {
        auto next = co_await socket.next();
        if (auto* ended = std::get_if<WebSocketClient::Ended>(&next)) co_return std::move(ended->why);
        for (auto& step : obs_handle_message(session, std::get<WebSocketClient::Message>(next).text)) {
            switch (step.kind) {
            case ObsAction::Kind::send:
                if (auto sent = co_await socket.send(std::move(step.text)); !sent) co_return sent.error();
                break;
            case ObsAction::Kind::status: set_tally_error_status(hub, generation, std::move(step.text)); break;
            case ObsAction::Kind::publish: set_tally_states(hub, generation, std::move(step.states)); break;
            }
        }
    }
}

}  // namespace

Async<std::optional<std::string>> obs_attempt(std::string host, std::uint16_t port, std::string password,
                                              TallyHubRef hub, std::uint64_t generation)
{
    set_tally_status(hub, generation, "OBS connecting\u2026");
    ObsSession session;
    session.password = std::move(password);
    auto failure = co_await obs_connection(host, port, session, hub, generation);
    // A refused password has been told already, in the session's own words.
    if (session.needs_password) co_return std::nullopt;
    co_return failure;
}

std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge)
{
    const std::string secret = base64_sha256(std::string(password) + std::string(salt));
    return base64_sha256(secret + std::string(challenge));
}

void obs_send_request(ObsSession& s, std::string_view type, std::optional<json> data,
                      std::optional<std::pair<ObsListKind, ObsBus>> tracked, ObsActions& out)
{
    const std::string id = fmt::format("kelmar-{}", ++s.request_counter);
    if (tracked) s.pending[id] = *tracked;
    json d = {{"requestType", type}, {"requestId", id}};
    if (data) d["requestData"] = std::move(*data);
    add_send(out, json{{"op", 6}, {"d", std::move(d)}});
}

void obs_request_scene_items(ObsSession& s, ObsBus bus, std::string scene, ObsActions& out)
{
    (bus == ObsBus::program ? s.program_scene : s.preview_scene) = scene;
    obs_send_request(s, "GetSceneItemList", json{{"sceneName", std::move(scene)}}, std::make_pair(ObsListKind::scene, bus),
                     out);
}

void obs_publish_tally(const ObsSession& s, ObsActions& out)
{
    TallyStates states;
    for (const auto& n : s.preview_sources) states[n] = TallyState::preview;
    for (const auto& n : s.program_sources) states[n] = TallyState::program;
    out.push_back({ObsAction::Kind::publish, {}, std::move(states)});
}

ObsActions obs_handle_message(ObsSession& s, std::string_view text)
{
    ObsActions out;
    // Through the strict reader, which refuses text nested deeper than any message of the
    // protocol: nlohmann's tree copies itself recursively, and one message of a few hundred
    // thousand brackets (well under the message size limit) would overflow the stack of the
    // thread handling it. The tree is read by reference from here on. A byte-order mark
    // before the message is allowed.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return out;
    const json message(parsed->to_json());
    // "op": a whole number from 0 up.
    const auto op_it = message.find("op");
    if (op_it == message.end() || !op_it->is_number()) return out;
    const double op_value = op_it->get<double>();
    if (op_value < 0 || op_value > 1e9 || op_value != std::floor(op_value)) return out;
    const auto op = static_cast<std::int64_t>(op_value);
    static const json kEmptyObject = json::object();
    const auto d_it = message.find("d");
    const json& d = d_it != message.end() && d_it->is_object() ? *d_it : kEmptyObject;
    switch (op) {
    case 0: on_hello(s, d, out); break;
    case 2:
        add_status(out, "OBS connected");
        obs_send_request(s, "GetCurrentProgramScene", std::nullopt, std::nullopt, out);
        obs_send_request(s, "GetStudioModeEnabled", std::nullopt, std::nullopt, out);
        break;
    case 5: on_event(s, d, out); break;
    case 7: on_response(s, d, out); break;
    default: break;
    }
    return out;
}

std::optional<std::string> obs_checked_host(const std::string& host, std::uint16_t port)
{
    // The host goes into the address only when it is a host name, an IPv4 address or a
    // bracketed IPv6 address, so no typed text can change what is connected to.
    auto checked = check_camera_host(host);
    const bool bracket_ok = host.find(':') == std::string::npos || host.front() == '[';
    if (!checked || !bracket_ok || host.find(' ') != std::string::npos || host.find('/') != std::string::npos || port == 0)
        return std::nullopt;
    return std::move(*checked);
}

}  // namespace kelmar
