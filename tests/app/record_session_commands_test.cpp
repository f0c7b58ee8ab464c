// rec_start and rec_stop through the router, and the exit that stops a running recording
// and waits for its files.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "fake_app.hpp"
#include "recording/session.hpp"
#include "recording/status.hpp"
#include "ndi/state.hpp"
#include "eventually.hpp"
#include "../ndi/standin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    std::function<void(std::stop_token)> camera_thread(CameraThreadContext ctx) const override
    {
        return [ctx](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    auto rec = std::make_unique<RunningRecording>(backend, std::make_shared<NdiLog>());
    auto thread = start_worker_thread("rec-0", backend->camera_thread({nullptr, rec->session(), nullptr, rec->log()}));
    ASSERT_TRUE(thread);
    rec->add_thread(std::move(*thread));
    state->recorder->with_session([&](std::unique_ptr<ActiveRecording>& slot) { slot = std::move(rec); });
    handle_run_event(app, RunEvent{RunEventKind::exit_requested, {}, 0});
    EXPECT_TRUE(is_recording_active(*state->recorder)) << "only the final exit stops the recording";
    handle_run_event(app, RunEvent{RunEventKind::exit, {}, 0});
    EXPECT_FALSE(is_recording_active(*state->recorder));
    EXPECT_EQ(backend->finished.load(), 1);
}

// An exit while the recorder library writes: the exit handler waits until the file is
// finished, and what it leaves is a whole movie.
// The application set up with the stand-in NDI runtime in place of the real one.
class RecordCommandsOnTheStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetupOptions options{std::make_shared<MemoryCredentialStore>(), {}, false,
                             std::make_shared<test_support::ScriptedMidiBackend>(), false};
        options.ndi_runtime_candidates = {test_support::kStandinPath};
        ASSERT_TRUE(setup_application_with(app, std::move(options)).ok());
        app.events.clear();
    }
    FakeAppHandle app;
};

TEST_F(RecordCommandsOnTheStandin, AnExitDuringALibraryRecordingLeavesAFinishedFile)
{
    test_support::Standin standin;
    standin.configure(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961",
        "video": {"width": 320, "height": 180, "fps": 25}, "audio": {"shape": "sine", "channels": 2, "rate": 48000}}]})");
    test_support::TempDir folder;
    auto state = app.try_state<AppState>();
    {
        // The desk's first camera takes the stand-in's source.
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        (*desk)->channels[0].ndi_source = "CAM 1";
        (*desk)->channels[0].is_enabled = true;
    }
    RecordingConfig config;
    config.format = RecordFormat::h264;
    config.folder_a = folder.path().string();
    config.armed[0] = true;
    state->recorder->replace_settings(normalize_recording_config(config));
    RecordingSessionOptions options;
    options.load_backend = default_record_backend_loader({KELMAR_RECORDER_LIBRARY_PATH});
    options.monitor_tick = std::chrono::milliseconds(50);
    Runtime& rt = app.runtime();
    ASSERT_TRUE(start_recording(state->recorder, {"Stage"}, std::vector<bool>(8, true), rt.executor(),
                                rt.blocking_pool(), options));
    ASSERT_TRUE(test_support::eventually([&] {
        return build_recording_status(*state->recorder).channels[0].bytes > 0;
    }));

    handle_run_event(app, RunEvent{RunEventKind::exit, {}, 0});
    EXPECT_FALSE(is_recording_active(*state->recorder));
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with(" Stage.mp4")) << files[0];
    // A file without its index reads as no stream at all.
    FILE* probe = ::popen(("ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets "
                           "-of csv=p=0 '" + files[0].string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char out[256] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, probe);
    ::pclose(probe);
    EXPECT_GT(std::atoi(std::string(out, n).c_str()), 0) << std::string(out, n);
}

}  // namespace
}  // namespace kelmar
