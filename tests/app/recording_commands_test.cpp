// The recording commands through the router against the state the setup hook builds:
// recording.json at start-up, changes and their answers, the status, the window; and the
// output refusal for a camera armed for a running NDI recording.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

std::filesystem::path data_folder()
{
    return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.orvaneworks.kelmar2";
}

struct Started {
    FakeAppHandle app;
    std::shared_ptr<AppState> state;
    explicit Started(const std::string& recording_json, const std::string& desk_json = "")
    {
        std::filesystem::remove_all(data_folder());
        std::filesystem::create_directories(data_folder());
        if (!recording_json.empty()) std::ofstream(data_folder() / "recording.json") << recording_json;
        if (!desk_json.empty()) std::ofstream(data_folder() / "desk.json") << desk_json;
        EXPECT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
    }
};

nlohmann::json answer_json(const test_support::Answer& a)
{
    EXPECT_TRUE(a.ok) << a.text;
    return nlohmann::json::parse(a.text);
}

TEST(RecordingCommands, SettingsFromTheFileAndTheirChanges)
{
    Started s(R"({"frameRate": 24, "splitMinutes": 30, "armed": [false, true]})");
    auto config = call_command(s.app, "rec_get_config");
    EXPECT_EQ(config.text, R"({"format":"ndiPassthrough","frameRate":25,"splitMinutes":30,"folderA":"","folderB":"",)"
                             R"("armed":[false,true,false,false,false,false,false,false]})");

    // An unknown key is skipped and not written back; blanks around a folder go.
    auto set = call_command(s.app, "rec_set_config",
                            R"({"config": {"format": "h264", "folderA": "  /media/rec ", "extra": 1}})");
    auto stored = answer_json(set);
    EXPECT_EQ(stored["format"], "h264");
    EXPECT_EQ(stored["folderA"], "/media/rec");
    EXPECT_EQ(stored["armed"], nlohmann::json(std::vector<bool>(8, false)));
    std::ifstream in(data_folder() / "recording.json");
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(nlohmann::json::parse(file), stored);
    EXPECT_EQ(file.find("extra"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(s.app.events.named("rec-config").back().payload), stored);

    auto bad = call_command(s.app, "rec_set_config", R"({"config": {"format": "prores"}})");
    EXPECT_EQ(error_text(bad).rfind("invalid args `config` for command `rec_set_config`: unknown variant `prores`", 0),
              0u)
        << bad.text;

    auto armed = call_command(s.app, "rec_set_armed", R"({"index": 3, "armed": true})");
    EXPECT_TRUE(armed.ok);
    EXPECT_EQ(armed.text, "null");
    EXPECT_EQ(recording_config_snapshot(*s.state->recorder).armed[3], true);
    auto outside = call_command(s.app, "rec_set_armed", R"({"index": 8, "armed": true})");
    EXPECT_EQ(error_text(outside), "No channel 9.");

    auto status = answer_json(call_command(s.app, "rec_status"));
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["channels"][3]["armed"], true);
    EXPECT_EQ(status["freeA"], nullptr);  // /media/rec is not there

    // Neither back end is installed beside the test program: nothing is offered.
    EXPECT_EQ(answer_json(call_command(s.app, "rec_formats")), nlohmann::json::array());
}

TEST(RecordingCommands, AChangeThatCannotBeSavedIsAnsweredAsAFailure)
{
    Started s("");
    // A folder where the file should be: the rename over it fails.
    std::filesystem::create_directories(data_folder() / "recording.json" / "x");
    auto r = call_command(s.app, "rec_set_armed", R"({"index": 0, "armed": true})");
    EXPECT_EQ(error_text(r).rfind("The recording settings could not be saved", 0), 0u) << r.text;
    // The change stands for this session, and the windows heard of it.
    EXPECT_TRUE(recording_config_snapshot(*s.state->recorder).armed[0]);
    EXPECT_EQ(s.app.events.named("rec-config").size(), 1u);
}

TEST(RecordingCommands, TheWindow)
{
    Started s("");
    for (int i = 0; i < 2; ++i) {
        auto r = call_command(s.app, "rec_open_settings");
        EXPECT_TRUE(r.ok) << r.text;
    }
    ASSERT_EQ(s.app.windows.count("recording"), 1u);
    const auto& spec = s.app.windows.at("recording");
    EXPECT_EQ(spec.url, "index.html#recording");
    EXPECT_EQ(spec.title, "Recording Settings");
    EXPECT_EQ(spec.width, 640);
    EXPECT_EQ(spec.min_width, 560);
    EXPECT_EQ(spec.min_height, 520);
}

TEST(RecordingCommands, ACameraRecordedByARunningRecordingKeepsItsOutput)
{
    // Both slots are armed; the recording holds only the first (the second's channel was
    // disabled when it started).
    Started s(R"({"armed": [true, true]})",
              R"({"channels":[{"id":1,"name":"Tail","host":"127.0.67.1","isEnabled":true,"protocolKind":"obsbotTail2"},)"
              R"({"id":2,"name":"Tail 2","host":"127.0.67.2","isEnabled":true,"protocolKind":"obsbotTail2"}]})");
    {
        auto rec = std::make_unique<ActiveRecording>();
        rec->add_camera(std::make_shared<CameraRecorder>(0));
        s.state->recorder->with_session([&](std::unique_ptr<ActiveRecording>& slot) { slot = std::move(rec); });
    }
    const std::string refusal = "Camera is being recorded: stop NDI recording before changing its output.";
    auto r = call_command(s.app, "stream_set", R"({"index": 0, "change": {"type": "output", "value": "ndi"}})");
    EXPECT_EQ(error_text(r), refusal);
    // Armed but not recorded: the change goes on (and fails only at the camera, where
    // nothing listens).
    auto other = call_command(s.app, "stream_set", R"({"index": 1, "change": {"type": "output", "value": "ndi"}})");
    EXPECT_NE(error_text(other), refusal);
    // And the settings stay frozen meanwhile.
    auto frozen = call_command(s.app, "rec_set_armed", R"({"index": 1, "armed": true})");
    EXPECT_EQ(error_text(frozen), "Stop recording before changing the recording settings.");
}

}  // namespace
}  // namespace kelmar
