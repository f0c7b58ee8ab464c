// The show commands through the router: save, open and new show, with their events,
// the desk afterwards and the files they leave.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/runtime.hpp"
#include "desk/desk_json.hpp"
#include "desk/show_file.hpp"
#include "fake_app.hpp"
#include "recording_event_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelmar {
namespace {

namespace fs = std::filesystem;
using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

// Drives the show commands as the page would, by name and JSON text, and checks the answer, the
// recorded events, the desk read back through get_desk and the files on disk. Each fixture test
// gets its own directory and starts with an empty event list, so an exact list of events can be
// expected. Expected JSON is compared as text in places, which makes key order part of the check.
// The last test leaves the router out and works on a ShowStore directly, because it needs a change
// to land between two steps of a save.
std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Quotes and escapes the text as JSON, so that a path can be spliced into an expected answer.
std::string json_string(const std::string& s) { return nlohmann::json(s).dump(); }

class ShowCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        // The process id and the test's name keep runs side by side out of each other's files;
        // whatever an earlier run left under the same name is removed first.
        dir = fs::temp_directory_path() /
              ("kelmar-shows-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Start-up sends events of its own. Without this, the exact event lists and the check for
        // no events at all would fail.
        app.events.clear();
    }
    void TearDown() override { fs::remove_all(dir); }

    nlohmann::json desk() { return nlohmann::json::parse(call_command(app, "get_desk").text); }
    // The desk and show events in order; the channels' and the tally client's own events
    // apart.
    std::vector<std::string> event_names()
    {
        std::vector<std::string> out;
        for (auto& e : app.events.events())
            if (e.name != "channel-state" && e.name != "tally") out.push_back(e.name);
        return out;
    }

    FakeAppHandle app;
    fs::path dir;
};

TEST_F(ShowCommands, SaveAsThenSaveAgain)
{
    // A null path asks for a save to the show's current file, and a fresh app has none.
    auto none = call_command(app, "save_show", R"({"path": null})");
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(error_text(none), "No show file yet — use Save Show As.");

    auto target = dir / "Show.kshw";
    // The path is given without an extension and the file is written as Show.kshw. Show.json
    // further down already has an extension and keeps it.
    auto saved = call_command(app, "save_show", nlohmann::json{{"path", (dir / "Show").string()}}.dump());
    ASSERT_TRUE(saved.ok) << saved.text;
    const std::string state = R"({"name":"Show","path":)" + json_string(target.string()) + R"(,"dirty":false})";
    EXPECT_EQ(saved.text, state);
    EXPECT_EQ(app.events.named("show-state").back().payload, state);
    // These 28 bytes are the opening brace, the whole appVersion line and the first space of the
    // next line, so they fix both the two-space indent and the first key.
    EXPECT_EQ(read_text(target).substr(0, 28), "{\n  \"appVersion\": \"0.8.4\",\n ");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // no temporary file stays

    // With no path argument the save goes to the file remembered from the save before, and the
    // answer is the same text.
    auto again = call_command(app, "save_show");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.text, state);

    auto other_extension = call_command(app, "save_show", nlohmann::json{{"path", (dir / "Show.json").string()}}.dump());
    ASSERT_TRUE(other_extension.ok);
    EXPECT_TRUE(fs::exists(dir / "Show.json"));

    auto missing = call_command(app, "save_show", nlohmann::json{{"path", (dir / "nowhere" / "S").string()}}.dump());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(error_text(missing), "Could not save the show: No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A failed save leaves the open show as it was.
    auto shown = call_command(app, "show_state");
    // Had the failed save taken over its path, the name here would be S.
    EXPECT_EQ(nlohmann::json::parse(shown.text)["name"], "Show");
}

TEST_F(ShowCommands, OpenReplacesTheDeskAndAnnouncesIt)
{
    auto path = dir / "Gala.kshw";
    // The file lists a single channel, with id 3, and carries a password, so the test can see
    // where the channel lands, what fills the other slots and what is dropped.
    std::ofstream(path) << R"({"version": 1, "savedAt": "2026-01-01T00:00:00Z", "appVersion": "0.8.4",
        "viewMode": "eight", "tally": {"kind": "vMix", "host": "127.0.0.5", "port": 8099},
        "channels": [{"id": 3, "name": "Stage", "host": "127.0.0.9", "port": 52381, "isEnabled": false,
                      "password": "never", "presetStored": [1]}],
        "cameraState": {"takenAt": "2026-01-01T00:00:00Z", "cameras": [{"id": 3, "name": "Stage", "settings": {
          "exposureAuto": true, "shutterCode": 1, "iso": 100, "exposureCompensation": 0, "backlight": false,
          "flicker": 0, "wbMode": 0, "colorTemperature": 5600, "redGain": 0, "blueGain": 0, "focusAuto": true,
          "focusPosition": 0, "imageStyle": 0, "brightness": 0, "contrast": 0, "saturation": 0, "sharpness": 0,
          "hue": 0}}]}})";
    auto opened = call_command(app, "open_show", nlohmann::json{{"path", path.string()}}.dump());
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opened.text, R"({"name":"Gala","path":)" + json_string(path.string()) + R"(,"dirty":false})");
    EXPECT_EQ(event_names(), (std::vector<std::string>{"desk-reloaded", "show-state", "camera-state-loaded"}));
    EXPECT_EQ(app.events.named("channel-state").size(), 8u);  // every channel was restarted

    auto d = desk();
    EXPECT_EQ(d["viewMode"], "eight");
    // The id decides the slot, not the place in the list: id 3 goes to index 2. Slots that the
    // file does not mention get their defaults, such as CAM 1 at index 0.
    EXPECT_EQ(d["channels"][2]["name"], "Stage");
    // A password found in a show file does not reach the desk.
    EXPECT_EQ(d["channels"][2]["password"], "");
    EXPECT_EQ(d["channels"][2]["presetStored"], nlohmann::json::array({1}));
    EXPECT_EQ(d["channels"][0]["name"], "CAM 1");
    EXPECT_EQ(d["tally"]["kind"], "vMix");
    // The show's tally source is the one in force.
    auto tally = nlohmann::json::parse(call_command(app, "get_tally").text);
    EXPECT_EQ(tally["config"]["host"], "127.0.0.5");
    EXPECT_EQ(d["cameraState"]["cameras"][0]["name"], "Stage");
}

