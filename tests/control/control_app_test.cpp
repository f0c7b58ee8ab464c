// The remote control in the application: the greeting a client gets from the desk, the
// pushes that follow desk and channel changes (only what changed), the push pass itself,
// and the two commands of the page.
#include "app/app_state.hpp"
#include "app/remote_control.hpp"
#include "control/control_dispatch.hpp"
#include "control/control_messages.hpp"
#include "control/control_push.hpp"
#include "fake_app.hpp"
#include "line_client.hpp"
#include "recording_event_sink.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <thread>

namespace kelmar {
namespace {

using test_support::FakeAppHandle;
using test_support::LineClient;
using test_support::eventually;
using namespace std::chrono_literals;

std::filesystem::path data_folder()
{
    return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.orvaneworks.kelmar2";
}

class ControlAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data_folder());
        // Port 0: every test program gets a port of its own.
        std::ofstream(data_folder() / "desk.json")
            << R"({"channels":[{"id":1,"name":"Wide","host":"127.0.0.99","isEnabled":false,"recordArmed":true,)"
               R"("protocolKind":"genericVisca","tallyKey":" 2 ","presetStored":[4,2]},)"
               R"({"id":2,"name":"Blank","host":"   ","isEnabled":true}],)"
               R"("control":{"port":0}})";
        // The NDI armed flags are the recording settings', not the desk's.
        std::ofstream(data_folder() / "recording.json") << R"({"armed":[true,false,false,false,false,false,false,false]})";
        ASSERT_TRUE(test_support::setup_for_test(app, std::make_shared<test_support::ScriptedMidiBackend>(), true).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
        ASSERT_TRUE(eventually([&] { return state->control->status().listening; }));
        // Enabled in the desk only: its channel does not start, so its state stays put.
        test_support::run_task(app.runtime(), [](AppState& s) -> Async<void> {
            auto desk = co_await s.desk().lock();
            desk->channels[0].is_enabled = true;
            desk->camera_state = CameraState{"2025-03-07T09:05:02Z", {{1, "Wide", {}}, {2, "B", {}}, {3, "C", {}}}};
        }(*state));
        // Start-up queued changes of its own (the tally hub's first report, for one), and
        // the edit above made others. Pushes built from them reach whoever is connected
        // when they go out, so a client that connected first would get them after its
        // greeting: nothing promises a client only the changes made after it came. Let the
        // pushes catch up with the desk before any client connects.
        state->queue_desk_change(DeskChangeNotice::for_all_channels());
        state->queue_desk_change(DeskChangeNotice::for_desk());
        ASSERT_TRUE(eventually([&] { return pushes_caught_up(); }, 10s));
    }
    // Every cached push text is the message the desk and channels make now: no pass still
    // to run can send anything.
    bool pushes_caught_up()
    {
        auto scope = control_scope(*state);
        auto [channels, desk] = test_support::run_task(app.runtime(), [](ControlScope scope) -> Async<std::pair<std::vector<std::string>, std::string>> {
            std::vector<std::string> texts;
            for (std::size_t i = 0; i < scope.desk.channels.size(); ++i)
                texts.push_back(channel_message_to_json(co_await build_channel_message(scope, i)));
            co_return std::pair{std::move(texts), control_json_text(co_await build_desk_message(scope))};
        }(scope));
        auto& cache = state->control->push_cache;
        std::lock_guard lk(cache.m);
        if (cache.desk != desk) return false;
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (cache.channels[i] != channels[i]) return false;
        return true;
    }
    void TearDown() override
    {
        std::filesystem::remove(data_folder() / "desk.json");
        std::filesystem::remove(data_folder() / "recording.json");
    }

    std::uint16_t port() { return state->control->status().port; }
    std::vector<std::string> greeting(LineClient& c)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 10; ++i) lines.push_back(c.read_line().value_or("(none)"));
        return lines;
    }
    // The next `n` lines, in any order.
    std::multiset<std::string> next(LineClient& c, int n)
    {
        std::multiset<std::string> out;
        for (int i = 0; i < n; ++i) out.insert(c.read_line().value_or("(none)"));
        return out;
    }

    FakeAppHandle app;
    std::shared_ptr<AppState> state;
};

const std::string kDesk =
    R"({"cameraState":{"cameras":3,"takenAt":"2025-03-07T09:05:02Z"},"configured":1,"locked":false,)"
    R"("ndiArmed":[true,false,false,false,false,false,false,false],"ndiRecording":false,"online":0,"selected":1,"type":"desk","viewMode":"four"})";

TEST_F(ControlAppTest, ANewClientIsGreetedWithTheDeskAndEveryChannel)
{
    LineClient c(port());
    auto lines = greeting(c);
    EXPECT_EQ(lines[0], R"({"app":"Kelmar","protocol":1,"type":"hello","version":"0.8.4"})");
    EXPECT_EQ(lines[1], kDesk);
    EXPECT_EQ(lines[2],
              R"({"type":"channel","id":1,"name":"Wide","enabled":true,"status":"offline","statusDetail":"","tally":null,)"
              R"("recording":false,"recordSeconds":0,"card":null,"armed":true,"exposureAuto":true,"iso":100,"gainLabel":"",)"
              R"("shutter":"1/60","shutterCode":30,"wb":"ATW","wbMode":0,"colorTemperature":5600,"redTrim":-110,"blueTrim":-110,)"
              R"("focusAuto":true,"focusPosition":50,"focusLabel":"","zoom":1.0,"aiTracking":false,"presetStored":[2,4],"presetTracking":[]})");
    EXPECT_NE(lines[3].find(R"("id":2,"name":"Blank","enabled":false)"), std::string::npos) << lines[3];
    for (int i = 2; i < 10; ++i) EXPECT_NE(lines[i].find(fmt::format(R"("id":{},)", i - 1)), std::string::npos);
}

