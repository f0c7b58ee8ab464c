// The audio table, audio_set and audio_all, against the simulated OBSBOT camera on
// 127.0.62.60..79.
#include "app/app_state.hpp"
#include "camera_http/monitor/camera_audio_state.hpp"
#include "fake_app.hpp"
#include "obsbot_camera/obsbot_camera.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;

// Pins the wording of the audio log line, in which slots count from 1, then follows a mute change
// through audio_set. A new reading shows up in the command's answer, an audio-state event, a log
// line and the table that audio_all returns. The command test runs in a fixed order: refusals that
// must not reach the camera, the first change, the same change again, and last a change that the
// camera itself refuses.
TEST(AudioLogLine, Texts)
{
    EXPECT_EQ(audio_log_message(0, CameraAudio{80, true, false, false, "weak", "micIn"}),
              "audio: camera 1 reads micIn, volume 80 MUTED, auto gain false, noise reduction off");
    EXPECT_EQ(audio_log_message(3, CameraAudio{5, false, true, true, "strong", "LineIn"}),
              "audio: camera 4 reads LineIn, volume 5, auto gain true, noise reduction strong");
    EXPECT_EQ(audio_log_message(7, std::nullopt), "audio: camera 8 has no audio reading");
}

TEST(AudioCommands, SetAnswersTheReadingAndAnnouncesIt)
{
    test_support::FakeAppHandle app;
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    auto state = app.try_state<AppState>();
    ASSERT_TRUE(state);
    std::vector<std::string> lines;
    state->readings.log = [&](const std::string& l) { lines.push_back(l); };
    sim::ObsbotCamera cam({.address = "127.0.62.60"});
    {
        // The block ends the desk lock before the first command is called.
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        (*desk)->channels[2].protocol_kind = ProtocolKind::obsbotTail2;
        (*desk)->channels[2].is_enabled = true;
        (*desk)->channels[2].host = "127.0.62.60";
    }
    // Slot 2 is already configured, yet its entry is null: the table holds readings, and none has
    // been taken so far.
    EXPECT_EQ(call_command(app, "audio_all").text, "[null,null,null,null,null,null,null,null]");

    const std::string mute = R"({"index":2,"change":{"type":"mute","on":true}})";
    state->locked = true;
    // The arguments are the ones that succeed further down, so the lock alone causes this refusal.
    EXPECT_EQ(error_text(call_command(app, "audio_set", mute)), "The Kelmar panel is locked");
    state->locked = false;
    EXPECT_EQ(error_text(call_command(app, "audio_set", R"({"index":1,"change":{"type":"mute","on":true}})")),
              "This camera has no audio input to control.");
    // The missing field lies inside `change`, so the text names both the argument and the field.
    EXPECT_EQ(error_text(call_command(app, "audio_set", R"({"index":2,"change":{"type":"mute"}})")),
              "invalid args `change` for command `audio_set`: missing field `on`");
    EXPECT_TRUE(cam.requests().empty());

    auto set = call_command(app, "audio_set", mute);
    ASSERT_TRUE(set.ok) << set.text;
    const std::string reading =
        R"({"volume":80,"mute":true,"agc":true,"noiseReduction":true,"noiseLevel":"medium","source":"micIn"})";
    // The answer is the camera's whole reading, not just the changed value: volume, gain and
    // source come along with mute.
    EXPECT_EQ(set.text, reading);
    const auto events = app.events.named("audio-state");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, std::string(R"({"index":2,"audio":)") + reading + "}");
    // Slot 2 is written as camera 3, and the noise level "medium" stands where a switched-off
    // reduction would say "off".
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "page: audio: camera 3 reads micIn, volume 80 MUTED, auto gain true, noise reduction medium"}));
    EXPECT_EQ(nlohmann::json::parse(call_command(app, "audio_all").text)[2], nlohmann::json::parse(reading));

    // The same reading again: no event, no line. A refused change leaves the table alone.
    ASSERT_TRUE(call_command(app, "audio_set", mute).ok);
    EXPECT_EQ(app.events.named("audio-state").size(), 1u);
    // Makes the mute request itself fail, so the change is sent and turned down by the camera. The
    // table must go on showing mute as true, from the first call.
    cam.set_answer("PUT", "/camera/sdk/audio/input/mute", sim::ObsbotAnswer::json(500, ""));
    EXPECT_EQ(error_text(call_command(app, "audio_set", R"({"index":2,"change":{"type":"mute","on":false}})")),
              "The camera refused the change (HTTP 500 Internal Server Error).");
    EXPECT_EQ(nlohmann::json::parse(call_command(app, "audio_all").text)[2], nlohmann::json::parse(reading));
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace kelmar
