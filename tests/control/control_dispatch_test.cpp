// The remote-control commands: each line's reply and its effect on the desk, the events
// and a simulated camera, the lock rule, the member readers' edge cases, and commands of
// one client running at once. Simulated VISCA cameras on 127.0.0.190 .. 191.
#include "app/remote_control.hpp"
#include "control/control_dispatch.hpp"
#include "line_client.hpp"
#include "run_task.hpp"
#include "visca_desk_fixture.hpp"

#include <filesystem>
#include <set>

namespace kelmar {
namespace {

using test_support::eventually;
using test_support::LineClient;
using namespace std::chrono_literals;

class ControlDispatch : public test_support::ViscaDeskCommands {
protected:
    ControlDispatch() : ViscaDeskCommands(20) {}

    // The reply to one line, through the dispatcher.
    std::string line(const std::string& text)
    {
        const ControlScope scope = control_scope(*state);
        return test_support::run_task(app.runtime(), dispatch_control_command(text, *state->control, scope)).dump();
    }
    std::string failed(const std::string& error, const std::string& id = "null")
    {
        return fmt::format(R"({{"error":{},"id":{},"ok":false,"type":"result"}})", nlohmann::json(error).dump(), id);
    }
    std::string done(const std::string& id = "null") { return fmt::format(R"({{"id":{},"ok":true,"type":"result"}})", id); }

