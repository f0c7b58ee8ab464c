// `act` and the preset bookkeeping behind it, through
// the router against simulated VISCA cameras on 127.0.0.235 .. 127.0.0.236.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/desk_scope.hpp"
#include "operations/channel_act.hpp"
#include "transport/visca_codec.hpp"
#include "desk/action.hpp"
#include "visca_desk_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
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

class ActCommands : public test_support::ViscaDeskCommands {
protected:
    ActCommands() : ViscaDeskCommands(20) {}
};

// Builds the expected refusal from action_kind_names(), so a new action kind needs no edit here.
// Two names a and b would be listed as `a`, `b`, in the order the table gives them.
std::string unknown_variant(std::string_view name)
{
    std::string list;
    for (auto n : action_kind_names()) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
    return fmt::format("invalid args `action` for command `act`: unknown variant `{}`, expected one of {}", name, list);
}

// Every refusal leaves no trace: nothing reaches the desk, no event goes out.
TEST_F(ActCommands, RefusalTexts)
{
    const std::string a = "invalid args `action` for command `act`: ";
    // Each row is command, arguments and the exact error text. Indexes count from 0 but messages
    // count from 1, so index 8 gives "no channel 9". The largest u64 as index must give
    // 18446744073709551616, which shows that adding 1 does not wrap to 0. The iris value
    // 2147483648 is one above the i32 maximum.
    const std::tuple<const char*, std::string, std::string> refused[] = {
        {"act", R"({})", "invalid args `index` for command `act`: command act missing required key index"},
        {"act", R"({"index": -1, "action": {"type": "home"}})",
         "invalid args `index` for command `act`: invalid value: integer `-1`, expected u64"},
        {"act", R"({"index": 0})", a + "command act missing required key action"},
        {"act", R"({"index": 0, "action": {"value": 1}})", a + "missing field `type`"},
        {"act", R"({"index": 0, "action": {"type": "setBacklight"}})", a + "missing field `value`"},
        {"act", R"({"index": 0, "action": {"type": "home", "value": 1}})",
         a + "invalid type: integer `1`, expected unit variant Action::Home"},
        {"act", R"({"index": 0, "action": {"type": "setIris", "value": 3.5}})",
         a + "invalid type: floating point `3.5`, expected i32"},
        {"act", R"({"index": 0, "action": {"type": "setIris", "value": 2147483648}})",
         a + "invalid value: integer `2147483648`, expected i32"},
        {"act", R"({"index": 0, "action": {"type": "SetZoom", "value": 3}})", unknown_variant("SetZoom")},
        {"act", R"({"index": 0, "action": {"type": "zoomDrive", "value": {"speed": 1}}})", a + "missing field `direction`"},
        {"act", R"({"index": 0, "action": {"type": "zoomDrive", "value": [1, 2]}})",
         a + "invalid type: sequence, expected struct variant Action::ZoomDrive"},
        {"act", R"({"index": 0, "action": {"type": "drivePanTilt", "value": {"direction": "up", "pan": 1}}})",
         a + "missing field `tilt`"},
        {"act", R"({"index": 0, "action": []})", a + "invalid length 0, expected adjacently tagged enum Action"},
        {"act", R"({"index": 0, "action": ["home"]})", a + "invalid length 1, expected adjacently tagged enum Action"},
        {"act", R"({"index": 0, "action": ["home", null, 3]})", a + "invalid length 3, expected fewer elements in array"},
        {"act", R"({"index": 0, "action": 5})", a + "invalid type: integer `5`, expected adjacently tagged enum Action"},
        {"act", R"({"index": 8, "action": {"type": "home"}})", "no channel 9"},
        {"act", R"({"index": 18446744073709551615, "action": {"type": "storePreset", "value": 1}})",
         "no channel 18446744073709551616"},
        // A bad action is reported before the index is looked at.
        {"act", R"({"index": 8, "action": {"type": "setIris", "value": 3.5}})",
         a + "invalid type: floating point `3.5`, expected i32"},
    };
    // Taken once before the loop, so the comparison at the end covers the refusals together.
    const json before = desk();
    for (const auto& [command, args, text] : refused) {
        auto r = call(command, args);
        ASSERT_FALSE(r.ok) << command << " " << args;
        EXPECT_EQ(error_text(r), text) << command << " " << args;
    }
    EXPECT_EQ(desk(), before);
    // The events are not cleared in this test, so the fixture's setup must leave none behind
    // either.
    EXPECT_TRUE(app.events.events().empty());
}

