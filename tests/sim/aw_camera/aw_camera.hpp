// A simulated Panasonic AW camera for tests: the "aw_cam" and "aw_ptz" CGI endpoints
// ("/cgi-bin/aw_cam?cmd=...&res=1"), answering queries from its settings, storing what the
// setting commands send, and answering er1 to commands of the other command set (the
// older set when `legacy`), er1/er2/er3 or any text where a test says so, optionally in
// double quotes. Other paths get a 404 page; a camera can ask for a login (401 page) or
// fall silent. It binds its own 127.0.0.N address, runs on its own thread and records
// every command it receives.
#pragma once

#include "http_server/http_server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::sim {

struct AwCameraOptions {
    std::string address = "127.0.0.80";
    std::uint16_t port = 80;  // zero picks any free port
    bool legacy = false;      // speaks the older command set only
    bool quoted = false;      // wraps every answer in double quotes
};

struct AwCameraAnswer {
    std::string body;
    int status = 200;
    bool silent = false;  // read the request, never answer
};

class AwCamera {
public:
    explicit AwCamera(AwCameraOptions options = {});
    ~AwCamera();

    const std::string& address() const;
    std::uint16_t port() const;

    struct Command {
        std::string cgi;      // "aw_cam" or "aw_ptz"
        std::string command;  // decoded ("#O", "QRS", "OSD:B0:80")
        std::string target;   // the request target as received
        int connection = 0;
    };
    std::vector<Command> commands() const;
    // The decoded commands only, in arrival order.
    std::vector<std::string> command_texts() const;
    void clear_commands();
    bool wait_for_commands(std::size_t n, std::chrono::milliseconds limit) const;

    // Answers one command ("#F50", "QSG:39") with this instead of the camera's own answer.
    void set_answer(const std::string& command, AwCameraAnswer answer);
    void clear_answers();
    // Every request: silence.
    void set_silent(bool silent);
    // Every request: a 401 login page.
    void set_login_required(bool required);

    // Camera settings by key: "AF" for QAF/OAF, "SG:39" for QSG:39/OSG:39:..., values as
    // the camera writes them.
    std::optional<std::string> setting(const std::string& key) const;
    void set_setting(const std::string& key, const std::string& value);
    // Head positions (hex values of GZ, GF, GI).
    void set_lens(int zoom, int focus, int iris);

    struct State;

private:
    std::unique_ptr<State> state_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace kelmar::sim