    // The server listening on a port of its own, with its dispatcher and push.
    std::uint16_t listen()
    {
        ok("set_control", R"({"config":{"enabled":false,"port":0}})");
        test_support::run_task(app.runtime(), run_remote_control(state));
        ok("set_control", R"({"config":{"enabled":true,"port":0}})");
        return state->control->status().port;
    }
};

TEST_F(ControlDispatch, EdgeCasesOfTheMessage)
{
    struct Case {
        std::string line;
        std::string reply;
    };
    const std::string bad_channel = "\"channel\" must be 1\u20268";
    const std::string bad_value = "\"value\" must be true, false or \"toggle\"";
    const Case cases[] = {
        {"[1,2]", failed("Missing \"cmd\"")},
        {R"({"id":3})", failed("Missing \"cmd\"", "3")},
        {R"({"cmd":5,"id":"x"})", failed("Missing \"cmd\"", "\"x\"")},
        {R"({"cmd":"Select","id":{"b":1,"a":[2]}})", failed("Unknown command \"Select\"", R"({"b":1,"a":[2]})")},
        {R"({"cmd":"select","channel":0,"id":[1]})", failed(bad_channel, "[1]")},
        {R"({"cmd":"select","channel":9})", failed(bad_channel)},
        {R"({"cmd":"select","channel":"2"})", failed(bad_channel)},
        {R"({"cmd":"select","channel":1.0})", failed(bad_channel)},
        {R"({"cmd":"select","channel":-1})", failed(bad_channel)},
        {R"({"cmd":"select","channel":true})", failed(bad_channel)},
        {R"({"cmd":"select"})", done()},
        {R"({"cmd":"lock","value":null})", failed(bad_value)},
        {R"({"cmd":"lock","value":"on"})", failed(bad_value)},
        {R"({"cmd":"viewMode","value":4})",
         failed("\"value\" must be \"four\", \"eight\", \"ndi\", \"ndiGrid1\" or \"ndiGrid2\"")},
        {R"({"cmd":"act","channel":2})", failed("Missing \"action\"")},
        {R"({"cmd":"act","channel":2,"action":{"type":"home"}})", failed("Camera 2 is not online")},
        {R"({"cmd":"act","channel":9,"action":{"type":"home"}})", failed(bad_channel)},
        {R"({"cmd":"recordArmed"})", failed("No armed camera is online")},
        {R"({"cmd":"recallCameraState"})", failed("No camera state has been stored.")},
        {R"({"cmd":"storeCameraState"})", failed("No cameras are online, so there is nothing to store.")},
        {R"({"cmd":"audio","channel":1})", failed("Missing \"change\"")},
        {R"({"cmd":"audio","channel":1,"change":{"type":"volume","value":3}})",
         failed("This camera has no audio input to control.")},
        {R"({"cmd":"stream","channel":1})", failed("Missing \"change\"")},
        {R"({"cmd":"ndiRecord","value":false})", done()},
    };
    for (const auto& c : cases) EXPECT_EQ(line(c.line), c.reply) << c.line;

    const auto bad_json = nlohmann::json::parse(line("{\"cmd\":"));
    EXPECT_EQ(bad_json["id"], nullptr);
    EXPECT_EQ(bad_json["error"].get<std::string>().rfind("Bad JSON: ", 0), 0u) << bad_json.dump();
    for (auto [text, prefix] : {std::pair{R"({"cmd":"act","action":{"type":"fly"}})", "Unknown action: "},
                                std::pair{R"({"cmd":"audio","change":{"type":"loud"}})", "Unknown audio change: "},
                                std::pair{R"({"cmd":"stream","change":[]})", "Unknown stream change: "}}) {
        const auto r = nlohmann::json::parse(line(text));
        EXPECT_EQ(r["error"].get<std::string>().rfind(prefix, 0), 0u) << r.dump();
    }
}

TEST_F(ControlDispatch, TheLockRefusesEverythingThatChangesACamera)
{
    EXPECT_EQ(line(R"({"cmd":"lock","id":1})"), done("1"));
    EXPECT_TRUE(state->locked.load());
    const std::string locked = "The Kelmar panel is locked";
    for (const char* cmd : {"act", "arm", "recordArmed", "storeCameraState", "recallCameraState", "audio", "stream",
                            "Select", "fly"})
        EXPECT_EQ(line(fmt::format(R"({{"cmd":"{}"}})", cmd)), failed(locked)) << cmd;
    EXPECT_EQ(line(R"({"cmd":"select","channel":3})"), done());
    EXPECT_EQ(state->selected.load(), 2u);
    EXPECT_EQ(line(R"({"cmd":"viewMode","value":"ndiGrid2"})"), done());
    EXPECT_EQ(desk_file()["viewMode"], "ndiGrid2");
    EXPECT_EQ(line(R"({"cmd":"viewMode","value":"wall"})"), done());
    EXPECT_EQ(desk_file()["viewMode"], "four");
    EXPECT_EQ(count("desk-reloaded"), 2u);
    EXPECT_EQ(line(R"({"cmd":"reconnect"})"), done());
    EXPECT_EQ(line(R"({"cmd":"lock","value":"toggle"})"), done());
    EXPECT_FALSE(state->locked.load());
    EXPECT_EQ(count("locked"), 2u);
}

TEST_F(ControlDispatch, CommandsReachTheDeskAndTheCamera)
{
    auto& cam = camera("127.0.0.190");
    ok("apply_configs", fmt::format(R"({{"configs":[{}]}})", camera_config(1, "Wide", cam)));
    ASSERT_TRUE(eventually([&] { return online(0); }));

    EXPECT_EQ(line(R"({"cmd":"arm","channel":1})"), done());
    EXPECT_EQ(desk_file()["channels"][0]["recordArmed"], true);
    EXPECT_EQ(line(R"({"cmd":"arm","channel":1,"value":"toggle"})"), done());
    EXPECT_EQ(desk_file()["channels"][0]["recordArmed"], false);

    cam.clear_received();
    EXPECT_EQ(line(R"({"cmd":"act","action":{"type":"home"}})"), done()) << "the selected channel, 1";
    ASSERT_TRUE(cam.wait_for_received(1, 5s));
    EXPECT_EQ(cam.received().front().packet, (ViscaBytes{0x81, 0x01, 0x06, 0x04, 0xFF}));

    EXPECT_EQ(line(R"({"cmd":"storeCameraState","id":"s"})"), done("\"s\""));
    EXPECT_EQ(desk_file()["cameraState"]["cameras"].size(), 1u);
    // A stored camera whose channel is offline is skipped, the others are sent.
    ok("apply_configs", fmt::format(R"({{"configs":[{},{{"id":2,"name":"Gone","host":"127.0.0.191","port":9,"isEnabled":true,"protocolKind":"genericVisca","viscaTransport":"rawUDP"}}]}})", camera_config(1, "Wide", cam)));
    ASSERT_TRUE(eventually([&] { return online(0); }));
    test_support::run_task(app.runtime(), [](AppState& s) -> Async<void> {
        auto desk = co_await s.desk().lock();
        desk->camera_state->cameras.push_back({2, "Gone", {}});
    }(*state));
    EXPECT_EQ(line(R"({"cmd":"recallCameraState"})"), failed("Not online, skipped: Gone"));
}

// Arming a camera for NDI recording answers what happened: refused while recording, and
// done (the arming stands) also when recording.json cannot be written.
TEST_F(ControlDispatch, NdiArmIsDoneWhenTheSettingsStandEvenUnsaved)
{
    auto armed = [&](std::size_t i) -> bool { return armed_flags_to_eight(recording_config_snapshot(*state->recorder).armed)[i]; };
    EXPECT_EQ(line(R"({"cmd":"ndiArm","channel":2,"id":1})"), done("1"));
    EXPECT_TRUE(armed(1));
    EXPECT_EQ(line(R"({"cmd":"ndiArm","channel":2,"value":null})"), failed("\"value\" must be true, false or \"toggle\""));

    // A folder where the file should be: the rename over it fails.
    ASSERT_TRUE(state->recorder->settings_path);
    std::filesystem::remove(*state->recorder->settings_path);
    std::filesystem::create_directories(*state->recorder->settings_path / "x");
    EXPECT_EQ(line(R"({"cmd":"ndiArm","channel":2,"value":"toggle","id":2})"), done("2"));
    EXPECT_FALSE(armed(1));
    EXPECT_EQ(line(R"({"cmd":"ndiArm","value":true})"), done()) << "the selected channel, 1";
    EXPECT_TRUE(armed(0));
    EXPECT_EQ(count("rec-config"), 3u);
}

TEST_F(ControlDispatch, StateGreetsEveryClientAndOneClientsCommandsRunAtOnce)
{
    const auto port = listen();
    LineClient a(port), b(port);
    for (LineClient* c : {&a, &b})
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->read_line());
    a.send_line(R"({"cmd":"state","id":1})");
    std::multiset<std::string> hellos;
    for (int i = 0; i < 11; ++i) {
        auto l = a.read_line().value_or("");
        if (l.find("\"hello\"") != std::string::npos) hellos.insert("a");
    }
    for (int i = 0; i < 10; ++i) {
        auto l = b.read_line().value_or("");
        if (l.find("\"hello\"") != std::string::npos) hellos.insert("b");
    }
    EXPECT_EQ(hellos, (std::multiset<std::string>{"a", "b"}));

    // A recall waits for its camera to come online; a select behind it is answered first.
    ok("apply_configs", R"({"configs":[{"id":1,"name":"Later","host":"127.0.0.191","port":9,"isEnabled":true,"protocolKind":"genericVisca","viscaTransport":"rawUDP"}]})");
    test_support::run_task(app.runtime(), [](AppState& s) -> Async<void> {
        auto desk = co_await s.desk().lock();
        desk->camera_state = CameraState{"2025-03-07T09:05:02Z", {{1, "Later", {}}}};
    }(*state));
    a.send_raw("{\"cmd\":\"recallCameraState\",\"id\":\"slow\"}\n{\"cmd\":\"select\",\"channel\":4,\"id\":\"fast\"}\n");
    std::vector<std::string> replies;
    while (replies.size() < 2) {
        auto l = a.read_line(15s);
        ASSERT_TRUE(l);
        if (l->find("\"result\"") != std::string::npos) replies.push_back(*l);
    }
    EXPECT_EQ(replies[0], done("\"fast\""));
    EXPECT_EQ(replies[1], failed("Not online, skipped: Later", "\"slow\""));
}

}  // namespace
}  // namespace kelmar