TEST_F(ActCommands, AcceptedActionForms)
{
    // The forms the parser must tolerate: a null value for an action without one, keys in either
    // order, a fraction for setZoom (setIris refuses one), the type as an object with a single
    // null member, an unknown extra key, and the array form. The iris value is the i32 minimum,
    // the counterpart of the overflow refused above.
    const char* accepted[] = {
        R"({"index": 0, "action": {"type": "home"}})",
        R"({"index": 0, "action": {"type": "home", "value": null}})",
        R"({"index": 0, "action": {"value": 3, "type": "setZoom"}})",
        R"({"index": 0, "action": {"type": "setZoom", "value": 3.5}})",
        R"({"index": 0, "action": {"type": {"onePushAf": null}}})",
        R"({"index": 7, "action": {"type": "setIris", "value": -2147483648, "index": 3}})",
        R"({"index": 0, "action": ["setBacklight", true]})",
    };
    for (const char* args : accepted) {
        auto r = call("act", args);
        ASSERT_TRUE(r.ok) << args << ": " << r.text;
        // No simulated camera is started here, so null means the command was accepted, not that a
        // device carried it out.
        EXPECT_EQ(r.text, "null");
    }
}

// The desk's preset records follow storePreset and clearPreset, from the channel's last
// known values (the cameras here are offline), in the desk, desk.json and the channel's
// own copy.
TEST_F(ActCommands, PresetStoreAndClearKeepTheDeskRecords)
{
    // Ids count from 1 and array positions from 0: id 1 is channels[0] and id 3 is channels[2].
    ok("apply_configs", R"({"configs": [{"id": 1, "name": "Tail"}, {"id": 3, "name": "Generic", "protocolKind": "genericVisca"}]})");
    // The store reads these values instead of asking a camera. Manual focus is what makes 420
    // worth recording, and ai_tracking is on so that its absence from the records below comes from
    // the protocol and not from the state.
    state->channels[2]->with_state([](ChannelState& s) {
        s.ai_tracking = true;
        s.focus_auto = false;
        s.focus_position = 420;
        s.exposure_auto = false, s.shutter_code = 33, s.iso = 1600, s.exposure_compensation = 5, s.backlight = true, s.flicker = 2;
    });
    // The opposite case: autofocus is on, so no focus position may be recorded, while both
    // tracking and advanced tracking have values to keep.
    state->channels[0]->with_state([](ChannelState& s) {
        s.ai_tracking = true;
        s.focus_auto = true;
        s.only_me = true, s.track_mode = 1, s.track_speed = 4, s.auto_zoom = 2;
    });
    // A saved show, unchanged, so the store's mark shows.
    ok("save_show", json{{"path", (state->desk_path->parent_path() / "presets.kshw").string()}}.dump());
    // Saving the show may send events of its own; the counts below must cover the store alone.
    app.events.clear();

    ok("act", R"({"index": 2, "action": {"type": "storePreset", "value": 3}})");
    // The desk in memory and the saved file must agree, so the same checks run on both.
    for (const json& d : {desk(), desk_file()}) {
        const json& c = d["channels"][2];
        EXPECT_EQ(c["presetStored"], json::array({3}));
        EXPECT_EQ(c["presetTracking"], json::object());  // genericVisca records no tracking
        EXPECT_EQ(c["presetFocus"], json({{"3", 420}}));
        EXPECT_EQ(c["presetExposure"]["3"], json::parse(R"({"exposureAuto": false, "shutterCode": 33, "iso": 1600,
            "exposureCompensation": 5, "backlight": true, "flicker": 2})"));
        EXPECT_EQ(c["presetAdvancedTracking"], json::object());
    }
    EXPECT_EQ(count("desk-reloaded"), 1u);
    // The size is asserted first because the next line indexes element 0. The show was saved just
    // before, so dirty can only be true through the store.
    ASSERT_EQ(app.events.named("show-state").size(), 1u);
    EXPECT_EQ(json::parse(app.events.named("show-state")[0].payload)["dirty"], true);
    // The channel keeps a separate copy of its configuration, which the checks on the desk and its
    // file would not cover.
    EXPECT_EQ(clone_channel_config(*state->channels[2]).preset_focus, (std::map<std::int32_t, std::int32_t>{{3, 420}}));

    // The array form of storePreset, this time for slot 2 of the channel with autofocus and
    // tracking on.
    ok("act", R"({"index": 0, "action": ["storePreset", 2]})");
    json c = desk()["channels"][0];
    EXPECT_EQ(c["presetTracking"], json({{"2", true}}));
    EXPECT_EQ(c["presetFocus"], json::object());
    EXPECT_EQ(c["presetAdvancedTracking"]["2"], json::parse(R"({"onlyMe": true, "trackMode": 1, "trackSpeed": 4, "autoZoom": 2})"));

    // The slot becomes a Panasonic AW: a new store keeps the advanced tracking made before.
    json configs = desk()["channels"];
    // The whole channel list is sent back with one field changed, so the records made above go
    // through apply_configs and have to survive it.
    configs[0]["protocolKind"] = "panasonicAW";
    ok("apply_configs", json{{"configs", configs}}.dump());
    state->channels[0]->with_state([](ChannelState& s) { s.ai_tracking = false; });
    ok("act", R"({"index": 0, "action": {"type": "storePreset", "value": 2}})");
    c = desk()["channels"][0];
    // The second store removed the plain tracking record {"2": true}, yet the advanced record
    // still holds speed 4 from the first store.
    EXPECT_EQ(c["presetTracking"], json::object());
    EXPECT_EQ(c["presetAdvancedTracking"]["2"]["trackSpeed"], 4);

    // Numbers are recorded as given; clearing one never stored still saves and tells.
    ok("act", R"({"index": 2, "action": {"type": "storePreset", "value": -3}})");
    // The numbers come out sorted, so -3 stands before 3 although it was stored later.
    EXPECT_EQ(desk()["channels"][2]["presetStored"], json::array({-3, 3}));
    // Counted afresh because the stores and the apply above may have sent this event too; the
    // clear must add exactly one.
    const auto reloaded = count("desk-reloaded");
    const json before = desk()["channels"][2];
    ok("act", R"({"index": 2, "action": {"type": "clearPreset", "value": 5}})");
    EXPECT_EQ(desk()["channels"][2], before);
    EXPECT_EQ(count("desk-reloaded"), reloaded + 1);

    // Clearing removes number 3 from the stored list, the focus records and the exposure records
    // together. The entry for -3 stays, with position 420 because the channel's state was still
    // manual focus at 420 when it was stored.
    ok("act", R"({"index": 2, "action": {"type": "clearPreset", "value": 3}})");
    for (const json& d : {desk(), desk_file()}) {
        const json& c3 = d["channels"][2];
        EXPECT_EQ(c3["presetStored"], json::array({-3}));
        EXPECT_EQ(c3["presetFocus"], json({{"-3", 420}}));
        EXPECT_FALSE(c3["presetExposure"].contains("3"));
    }
    EXPECT_EQ(clone_channel_config(*state->channels[2]).preset_stored, (std::set<std::int32_t>{-3}));
}