TEST_F(ControlAppTest, ChangesArePushedToEveryClientAndOnlyWhatChanged)
{
    LineClient a(port()), b(port());
    greeting(a);
    greeting(b);

    set_channel_status(*state->channels[2], ChannelStatus::connecting, "Connecting\u2026");
    for (LineClient* c : {&a, &b}) {
        auto line = c->read_line().value_or("");
        EXPECT_NE(line.find(R"("id":3,"name":"CAM 3","enabled":false,"status":"connecting")"), std::string::npos) << line;
    }
    // Only the diagnostics change: the channel message is the same, nothing goes out.
    state->channels[2]->with_state([](ChannelState& s) { s.diagnostics.replies_received = 5; });
    publish_channel_state(*state->channels[2]);

    a.send_line(R"({"cmd":"lock","id":7})");
    std::string locked_desk = kDesk;
    locked_desk.replace(locked_desk.find(R"("locked":false)"), 14, R"("locked":true)");
    EXPECT_EQ(next(a, 2), (std::multiset<std::string>{R"({"id":7,"ok":true,"type":"result"})", locked_desk}));
    EXPECT_EQ(b.read_line(), locked_desk) << "the other client gets the push, not the reply";
    EXPECT_FALSE(a.read_line(300ms)) << "nothing else changed";
    EXPECT_FALSE(b.read_line(10ms));
}

TEST_F(ControlAppTest, OnePassPushesChangedChannelsInOrderThenTheDesk)
{
    // A server of the test's own, so the application's push task does not take part.
    RecordingEventSink events;
    ControlServer server(app.runtime().executor(), events, std::make_shared<DeskChangeMarks>());
    auto rx = server.push_broadcast.subscribe();
    auto scope = control_scope(*state);
    std::map<std::string, std::string> tallies{{"2", "program"}};
    // A hub of the test's own: the key trimmed, off for a key it does not know.
    scope.channel_tally = [&](const std::optional<std::string>& key) -> std::optional<std::string> {
        if (!key) return std::nullopt;
        auto it = tallies.find(std::string(trim_white_space(*key)));
        return it == tallies.end() ? std::string("off") : it->second;
    };
    DeskChanges burst;
    for (auto n : {DeskChangeNotice::for_channel(5), DeskChangeNotice::for_desk(), DeskChangeNotice::for_channel(1),
                   DeskChangeNotice::for_channel(5)})
        burst.add(n);
    auto pass = [&](const DeskChanges& c) { return test_support::run_task(app.runtime(), push_changes_once(scope, server, c)); };
    EXPECT_EQ(pass(burst), 3u);
    std::vector<std::string> sent;
    while (auto t = rx.try_recv()) sent.push_back(*t);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find(R"("id":2,)"), std::string::npos);
    EXPECT_NE(sent[1].find(R"("id":6,)"), std::string::npos);
    EXPECT_EQ(sent[2], kDesk);
    EXPECT_EQ(pass(burst), 0u) << "unchanged texts are not sent again";

    // The tally comes from the hub by the trimmed key; a source no channel uses changes
    // nothing.
    DeskChanges all;
    all.add(DeskChangeNotice::for_all_channels());
    EXPECT_EQ(pass(all), 6u) << "the six channels not sent yet";
    while (rx.try_recv()) {}
    tallies["9"] = "preview";
    EXPECT_EQ(pass(all), 0u);
    tallies["2"] = "preview";
    EXPECT_EQ(pass(all), 1u);
    auto text = rx.try_recv().value_or("");
    EXPECT_NE(text.find(R"("id":1,"name":"Wide","enabled":true,"status":"offline","statusDetail":"","tally":"preview")"),
              std::string::npos)
        << text;
}

TEST_F(ControlAppTest, ThePageReadsAndSetsTheSettings)
{
    auto status = test_support::call_command(app, "control_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.text, control_status_to_json(state->control->status()));

    LineClient c(port());
    greeting(c);
    auto set = test_support::call_command(app, "set_control", R"({"config":{"port":0,"extra":1}})");
    ASSERT_TRUE(set.ok) << set.text;
    auto answer = nlohmann::json::parse(set.text);
    EXPECT_EQ(answer["listening"], true);
    EXPECT_EQ(answer["network"], false);
    EXPECT_EQ(answer["addresses"], nlohmann::json::array());
    c.send_line(R"({"cmd":"state"})");
    EXPECT_TRUE(c.read_line()) << "a port change keeps the client";
    std::ifstream in(data_folder() / "desk.json");
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("\"control\": {\n    \"enabled\": true,\n    \"port\": 0,\n    \"network\": false\n  }"),
              std::string::npos)
        << saved;

    auto twice = test_support::call_command(app, "set_control", R"({"config":{"port":1,"port":2}})");
    EXPECT_FALSE(twice.ok);
    EXPECT_NE(test_support::error_text(twice).find("duplicate field `port`"), std::string::npos) << twice.text;
    auto off = test_support::call_command(app, "set_control", R"({"config":{"enabled":false}})");
    ASSERT_TRUE(off.ok);
    EXPECT_TRUE(c.closed_by_server());
    ASSERT_TRUE(eventually([&] { return state->control->client_count() == 0; }));
    EXPECT_EQ(control_status_to_json(state->control->status()),
              R"({"listening":false,"port":9110,"clients":0,"error":null,"addresses":[],"network":false})");
}

}  // namespace
}  // namespace kelmar
