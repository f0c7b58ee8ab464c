// The OBS tally client: one obs-websocket (version 5) connection that learns which
// sources the program scene shows and, in studio mode, the preview scene (groups
// included, disabled items left out), published as program and preview states keyed by
// source name.
//
// The session logic is pure: one message in, the steps it asks for out (frames to send,
// status texts, states to publish), so it is tested without a connection.
#pragma once

#include "core/runtime.hpp"
#include "tally/hub.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelmar {

enum class ObsBus { program, preview };
enum class ObsListKind { scene, group };

struct ObsAction {
    enum class Kind { send, status, publish };
    Kind kind = Kind::send;
    std::string text;    // send: the frame; status: the text
    TallyStates states;  // publish
    bool operator==(const ObsAction&) const = default;
};
using ObsActions = std::vector<ObsAction>;

struct ObsSession {
    std::string password;
    std::optional<std::string> program_scene;
    std::optional<std::string> preview_scene;
    std::map<std::string, std::pair<ObsListKind, ObsBus>> pending;
    std::set<std::string> program_sources;
    std::set<std::string> preview_sources;
    std::uint64_t request_counter = 0;
    bool needs_password = false;
};

// The published obs-websocket scheme: Base64(SHA-256(Base64(SHA-256(password + salt)) +
// challenge)).
std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge);

// One received text: the steps it asks for, in order. Malformed messages ask for none.
ObsActions obs_handle_message(ObsSession& session, std::string_view text);

void obs_send_request(ObsSession& session, std::string_view type, std::optional<nlohmann::json> data,
                      std::optional<std::pair<ObsListKind, ObsBus>> tracked, ObsActions& out);
void obs_request_scene_items(ObsSession& session, ObsBus bus, std::string scene, ObsActions& out);
void obs_publish_tally(const ObsSession& session, ObsActions& out);

// The host as the client connects to it; nothing for a host that is not a host name, an
// IPv4 address or a bracketed IPv6 address, or for port 0.
std::optional<std::string> obs_checked_host(const std::string& host, std::uint16_t port);

// One connection attempt with a fresh session, opened within 5 seconds (clock time),
// until it ends: the error text, or nothing (also when the password was refused, which
// the session has told).
Async<std::optional<std::string>> obs_attempt(std::string host, std::uint16_t port, std::string password,
                                              TallyHubRef hub, std::uint64_t generation);

}  // namespace kelmar