// Stores and clears of one channel's presets overlapping each other and other desk
// changes: afterwards the channel's own copy holds exactly the desk's records, and the
// other changes survive.
TEST_F(ActCommands, OverlappingStoresAndClearsLeaveTheChannelCopyEqualToTheDesk)
{
    // The cleared numbers shift with the round: 0 and 3 in round 0, then 2 and 5, then 1 and 4,
    // then 0 and 3 again. Later rounds therefore clear numbers that earlier rounds stored. Within
    // a round one thread handles each number, so the threads compete for the channel's records as
    // a whole and not for a single entry.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> threads;
        for (int n = 0; n < 6; ++n) {
            // n is captured by value because the loop changes it while threads run. round can stay
            // a reference, since the threads are joined before it changes.
            threads.emplace_back([&, n] {
                const char* kind = (n + round) % 3 == 0 ? "clearPreset" : "storePreset";
                ok("act", fmt::format(R"({{"index": 1, "action": {{"type": "{}", "value": {}}}}})", kind, n));
            });
        }
        // An unrelated change to the same channel, on in even rounds and off in odd ones. If a
        // store wrote back an older configuration, this setting would be lost and the checks below
        // would show it.
        threads.emplace_back([&] { ok("set_exp_recall", fmt::format(R"({{"index": 1, "enabled": {}}})", round % 2 == 0)); });
        for (auto& t : threads) t.join();
        // Read only after the joins; before them the copy and the desk could be caught between two
        // changes.
        const ChannelConfig copy = clone_channel_config(*state->channels[1]);
        json d = desk();
        std::set<std::int32_t> stored;
        for (auto& n : d["channels"][1]["presetStored"]) stored.insert(n.get<std::int32_t>());
        EXPECT_EQ(copy.preset_stored, stored) << round;
        // Exposure records are compared by count only; the stored numbers above are compared
        // exactly.
        EXPECT_EQ(copy.preset_exposure.size(), d["channels"][1]["presetExposure"].size()) << round;
        EXPECT_EQ(copy.exp_recall_enabled, round % 2 == 0);
        EXPECT_EQ(d["channels"][1]["expRecallEnabled"], round % 2 == 0);
        json page = d["channels"][1];
        page.erase("password");  // the page sees it, the file never holds it
        EXPECT_EQ(desk_file()["channels"][1], page);
    }
}

