// The desk, panel and channel commands through the router: answers, events, desk.json
// and the show state afterwards, and overlapping desk changes.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/folders.hpp"
#include "desk/desk_json.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <thread>

namespace kelmar {
namespace {

using test_support::Answer;
using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

// Channel events take a while to deliver, as they may when the page is busy: a desk
// operation that restarts channels then takes long enough for others to overlap it.
class SlowChannelEventsApp : public FakeAppHandle {
public:
    // Sleeps in the emitting thread, which holds up whoever sends the event. Only channel-state is
    // delayed, and the event is still recorded afterwards by the base class.
    void emit_event(std::string_view name, std::string payload_json) override
    {
        if (slow && name == "channel-state") std::this_thread::sleep_for(std::chrono::milliseconds(15));
        FakeAppHandle::emit_event(name, std::move(payload_json));
    }
    // Atomic because the test switches it while other threads may be emitting.
    std::atomic<bool> slow{false};
};

// Gives the tests several views of one change: the live desk, desk.json, the recorded events and
// the desk-change marks. Comparing them catches a change that reached only some of these places.
class DeskCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        // Drops what the setup emitted, so the tests can count events from zero.
        app.events.clear();
    }

    nlohmann::json desk() { return nlohmann::json::parse(call_command(app, "get_desk").text); }
    // Reads the file anew on each call. A missing or half-written file fails to parse and throws,
    // which fails the test.
    nlohmann::json desk_file()
    {
        auto state = app.try_state<AppState>();
        std::ifstream in(*state->desk_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return nlohmann::json::parse(ss.str());
    }
    std::vector<std::string> payloads(std::string_view event)
    {
        std::vector<std::string> out;
        for (auto& e : app.events.named(event)) out.push_back(e.payload);
        return out;
    }
    // Taking empties the marks, and with nothing to take the result is a default DeskChanges. Some
    // tests call this once at the start to throw away marks left by the setup.
    DeskChanges take_marks() { return app.try_state<AppState>()->desk_changes->try_take().value_or(DeskChanges{}); }

    SlowChannelEventsApp app;
};

TEST_F(DeskCommands, PanelLockAndSelection)
{
    (void)take_marks();
    auto locked = call_command(app, "set_locked", R"({"locked": true})");
    ASSERT_TRUE(locked.ok);
    EXPECT_EQ(locked.text, "null");
    ASSERT_TRUE(call_command(app, "set_locked", R"({"locked": true})").ok);  // again: emitted again
    EXPECT_EQ(payloads("locked"), (std::vector<std::string>{"true", "true"}));
    EXPECT_TRUE(app.try_state<AppState>()->locked.load());
    EXPECT_TRUE(take_marks().desk);

    ASSERT_TRUE(call_command(app, "set_selected", R"({"index": 3})").ok);
    ASSERT_TRUE(call_command(app, "set_selected", R"({"index": 3})").ok);
    EXPECT_EQ(payloads("selected"), (std::vector<std::string>{"3", "3"}));
    EXPECT_EQ(app.try_state<AppState>()->selected.load(), 3u);
    EXPECT_EQ(app.try_state<AppState>()->ndi->main_camera(), 3u) << "the NDI view shows the selection big";

    // Indexes start at 0 but the text counts from 1, so index 8 is "channel 9". The second index
    // is the largest unsigned 64-bit number; adding 1 in 64 bits would wrap to 0, and the text
    // must show the true sum.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"index": 8})", "no channel 9"},
        {R"({"index": 18446744073709551615})", "no channel 18446744073709551616"},
    };
    for (auto [args, text] : refused) {
        auto r = call_command(app, "set_selected", args);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(error_text(r), text);
    }
    // Still the two events from the accepted calls, so a refusal emits nothing.
    EXPECT_EQ(payloads("selected").size(), 2u);
}

