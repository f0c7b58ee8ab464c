// The camera settings monitor's pass, the stream table and stream_all, against simulated
// OBSBOT cameras on 127.0.62.30..39.
#include "app/app_state.hpp"
#include "camera_http/monitor/camera_settings_monitor.hpp"
#include "camera_http/monitor/camera_stream_state.hpp"
#include "fake_app.hpp"
#include "obsbot_camera/obsbot_camera.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelmar {
namespace {

using test_support::call_command;

// Runs the settings pass by hand and checks it in three places: the slots held in readings, the
// events the app records and the log lines. The fixture writes cameras straight into the desk,
// then pass() blocks until one pass has ended, so a test knows how many have run. The failure
// marks belong to the fixture and go into every pass, which is how a later pass can tell that a
// failure was already logged.
struct MonitorApp : ::testing::Test {
    test_support::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    std::vector<std::string> lines;
    AudioFailureMarks marks{};

    void SetUp() override
    {
        // The range cache is cleared through a free function rather than through the app, so a
        // fresh app alone would not drop ranges learnt from an earlier test's camera.
        clear_stream_range_cache();
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
        state->readings.log = [this](const std::string& l) { lines.push_back(l); };
        app.events.clear();  // start-up's own events (the tally source's first "tally")
    }
    void set_channel(std::size_t i, ProtocolKind kind, std::string host)
    {
        // The lock is tried, not waited for. A failed ASSERT here only leaves this helper; the
        // test itself runs on.
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        (*desk)->channels[i].protocol_kind = kind;
        (*desk)->channels[i].is_enabled = true;
        (*desk)->channels[i].host = std::move(host);
    }
    void pass() { block_on(app.runtime().executor(), run_camera_settings_pass(*state, marks)); }
    std::size_t events(std::string_view name) { return app.events.named(name).size(); }
};

TEST(StreamLogLine, Texts)
{
    // Slots count from 0 and log texts from 1, so index 2 reads as camera 3.
    CameraStream s;
    s.output = "ndi";
    s.resolution = "1920X1080P60";
    EXPECT_EQ(stream_log_message(2, s), "stream: camera 3 output ndi, 1920X1080P60");
    EXPECT_EQ(stream_log_message(0, std::nullopt), "stream: camera 1 has no output reading");
}

TEST_F(MonitorApp, NoHttpCameraGivesNoEvents)
{
    pass();
    pass();
    EXPECT_TRUE(app.events.events().empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(call_command(app, "stream_all").text, "[null,null,null,null,null,null,null,null]");
}

TEST_F(MonitorApp, ReportsChangesOnlyAndClearsASlotThatStopsBeingAnHttpCamera)
{
    sim::ObsbotCamera cam({.address = "127.0.62.30"});
    set_channel(0, ProtocolKind::obsbotTail2, "127.0.62.30");
    pass();
    EXPECT_EQ(events("audio-state"), 1u);
    EXPECT_EQ(events("stream-state"), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "page: audio: camera 1 reads micIn, volume 80, auto gain true, noise reduction medium",
                         "page: stream: camera 1 output ndi, 1920X1080P60"}));
    const auto all = nlohmann::json::parse(call_command(app, "stream_all").text);
    EXPECT_EQ(all[0]["recordMaxBitrate"], 120.0);
    // The camera still answers with the same values, so this pass adds no event and both counts
    // stay at 1.
    pass();
    EXPECT_EQ(events("audio-state"), 1u);
    EXPECT_EQ(events("stream-state"), 1u);

    // Changed on the camera itself: the next pass reports it.
    cam.set_stream_setting("ndi-rtsp-srt/control", R"({"control":"srt"})");
    pass();
    EXPECT_EQ(events("stream-state"), 2u);
    EXPECT_EQ(lines.back(), "page: stream: camera 1 output srt, 1920X1080P60");

    // Only the protocol kind changes while the camera keeps running at the same host, so the null
    // payloads come from the slot's new kind and not from a missing answer.
    set_channel(0, ProtocolKind::genericVisca, "127.0.62.30");
    pass();
    EXPECT_EQ(app.events.named("audio-state").back().payload, R"({"index":0,"audio":null})");
    EXPECT_EQ(app.events.named("stream-state").back().payload, R"({"index":0,"stream":null})");
}

TEST_F(MonitorApp, AnAudioFailureIsLoggedOncePerRun)
{
    set_channel(1, ProtocolKind::obsbotTail2, "127.0.62.31");
    auto failures = [&] {
        return std::count_if(lines.begin(), lines.end(),
                             [](auto& l) { return l.rfind("page: audio: camera 2 did not answer — ", 0) == 0; });
    };
    // Three failing passes form one run and give one line. The camera's short life below ends that
    // run, so the next failure is logged again and the count becomes 2.
    for (int i = 0; i < 3; ++i) pass();  // nothing listens there
    EXPECT_EQ(failures(), 1);
    {
        sim::ObsbotCamera cam({.address = "127.0.62.31"});
        pass();
        EXPECT_TRUE(state->readings.audio.slots[1]);
    }
    pass();
    EXPECT_EQ(failures(), 2);
    EXPECT_FALSE(state->readings.audio.slots[1]);
    EXPECT_FALSE(state->readings.stream.slots[1]);
}

TEST_F(MonitorApp, ARunningOutputChangeKeepsTheMonitorOffTheOutput)
{
    sim::ObsbotCamera cam({.address = "127.0.62.32"});
    set_channel(3, ProtocolKind::obsbotTail2, "127.0.62.32");
    {
        // Setting the flag by hand stands in for a running change. The request count of 0 shows
        // that the pass does not even ask for the output, while the audio slot is still filled.
        std::lock_guard lk(state->readings.stream_change_busy_lock);
        state->readings.stream_change_busy[3] = true;
    }
    pass();
    EXPECT_TRUE(state->readings.audio.slots[3]);
    EXPECT_FALSE(state->readings.stream.slots[3]);
    EXPECT_EQ(cam.request_count("/camera/sdk/ndi-rtsp-srt/control"), 0u);
    {
        std::lock_guard lk(state->readings.stream_change_busy_lock);
        state->readings.stream_change_busy[3] = false;
    }
    pass();
    EXPECT_TRUE(state->readings.stream.slots[3]);
}

}  // namespace
}  // namespace kelmar