// A recall starts the follow-ups its channel's configuration holds, each in its own
// order; a recorder stands in for the executor.
TEST_F(ActCommands, PresetRecallStartsItsFollowUps)
{
    // Collects actions in the order they arrive. The focus, exposure and tracking follow-ups may
    // interleave, so of() picks out one group's kinds and keeps their relative order for
    // comparison.
    struct Recorder {
        std::mutex m;
        std::vector<Action> actions;
        std::vector<Action> of(std::initializer_list<ActionKind> kinds)
        {
            std::lock_guard lk(m);
            std::vector<Action> out;
            for (auto& a : actions)
                if (std::find(kinds.begin(), kinds.end(), a.kind) != kinds.end()) out.push_back(a);
            return out;
        }
        std::size_t size()
        {
            std::lock_guard lk(m);
            return actions.size();
        }
    };
    auto rec = std::make_shared<Recorder>();
    state->channels[1]->stand_ins.run_action = [rec](ChannelPtr, Action a) -> Async<void> {
        // Held until the coroutine ends. That works because nothing here suspends; a co_await
        // added below would keep the mutex locked across the suspension.
        std::lock_guard lk(rec->m);
        rec->actions.push_back(std::move(a));
        co_return;
    };
    // Id 2 is channels[1]. Preset 4 has a record of every kind, so it must start all three groups
    // of follow-ups; preset 6 has only exposure and a tracking value of false, for the case where
    // nothing may start.
    ok("apply_configs", R"({"configs": [{"id": 2, "expRecallEnabled": true, "presetStored": [4, 6],
        "presetFocus": {"4": 300}, "presetTracking": {"4": true, "6": false},
        "presetAdvancedTracking": {"4": {"onlyMe": true, "trackMode": 2, "trackSpeed": 3, "autoZoom": 1}},
        "presetExposure": {"4": {"exposureAuto": true, "shutterCode": 1, "iso": 100, "exposureCompensation": 6,
                                 "backlight": false, "flicker": 1},
                           "6": {"exposureAuto": true, "shutterCode": 1, "iso": 100, "exposureCompensation": 6,
                                 "backlight": false, "flicker": 1}}}]})");
    ok("set_preset_tracking_delay", R"({"seconds": 0.5})");
    // Applying the configuration may send events; the emptiness checks after the recall must not
    // see them.
    app.events.clear();

    ok("act", R"({"index": 1, "action": {"type": "recallPreset", "value": 4}})");
    ASSERT_TRUE(eventually([&] { return rec->size() == 11; })) << rec->size();
    using K = ActionKind;
    EXPECT_EQ(rec->of({K::setFocusAuto, K::setFocusPosition}),
              (std::vector<Action>{Action::with_bool(K::setFocusAuto, false), Action::with_i32(K::setFocusPosition, 300)}));
    // The stored exposure is automatic, so the stored shutter code 1 and ISO 100 are not sent.
    // This filter would not reveal them, but the total of 11 leaves no room for them.
    EXPECT_EQ(rec->of({K::setExposureAuto, K::setExposureCompensation, K::setBacklight, K::setFlicker}),
              (std::vector<Action>{Action::with_bool(K::setExposureAuto, true), Action::with_i32(K::setExposureCompensation, 6),
                                   Action::with_bool(K::setBacklight, false), Action::with_i32(K::setFlicker, 1)}));
    // Tracking is switched on first, and its mode, speed, zoom and only-me settings follow in that
    // order.
    EXPECT_EQ(rec->of({K::setAiTracking, K::setTrackMode, K::setTrackSpeed, K::setAutoZoom, K::setOnlyMe}),
              (std::vector<Action>{Action::with_bool(K::setAiTracking, true), Action::with_i32(K::setTrackMode, 2),
                                   Action::with_i32(K::setTrackSpeed, 3), Action::with_i32(K::setAutoZoom, 1),
                                   Action::with_bool(K::setOnlyMe, true)}));
    // A recall saves nothing and changes nothing of the desk or the show.
    EXPECT_TRUE(app.events.named("desk-reloaded").empty());
    EXPECT_TRUE(app.events.named("show-state").empty());

    // Preset 6: tracking stored as false and exposure, with the exposure recall off: no
    // follow-up at all.
    ok("set_exp_recall", R"({"index": 1, "enabled": false})");
    ok("act", R"({"index": 1, "action": {"type": "recallPreset", "value": 6}})");
    // The absence of an action cannot be polled for, so the test waits 1 s on the app's clock,
    // twice the 0.5 s tracking delay set above, before it looks at the count.
    std::this_thread::sleep_for(app_clock().real(1s));
    EXPECT_EQ(rec->size(), 11u);
}

