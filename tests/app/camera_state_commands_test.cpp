// The camera-state store and recall through the router, against simulated VISCA cameras
// on 127.0.0.232 .. 127.0.0.234.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "desk/action.hpp"
#include "visca_desk_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::call_command;
using test_support::error_text;
using test_support::eventually;
using test_support::FakeAppHandle;
using json = nlohmann::json;

class CameraStateCommands : public test_support::ViscaDeskCommands {
protected:
    // 10 s of waiting for a camera is 1 s here: room for the late one to connect.
    CameraStateCommands() : ViscaDeskCommands(10) {}
};

TEST_F(CameraStateCommands, RefusalTexts)
{
    const std::pair<const char*, const char*> refused[] = {
        {"store_camera_state", "No cameras are online, so there is nothing to store."},
        {"recall_camera_state", "No camera state has been stored."},
    };
    for (auto [command, text] : refused) {
        auto r = call(command);
        ASSERT_FALSE(r.ok) << command;
        EXPECT_EQ(error_text(r), text);
    }
    EXPECT_TRUE(app.events.events().empty());
}

// Store with three cameras online; recall after two of them went offline, one of which
// comes back 3 s later (it is waited for) while the other stays away (skipped).
TEST_F(CameraStateCommands, CameraStateStoreAndRecall)
{
    auto& wide = camera("127.0.0.232");
    auto& mid = camera("127.0.0.233");
    auto& tight = camera("127.0.0.234");
    ok("apply_configs", fmt::format(R"({{"configs": [{}, {}, {}]}})", camera_config(1, "Wide", wide),
                                    camera_config(2, "Mid", mid), camera_config(3, "Tight", tight)));
    ASSERT_TRUE(eventually([&] { return online(0) && online(1) && online(2); }));
    tight.update_settings([](sim::ViscaCameraSettings& s) { s.brightness = 70; });
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*state->channels[2]).brightness == 70; }));
    app.events.clear();

    auto stored = call("store_camera_state");
    ASSERT_TRUE(stored.ok) << stored.text;
    const json d = json::parse(stored.text);
    EXPECT_EQ(d, desk());
    const json& cs = d["cameraState"];
    EXPECT_TRUE(std::regex_match(cs["takenAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    ASSERT_EQ(cs["cameras"].size(), 3u);
    EXPECT_EQ(cs["cameras"][0]["id"], 1);
    EXPECT_EQ(cs["cameras"][2]["name"], "Tight");
    EXPECT_EQ(cs["cameras"][2]["settings"]["brightness"], 70);
    EXPECT_EQ(desk_file()["cameraState"], cs);
    EXPECT_EQ(count("desk-reloaded"), 1u);
    EXPECT_TRUE(state->desk_changes->try_take().value_or(DeskChanges{}).desk);

    // The report names the slots as they are called now.
    json configs = desk()["channels"];
    configs[2]["name"] = "Tight 2";
    ok("apply_configs", json{{"configs", configs}}.dump());
    ok("disconnect_channel", R"({"index": 1})");
    ok("disconnect_channel", R"({"index": 2})");
    app.events.clear();

    Answer recalled;
    std::thread recall([&] { recalled = call("recall_camera_state"); });
    std::this_thread::sleep_for(app_clock().real(3s));
    ok("connect_channel", R"({"index": 2})");
    recall.join();
    ASSERT_TRUE(recalled.ok) << recalled.text;
    EXPECT_EQ(recalled.text, R"({"sent":["Wide","Tight 2"],"skipped":["Mid"]})");
    EXPECT_TRUE(app.events.named("desk-reloaded").empty());
    EXPECT_EQ(desk()["cameraState"], cs);

    // With every camera offline a store is refused and the snapshot stays.
    ok("disconnect_channel", R"({"index": 0})");
    ok("disconnect_channel", R"({"index": 2})");
    auto refused = call("store_camera_state");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(error_text(refused), "No cameras are online, so there is nothing to store.");
    EXPECT_EQ(desk_file()["cameraState"], cs);
}

}  // namespace
}  // namespace kelmar