TEST_F(ShowCommands, RefusedShowsChangeNothing)
{
    auto before = desk();
    std::ofstream(dir / "new.kshw") << R"({"version": 2, "savedAt": "", "appVersion": "9", "viewMode": "four",
        "tally": {"kind": "none", "host": "", "port": 0}, "channels": []})";
    std::ofstream(dir / "bad.kshw") << R"({"version": 1})";
    // The first text repeats the format number from the file. In the second, {"version": 1} is 14
    // characters long and the missing field is noticed at the closing brace, hence column 14.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "new.kshw", "This show was saved by a newer version of Kelmar (format 2). Update Kelmar to open it."},
        {dir / "bad.kshw", "That file is not a Kelmar show: missing field `savedAt` at line 1 column 14"},
        {dir / "none.kshw", "Could not open the show: No such file or directory"},
    };
    for (const auto& [path, text] : cases) {
        auto r = call_command(app, "open_show", nlohmann::json{{"path", path.string()}}.dump());
        ASSERT_FALSE(r.ok) << path;
        EXPECT_EQ(error_text(r), text);
    }
    // The whole desk is compared with the copy taken before, so a show refused halfway through its
    // loading would be noticed in any field.
    EXPECT_EQ(desk(), before);
    EXPECT_TRUE(app.events.events().empty());
}

TEST_F(ShowCommands, NewShowKeepsTheDeskSettingsButNotTheCameras)
{
    auto path = dir / "Gala.kshw";
    // View mode, tally and speeds are set to values of the test's own, so that settings kept by
    // new_show can be told from freshly made ones.
    std::ofstream(path) << R"({"version": 1, "savedAt": "", "appVersion": "", "viewMode": "eight",
        "tally": {"kind": "obs", "host": "127.0.0.5", "port": 4455}, "speeds": {"pan": 3, "tilt": 4, "zoom": 5},
        "channels": [{"id": 1, "name": "Stage", "host": "127.0.0.9", "port": 1, "isEnabled": false}],
        "cameraState": {"takenAt": "", "cameras": []}})";
    ASSERT_TRUE(call_command(app, "open_show", nlohmann::json{{"path", path.string()}}.dump()).ok);
    app.events.clear();

    auto fresh = call_command(app, "new_show");
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ(fresh.text, R"({"name":"Untitled","path":null,"dirty":false})");
    // There is no camera-state-loaded here, unlike after opening a show with a camera state, and
    // the desk below has no cameraState key at all.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"desk-reloaded", "show-state"}));
    auto d = desk();
    EXPECT_EQ(d["channels"][0]["name"], "CAM 1");
    EXPECT_EQ(d["channels"][0]["host"], "");
    EXPECT_FALSE(d.contains("cameraState"));
    EXPECT_EQ(d["viewMode"], "eight");
    EXPECT_EQ(d["tally"]["host"], "127.0.0.5");
    EXPECT_EQ(d["speeds"], (nlohmann::json{{"pan", 3}, {"tilt", 4}, {"zoom", 5}}));
}

// A change marked while a save was writing may be missing from the file: the show stays
// changed after that save.
TEST(ShowSave, ChangeDuringTheSaveKeepsTheShowChanged)
{
    Runtime rt(1, 1);
    RecordingEventSink events;
    ShowStore store(events);
    auto run = [&](Async<ShowState> op) { return block_on(rt.executor(), std::move(op)); };

    block_on(rt.executor(), mark_show_dirty(store));
    // The change count is read at the point where a save would take its copy of the desk. Nothing
    // is marked afterwards, so the count still matches and the show becomes clean.
    std::uint64_t seen = store.show().try_lock().value()->changes;
    EXPECT_FALSE(run(set_saved_show_path(store, "/s/a.kshw", seen)).dirty);

    block_on(rt.executor(), mark_show_dirty(store));
    seen = store.show().try_lock().value()->changes;
    // This mark moves the count past the value in seen. The path is still recorded, but the show
    // stays dirty because the file may lack this change.
    block_on(rt.executor(), mark_show_dirty(store));  // during the save
    EXPECT_TRUE(run(set_saved_show_path(store, "/s/a.kshw", seen)).dirty);
}

}  // namespace
}  // namespace kelmar