// Packets with this prefix that the camera received, with their arrival times.
std::vector<std::pair<ViscaBytes, std::chrono::steady_clock::time_point>> packets(const sim::ViscaCamera& cam,
                                                                                   const ViscaBytes& prefix)
{
    // Keeps the order of the camera's own log, so the front element is the earliest match. The
    // size test must precede std::equal, which would read past the end of a packet shorter than
    // the prefix.
    std::vector<std::pair<ViscaBytes, std::chrono::steady_clock::time_point>> out;
    for (const auto& r : cam.received())
        if (r.packet.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.packet.begin()))
            out.emplace_back(r.packet, r.at);
    return out;
}

TEST_F(ActCommands, ActReachesTheCamera)
{
    auto& cam = camera("127.0.0.235");
    ok("apply_configs", fmt::format(R"({{"configs": [{}]}})", camera_config(1, "Wide", cam)));
    // The action is sent only once the channel is online, so a missing packet cannot be blamed on
    // a connection still being made.
    ASSERT_TRUE(eventually([&] { return online(0); }));
    ok("act", R"({"index": 0, "action": {"type": "home"}})");
    // The command's answer does not show that the packet has arrived, so the camera's log is
    // polled for up to 5 s.
    EXPECT_TRUE(eventually([&] { return !packets(cam, visca_home()).empty(); }, 5s));
}

