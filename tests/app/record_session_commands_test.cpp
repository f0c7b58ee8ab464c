// rec_start and rec_stop through the router, and the exit that stops a running recording.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "fake_app.hpp"
#include "ndi/record_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::FakeAppHandle;

class RecordCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        app.events.clear();
    }
    FakeAppHandle app;
};

TEST_F(RecordCommands, StopWithoutARecordingAndARefusedStart)
{
    auto stopped = call_command(app, "rec_stop");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, "null");
    EXPECT_TRUE(app.events.named("rec-status").empty()) << "a stop that found nothing says nothing";

    auto refused = call_command(app, "rec_start");
    ASSERT_FALSE(refused.ok);
    const std::string text = "No camera is armed. Click the red dot on a thumbnail to arm it.";
    EXPECT_EQ(refused.text, nlohmann::json(text).dump());
    auto statuses = app.events.named("rec-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(statuses[0].payload)["error"], text);
}

// A back end whose camera thread runs until the stop.
struct WaitingBackend : RecordBackend {
    std::atomic<int> finished{0};
    std::uint64_t freshness_window_ms() const override { return 2500; }
    std::function<void()> camera_thread(CameraThreadContext ctx) const override
    {
        return [ctx] {
            while (!ctx.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    }
    std::string finish() override
    {
        ++finished;
        return "record: stopped, all files closed: true";
    }
};

TEST_F(RecordCommands, TheExitStopsTheRecordingAndWaitsForItsFiles)
{
    auto state = app.try_state<AppState>();
    auto backend = std::make_shared<WaitingBackend>();
    auto rec = std::make_unique<RunningRecording>();
    rec->backend = backend;
    rec->log = std::make_shared<NdiLog>();
    rec->threads.push_back(start_record_thread("rec-0", backend->camera_thread({nullptr, rec->session, rec->stop_flag,
                                                                                nullptr, rec->log})));
    {
        std::lock_guard lk(state->recorder->sessionMutex);
        state->recorder->session = std::move(rec);
    }
    handle_run_event(app, RunEvent{RunEventKind::exit_requested, {}, 0});
    EXPECT_TRUE(is_recording_active(*state->recorder)) << "only the final exit stops the recording";
    handle_run_event(app, RunEvent{RunEventKind::exit, {}, 0});
    EXPECT_FALSE(is_recording_active(*state->recorder));
    EXPECT_EQ(backend->finished.load(), 1);
}

}  // namespace
}  // namespace kelmar