TEST_F(DeskCommands, ChannelFlagsReachTheDeskTheFileAndTheChannel)
{
    (void)take_marks();
    auto armed = call_command(app, "set_armed", R"({"index": 3, "armed": true})");
    ASSERT_TRUE(armed.ok) << armed.text;
    EXPECT_EQ(nlohmann::json::parse(armed.text)["channels"][3]["recordArmed"], true);
    EXPECT_EQ(desk_file()["channels"][3]["recordArmed"], true);
    EXPECT_TRUE(clone_channel_config(*app.try_state<AppState>()->channels[3]).record_armed);
    EXPECT_EQ(payloads("desk-reloaded"), std::vector<std::string>{"null"});
    EXPECT_EQ(payloads("show-state").back(), R"({"name":"Untitled","path":null,"dirty":true})");
    // A flag marks just its own channel and not the desk, unlike apply_configs below, which marks
    // the desk and all channels.
    auto marks = take_marks();
    EXPECT_TRUE(marks.channels.test(3));
    EXPECT_FALSE(marks.desk);

    auto recall = call_command(app, "set_exp_recall", R"({"index": 0, "enabled": true})");
    ASSERT_TRUE(recall.ok) << recall.text;
    auto d = nlohmann::json::parse(recall.text);
    EXPECT_EQ(d["channels"][0]["expRecallEnabled"], true);
    EXPECT_EQ(d["channels"][3]["recordArmed"], true);  // the earlier change stays
    EXPECT_EQ(desk_file()["channels"][0]["expRecallEnabled"], true);

    auto bad = call_command(app, "set_armed", R"({"index": 8, "armed": true})");
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(error_text(bad), "no channel 9");
    // A string is refused here, not converted to a boolean.
    auto wrong_type = call_command(app, "set_exp_recall", R"({"index": 0, "enabled": "yes"})");
    ASSERT_FALSE(wrong_type.ok);
    EXPECT_EQ(error_text(wrong_type),
              "invalid args `enabled` for command `set_exp_recall`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(DeskCommands, ApplyConfigsNormalisesTheList)
{
    // Entries go to slots by id, not by position: id 3 lands in channels[2], and the first of two
    // entries with the same id wins. Ids 0 and 9 are outside 1 to 8 and are dropped, and slots
    // without an entry get defaults such as "CAM 1".
    auto r = call_command(app, "apply_configs", R"({"configs": [
        {"id": 3, "name": "Stage", "host": "127.0.0.9", "protocolKind": "canonCinemaEOS", "presetStored": [3, 1, 3]},
        {"id": 3, "name": "Second three"},
        {"id": 4, "name": "   ", "presetFocus": {"-2": 40}},
        {"id": 0, "name": "Zero"},
        {"id": 9, "name": "Nine"}]})");
    ASSERT_TRUE(r.ok) << r.text;
    auto d = nlohmann::json::parse(r.text);
    ASSERT_EQ(d["channels"].size(), 8u);
    EXPECT_EQ(d["channels"][0]["name"], "CAM 1");
    EXPECT_EQ(d["channels"][2]["name"], "Stage");
    // The kind in the list is not one the desk knows, so it falls back to genericVisca instead of
    // refusing the call.
    EXPECT_EQ(d["channels"][2]["protocolKind"], "genericVisca");
    // [3, 1, 3] is sorted and loses its duplicate.
    EXPECT_EQ(d["channels"][2]["presetStored"], nlohmann::json::array({1, 3}));
    EXPECT_EQ(d["channels"][3]["name"], "CAM 4");
    EXPECT_EQ(d["channels"][3]["presetFocus"]["-2"], 40);
    EXPECT_EQ(desk_file()["channels"][2]["host"], "127.0.0.9");
    EXPECT_EQ(payloads("show-state").back(), R"({"name":"Untitled","path":null,"dirty":true})");
    auto marks = take_marks();
    EXPECT_TRUE(marks.desk);
    // Only slots 3 and 4 had usable entries, but the call replaces the whole list, so every
    // channel is marked.
    EXPECT_TRUE(marks.channels.all());

    // Each case fails while the arguments are read. In the third, the first entry is valid and the
    // call is refused all the same; in the last, the space before the 1 makes the key no number.
    const std::pair<const char*, const char*> refused[] = {
        {R"({})", "invalid args `configs` for command `apply_configs`: command apply_configs missing required key configs"},
        {R"({"configs": [{"id": 1, "presetExposure": {"1": {"exposureAuto": true, "shutterCode": 1, "iso": 1,
            "exposureCompensation": 0, "backlight": false}}}]})",
         "invalid args `configs` for command `apply_configs`: missing field `flicker`"},
        {R"({"configs": [{"id": 1}, {"id": -1}]})",
         "invalid args `configs` for command `apply_configs`: invalid value: integer `-1`, expected u64"},
        {R"({"configs": [{"presetFocus": {" 1": 2}}]})",
         "invalid args `configs` for command `apply_configs`: invalid value: expected key to be a number in quotes"},
    };
    for (auto [args, text] : refused) {
        auto bad = call_command(app, "apply_configs", args);
        ASSERT_FALSE(bad.ok) << args;
        EXPECT_EQ(error_text(bad), text);
    }
    EXPECT_EQ(desk()["channels"][2]["name"], "Stage");  // nothing changed by the refusals
}

