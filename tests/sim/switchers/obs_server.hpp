// A simulated OBS for tests: an obs-websocket version 5 server with a scene model. It
// greets with a Hello (with an authentication challenge when it has a password), checks
// Identify's rpcVersion, eventSubscriptions and authentication (a wrong one closes the
// connection with a reason), answers the five tally requests from its scenes and groups,
// and sends the four events when a test changes the model. Tests can also send any text
// or binary frame, close with a reason, or accept connections that never upgrade. Binds
// its own 127.0.0.N address and runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct ObsItem {
    std::string name;
    bool enabled = true;
    bool group = false;
};

struct ObsServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // zero: any free port
    std::optional<std::string> password;
    std::string salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
    std::string challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
    // false: connections are accepted but never upgraded.
    bool upgrade = true;
};

struct ObsServerRecord {
    std::size_t connections = 0;
    std::size_t identified = 0;
    std::vector<std::string> identify_errors;  // why an Identify was refused
    std::vector<std::string> identify_auth;    // "authentication" of each Identify ("" when none)
    std::vector<std::string> requests;         // requestType of each request, in order
    std::vector<std::string> request_ids;
};

class ObsServer {
public:
    explicit ObsServer(ObsServerOptions options);
    ~ObsServer();
    ObsServer(const ObsServer&) = delete;
    ObsServer& operator=(const ObsServer&) = delete;

    std::uint16_t port() const;

    // The model; the setters send the matching event to every identified client.
    void set_scene(const std::string& name, std::vector<ObsItem> items);  // also a group's items
    void set_program(const std::string& scene);                           // CurrentProgramSceneChanged
    void set_preview(const std::string& scene);                           // CurrentPreviewSceneChanged
    void set_studio_mode(bool on);                                        // StudioModeStateChanged
    void set_item_enabled(const std::string& scene, const std::string& item, bool on);  // SceneItemEnableStateChanged

    // Raw frames to every open client, and a close with a reason.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void close_clients(std::string reason);

    ObsServerRecord record() const;
    bool wait_until(const std::function<bool(const ObsServerRecord&)>& test,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