// A preset stored with manual focus and recalled with the exposure recall on: the recall
// reaches the camera first, then focus goes manual and the exposure follows in its
// order, and the stored focus position comes 1.2 s after manual focus.
TEST_F(ActCommands, PresetStoredAndRecalledWithItsFollowUpsInOrder)
{
    auto& cam = camera("127.0.0.236");
    // Set before the channel is configured, so the values read after connecting are already manual
    // focus and position 0x0400 (1024).
    cam.update_settings([](sim::ViscaCameraSettings& s) {
        s.focus_mode = 3;
        s.focus = 0x0400;
    });
    ok("apply_configs", fmt::format(R"({{"configs": [{}]}})", camera_config(2, "Mid", cam)));
    ok("set_exp_recall", R"({"index": 1, "enabled": true})");
    // Online alone is not enough: until the state shows manual focus, a store would record no
    // focus position and the recall would have none to send.
    ASSERT_TRUE(eventually([&] { return online(1) && !snapshot_channel_state(*state->channels[1]).focus_auto; }));

    ok("act", R"({"index": 1, "action": {"type": "storePreset", "value": 4}})");
    // The prefix stops before the preset number, so this proves that a store reached the camera,
    // not which slot it named.
    EXPECT_TRUE(eventually([&] { return !packets(cam, {0x81, 0x01, 0x04, 0x3F, 0x01}).empty(); }, 5s));
    const json c = desk()["channels"][1];
    EXPECT_EQ(c["presetStored"], json::array({4}));
    // The recall sends only what was recorded, so a missing record stops the test here instead of
    // surfacing as a timeout further down.
    ASSERT_TRUE(c["presetFocus"].contains("4")) << c.dump();
    ASSERT_TRUE(c["presetExposure"].contains("4")) << c.dump();

    // Packets from connecting and storing would otherwise be taken as the first match of a prefix
    // below and spoil the order.
    cam.clear_received();
    ok("act", R"({"index": 1, "action": {"type": "recallPreset", "value": 4}})");
    const ViscaBytes focus_position{0x81, 0x01, 0x04, 0x48};
    const ViscaBytes flicker{0x81, 0x01, 0x04, 0x23};
    // These are the last packets of the focus and exposure sequences, so once both are in, the
    // earlier ones should be in the log too.
    ASSERT_TRUE(eventually([&] { return !packets(cam, focus_position).empty() && !packets(cam, flicker).empty(); }, 5s));

    // A missing packet is reported with its prefix in hex and yields the latest possible time, so
    // the front of an empty list is never read.
    auto first = [&](const ViscaBytes& prefix) {
        auto p = packets(cam, prefix);
        EXPECT_FALSE(p.empty()) << fmt::format("{:02X}", fmt::join(prefix, " "));
        return p.empty() ? std::chrono::steady_clock::time_point::max() : p.front().second;
    };
    const auto recall = first({0x81, 0x01, 0x04, 0x3F, 0x02});
    const auto focus_manual = first({0x81, 0x01, 0x04, 0x38, 0x03, 0xFF});
    const auto exposure_mode = first({0x81, 0x01, 0x04, 0x39});
    const auto exp_comp = first({0x81, 0x01, 0x04, 0x4E});
    const auto backlight = first({0x81, 0x01, 0x04, 0x33});
    const auto flicker_at = first(flicker);
    const auto position = first(focus_position);
    // Focus and exposure are each compared with the recall but not with each other, because the
    // two sequences run independently.
    EXPECT_LE(recall, focus_manual);
    EXPECT_LE(recall, exposure_mode);
    EXPECT_LT(exposure_mode, exp_comp);
    EXPECT_LT(exp_comp, backlight);
    EXPECT_LT(backlight, flicker_at);
    // The limit is 100 ms under the 1.2 s gap, because these are arrival times at the camera and a
    // late first packet shortens the measured distance.
    EXPECT_GE(position - focus_manual, app_clock().real(1100ms));
}

