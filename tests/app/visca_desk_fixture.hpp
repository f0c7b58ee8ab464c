// The router's tests over a desk of simulated VISCA cameras: the application set up as in
// the tests, its commands, its events and desk file, and cameras that outlive the channels.
#pragma once

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "channel/channel.hpp"
#include "core/clock.hpp"
#include "eventually.hpp"
#include "fake_app.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelmar::test_support {

using namespace std::chrono_literals;

class ViscaDeskCommands : public ::testing::Test {
protected:
    // `speed`: how much faster than real time the application clock runs.
    explicit ViscaDeskCommands(double speed) : speed_(speed) {}

    void SetUp() override
    {
        app_clock().set_speed(speed_);
        ASSERT_TRUE(setup_for_test(app).ok());
        state = app.try_state<AppState>();
        app.events.clear();
    }
    void TearDown() override
    {
        // Stops every channel before the cameras go away.
        call_command(app, "apply_configs", R"({"configs": []})");
        app_clock().set_speed(1);
    }

    Answer call(std::string name, std::string payload = "{}") { return call_command(app, std::move(name), std::move(payload)); }
    void ok(std::string name, std::string payload = "{}")
    {
        auto a = call(name, payload);
        ASSERT_TRUE(a.ok) << name << " " << payload << ": " << a.text;
    }
    nlohmann::json desk() { return nlohmann::json::parse(call("get_desk").text); }
    nlohmann::json desk_file()
    {
        std::ifstream in(*state->desk_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return nlohmann::json::parse(ss.str());
    }
    std::size_t count(std::string_view event) { return app.events.named(event).size(); }

    // Slot `id` (1..8) pointed at a simulated camera over raw UDP, enabled.
    sim::ViscaCamera& camera(const std::string& address)
    {
        cameras.push_back(std::make_unique<sim::ViscaCamera>(sim::ViscaCameraOptions{.address = address, .tcp_port = std::nullopt}));
        return *cameras.back();
    }
    static std::string camera_config(int id, const std::string& name, const sim::ViscaCamera& cam)
    {
        return fmt::format(R"({{"id": {}, "name": "{}", "host": "{}", "port": {}, "isEnabled": true,
            "protocolKind": "genericVisca", "viscaTransport": "rawUDP"}})", id, name, cam.address(), cam.udp_port());
    }
    bool online(std::size_t index)
    {
        return snapshot_channel_state(*state->channels[index]).status == ChannelStatus::online;
    }

    std::vector<std::unique_ptr<sim::ViscaCamera>> cameras;  // outlive the channels
    FakeAppHandle app;
    std::shared_ptr<AppState> state;

private:
    double speed_;
};

}  // namespace kelmar::test_support