// apply_configs restarts channels, which takes a while; a desk change made meanwhile must
// survive its write-back, in the desk and in desk.json.
TEST_F(DeskCommands, OverlappingDeskChangesBothSurvive)
{
    app.slow = true;
    // How the threads overlap is up to timing, so the race is run three times. The pan speed is 3,
    // 4 and then 5, which would reveal a value left over from an earlier round.
    for (int round = 0; round < 3; ++round) {
        // A port of its own each round, so every channel restarts.
        std::string configs = R"({"configs": [)";
        for (int i = 1; i <= 8; ++i)
            configs += (i > 1 ? "," : "") + fmt::format(R"({{"id": {}, "name": "Cam {}", "host": "127.0.0.{}",
                "port": {}, "isEnabled": true, "viscaTransport": "rawTCP"}})", i, i, 200 + i, 9 + round);
        configs += "]}";
        // Each thread writes only its own answer, and the answers are read after all joins, so
        // they need no lock.
        Answer applied, speeds, mode, armed;
        std::thread a([&] { applied = call_command(app, "apply_configs", configs); });
        std::thread b([&] { speeds = call_command(app, "set_speeds", fmt::format(R"({{"speeds": [{}, 5, 2]}})", round + 3)); });
        std::thread c([&] { mode = call_command(app, "set_view_mode", R"({"mode": "eight"})"); });
        // This writes to a channel that apply_configs replaces too, and either may come last. So
        // for this call only success is checked, not the flag.
        std::thread e([&] { armed = call_command(app, "set_armed", R"({"index": 5, "armed": true})"); });
        a.join(), b.join(), c.join(), e.join();
        ASSERT_TRUE(applied.ok && speeds.ok && mode.ok && armed.ok);
        // Checks the live desk and the file alike, since a late write-back could lose a change in
        // either one.
        for (const auto& d : {desk(), desk_file()}) {
            EXPECT_EQ(d["speeds"]["pan"], round + 3);
            EXPECT_EQ(d["viewMode"], "eight");
            EXPECT_EQ(d["channels"][7]["name"], "Cam 8");
        }
        // Puts the mode back, so that "eight" in the next round has to come from that round's own
        // call.
        ASSERT_TRUE(call_command(app, "set_view_mode", R"({"mode": "four"})").ok);
    }
    app.slow = false;
    ASSERT_TRUE(call_command(app, "apply_configs", R"({"configs": []})").ok);  // stop them all
}

// Runs on the desk as the setup left it, with no camera configured by the test. The answer is
// null, not the desk that the flag commands return.
TEST_F(DeskCommands, ConnectAllAnswersNull)
{
    auto r = call_command(app, "connect_all");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
}

}  // namespace
}  // namespace kelmar