// A drive takes its camera's motion turn as the call arrives, before its task starts (the
// run time's threads are all busy here): a turn asked for after the call waits behind it.
// Other actions take no turn.
TEST_F(ActCommands, MotionActTakesItsTurnOnArrival)
{
    // Two blocking tasks occupy the run time's threads until the promise is set, so no command
    // task can start in between.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; ++i)
        asio::post(app.runtime().executor(), [&holding, released] {
            ++holding;
            released.wait();
        });
    // Routing before both threads are held could let the drive's task run, and the turn would no
    // longer prove that it was taken on arrival.
    ASSERT_TRUE(eventually([&] { return holding == 2; }));

    std::promise<Answer> answer;
    // Calls the router directly because the fixture's call waits for the answer, which cannot come
    // while the threads are held.
    auto route = [&](const char* payload, std::function<void(bool, std::string)> responder) {
        CommandCall call;
        call.name = "act";
        call.payload = payload;
        call.window = "main";
        call.responder = CommandResponder(std::move(responder));
        ASSERT_TRUE(route_command(app, call));
    };
    route(R"({"index": 0, "action": {"type": "home"}})", [](bool, std::string) {});
    // The turn taken here is a temporary that ends with the statement, so it does not stand ahead
    // of the drive routed next.
    EXPECT_TRUE(state->channels[0]->motion_order.take().is_turn());
    route(R"({"index": 0, "action": {"type": "drivePanTilt", "value": {"direction": "up", "pan": 3, "tilt": 3}}})",
          [&](bool ok, std::string text) { answer.set_value(Answer{ok, std::move(text)}); });
    // Kept in a variable so that its place in the queue lasts until the drive has finished.
    auto later = state->channels[0]->motion_order.take();
    EXPECT_FALSE(later.is_turn());
    // Turns are kept per channel: the drive on channel 0 does not hold back channel 1.
    EXPECT_TRUE(state->channels[1]->motion_order.take().is_turn());

    release.set_value();
    auto answered = answer.get_future();
    // Bounded, so a drive that never answers fails the test instead of hanging it.
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answered.get().ok);
    // Polled, because the answer may arrive before the drive has given up its turn.
    EXPECT_TRUE(eventually([&] { return later.is_turn(); }));
}

// A Select runs before the Act that follows it: "selected" goes out before the store's
// "desk-reloaded".
TEST_F(ActCommands, AppCommandsRunInOrder)
{
    auto scope = desk_scope(*state);
    std::vector<AppCommand> commands{AppCommand::Select(5),
                                     AppCommand::Act(5, Action::with_i32(ActionKind::storePreset, 1))};
    // Blocks until both commands have run, so the events and the desk can be read without polling.
    block_on(app.runtime().executor(), run_app_commands(scope, commands));
    std::vector<std::string> names;
    for (auto& e : app.events.events())
        if (e.name == "selected" || e.name == "desk-reloaded") names.push_back(e.name + " " + e.payload);
    // Exact equality covers the order and also rules out a second "selected" or "desk-reloaded".
    EXPECT_EQ(names, (std::vector<std::string>{"selected 5", "desk-reloaded null"}));
    EXPECT_EQ(state->selected.load(), 5u);
    // The selection must reach the NDI side as well as the app state.
    EXPECT_EQ(state->ndi->main_camera(), 5u);
    EXPECT_EQ(desk()["channels"][5]["presetStored"], json::array({1}));
}

}  // namespace
}  // namespace kelmar
