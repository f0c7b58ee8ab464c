// The recording session: file labels, the folder probe and the folder switch rule alone;
// the start's refusals in their order and a stop in progress with a back end of the
// test's own; then whole recordings from the stand-in runtime through the real recorder
// library, their files checked with ffprobe.
#include "eventually.hpp"
#include "recording/session.hpp"
#include "recording/status.hpp"
#include "ndi/state.hpp"
#include "ndi/finder.hpp"
#include "recording_event_sink.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kStandinPath;
using test_support::Standin;
using test_support::TempDir;
namespace fs = std::filesystem;

const std::string kLibraryPath = KELMAR_RECORDER_LIBRARY_PATH;

TEST(RecordingNames, FileLabels)
{
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        // Slots 0, 2 and 5: a shared name gets the camera number, a blank one "Camera {}".
        {{"Cam", "", "Cam", "", "", " \t "}, {"Cam (1)", "Cam (3)", "Camera 6"}},
        {{"Stage/Left: wide\\", "", "Tab\there", "", "", "C1\u0085x\u007f"},
         {"Stage-Left- wide-", "Tab-here", "C1-x-"}},
        // Case does not tell files apart, and a numbered label can meet a real name.
        {{"Cam", "", "cam", "", "", "Cam (1)"}, {"Cam (1) (1)", "cam (3)", "Cam (1) (6)"}},
        {{"Bühne", "", "Bühne", "", "", "Café"}, {"Bühne (1)", "Bühne (3)", "Café"}},
    };
    for (const auto& [names, want] : cases) {
        const auto labels = camera_file_labels(camera_recording_names({0, 2, 5}, names));
        EXPECT_EQ(labels, want) << names[0];
    }
    // A long name is cut at a character's start, so that every file name of the camera,
    // numbered and with the largest part number, stays within the file system's 255 bytes.
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "\u6a5f";  // three bytes each
    const auto cut = camera_file_labels(camera_recording_names({0, 1}, {long_name, long_name}));
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_TRUE(cut[0].ends_with(" (1)")) << cut[0];
    const std::string bare = cut[0].substr(0, cut[0].size() - 4);
    EXPECT_EQ(bare.size() % 3, 0u) << "no character left in halves";
    EXPECT_TRUE(long_name.starts_with(bare));
    TempDir dir;
    RecordingPlan plan;
    plan.time_prefix = "2026-01-02 03.04.05";
    plan.folder_a = dir.path();
    for (auto format : {RecordFormat::h264, RecordFormat::proResHQ}) {
        plan.format = format;
        const RecordingSession session(plan);
        const auto path = record_file_path(session, cut[0], 4294967295u);
        ASSERT_TRUE(path);
        EXPECT_LE(path->filename().native().size(), 255u);
        EXPECT_TRUE(std::ofstream(*path).good()) << "the file opens";
    }

    // The names list may be shorter than the slots.
    EXPECT_EQ(camera_recording_names({0, 7}, {"A"}),
              (std::vector<std::pair<std::uint32_t, std::string>>{{1, "A"}, {8, ""}}));
}

TEST(RecordingFolders, ProbeLeavesNothingAndNeverWritesThroughALink)
{
    TempDir dir;
    auto ok = probe_recording_folder('A', dir.path().string());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(fs::exists(dir.path() / ".kelmar-write-test"));

    const std::string missing = (dir.path() / "gone").string();
    EXPECT_EQ(probe_recording_folder('B', missing).error(),
              "Folder B (" + missing + ") is not there. Choose it again in Recording Settings.");
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(probe_recording_folder('A', (dir.path() / "file").string()));

    // A link planted under the test file's name: the probe refuses instead of writing
    // through it (tests run as root, so a read-only folder would not show a refusal).
    fs::create_directory(dir.path() / "shared");
    std::ofstream(dir.path() / "precious") << "keep me";
    fs::create_symlink(dir.path() / "precious", dir.path() / "shared" / ".kelmar-write-test");
    const auto r = probe_recording_folder('A', (dir.path() / "shared").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Folder A (" + (dir.path() / "shared").string() + ") cannot be written to: "))
        << r.error();
    std::ifstream in(dir.path() / "precious");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

TEST(RecordingFolders, SwitchRule)
{
    constexpr std::uint64_t low = 1'999'999'999, enough = 2'000'000'000;
    struct Case {
        std::optional<std::uint64_t> a, b;
        bool on_b, has_b, switches;
    } cases[] = {
        {low, enough, false, true, true},    {low, low, false, true, false},
        {enough, enough, false, true, false}, {std::nullopt, enough, false, true, false},
        {low, std::nullopt, false, true, false}, {enough, low, true, true, true},
        {low, enough, false, false, false},
    };
    for (const auto& c : cases) {
        RecordingPlan plan;
        plan.folder_a = "/a";
        if (c.has_b) plan.folder_b = "/b";
        RecordingSession s(plan);
        s.set_folder_b_active(c.on_b);
        const bool switched = check_recording_folders(s, [&](const fs::path& p) { return p == "/a" ? c.a : c.b; });
        EXPECT_EQ(switched, c.switches) << (c.a ? *c.a : 0) << " " << (c.b ? *c.b : 0) << " " << c.on_b;
        EXPECT_EQ(s.on_folder_b(), c.on_b != c.switches);
        EXPECT_EQ(s.folder_generation(), c.switches ? 1u : 0u);
    }
}

// A camera reads the folder and its generation in one go while the monitor switches: it
// never sees the new folder under the old generation, or the other way round, so a file
// is never opened in one folder under the other's count.
TEST(RecordingFolders, TheFolderAndItsGenerationAreReadTogether)
{
    RecordingSession s;
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        for (int i = 0; i < 200'000; ++i) s.switch_folder();
        done = true;
    });
    long mismatched = 0, reads = 0;
    while (!done.load()) {
        const RecordingFolder f = s.folder();
        if (f.on_b != (f.generation % 2 == 1)) ++mismatched;
        ++reads;
    }
    monitor.join();
    EXPECT_EQ(mismatched, 0) << "of " << reads << " readings";
    EXPECT_EQ(s.folder_generation(), 200'000u);
    EXPECT_FALSE(s.on_folder_b());
}

TEST(RecordingFolders, TheLowMarkFollowsTheRateOfWriting)
{
    // Folder A falls by 4 GB a second (eight cameras in a heavy format): 2 GB would last
    // half a second, so the switch comes once less than five seconds of writing is left.
    RecordingPlan plan;
    plan.folder_a = "/a";
    plan.folder_b = "/b";
    RecordingSession s(plan);
    FolderWatch watch;
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    std::uint64_t free_a = 30'000'000'000;
    auto check = [&](int half_seconds) {
        return check_recording_folders(s, [&](const fs::path& p) -> std::optional<std::uint64_t> {
            return p == "/a" ? free_a : 100'000'000'000;
        }, watch, t0 + std::chrono::milliseconds(500 * half_seconds));
    };
    int switched_at = -1;
    for (int i = 0; i < 20 && switched_at < 0; ++i) {
        if (check(i)) switched_at = i;
        else free_a -= 2'000'000'000;
    }
    ASSERT_GE(switched_at, 0);
    EXPECT_TRUE(s.on_folder_b());
    EXPECT_GE(free_a, 18'000'000'000u) << "switched with more than four seconds of room left";
    EXPECT_LE(free_a, 20'000'000'000u + kRecordReserveBytes);
}

// A back end that writes nothing: its threads wait for the stop; its finish can be held.
struct FakeBackend : RecordBackend {
    std::atomic<int> started{0}, ended{0}, finishing{0}, finished{0};
    std::shared_future<void> hold;
    // The camera slot whose thread runs out of memory at once.
    std::optional<std::size_t> failing_slot;
    std::uint64_t freshness_window_ms() const override { return 2500; }
    std::function<void(std::stop_token)> camera_thread(CameraThreadContext ctx) const override
    {
        auto* self = const_cast<FakeBackend*>(this);
        return [self, ctx](std::stop_token stop) {
            ++self->started;
            if (self->failing_slot == ctx.camera->slot()) throw std::bad_alloc();
            while (!stop.stop_requested()) std::this_thread::sleep_for(2ms);
            ++self->ended;
        };
    }
    std::string finish() override
    {
        ++finishing;
        if (hold.valid()) hold.wait();
        ++finished;
        return "record: stopped, all files closed: true";
    }
};

class RecordingSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ndi = std::make_shared<NdiState>(events, std::make_shared<NdiLog>(), std::vector<std::string>{kStandinPath});
        ndi->log->set_path(logs.path() / "ndi.log");
        route_log_area(std::string(kNdiLogArea), ndi->log);
        ndi->install_channel_provider([this]() -> Async<std::vector<DeskChannelEntry>> {
            std::vector<DeskChannelEntry> desk(8);
            desk[0] = {"", "CAM 1", true};
            desk[2] = {"10.9.9.9", "", true};  // no source of that host
            co_return desk;
        });
        recorder = std::make_shared<RecorderState>(events, ndi, std::nullopt, RecordingConfig{});
        recorder->status_notifier = [this] { ++notified; };
        RecordingConfig c;
        c.format = RecordFormat::h264;
        c.folder_a = a.path().string();
        c.armed[0] = true;
        set(c);
        options.load_backend = [this](RecordFormat) -> Result<RecordBackendPtr> { return RecordBackendPtr(fake); };
        options.monitor_tick = 50ms;
    }
    void TearDown() override
    {
        stop_recording(*recorder);
        app_clock().set_speed(1);
        route_log_area(std::string(kNdiLogArea), nullptr);
    }

    void set(RecordingConfig c) { ASSERT_TRUE(set_recording_config(*recorder, std::move(c))); }
    RecordingConfig config() { return recording_config_snapshot(*recorder); }
    Result<void> start(std::vector<bool> enabled = std::vector<bool>(8, true))
    {
        return start_recording(recorder, names, enabled, rt.executor(), rt.blocking_pool(), options);
    }
    std::string log_text()
    {
        std::ifstream in(logs.path() / "ndi.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    nlohmann::json last_status()
    {
        auto seen = events.named("rec-status");
        return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back().payload);
    }

    Standin standin;
    TempDir a, b, logs;
    RecordingEventSink events;
    std::shared_ptr<NdiState> ndi;
    std::shared_ptr<RecorderState> recorder;
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
    RecordingSessionOptions options;
    std::vector<std::string> names = {"Stage Left", "", "Cam 3", "", "", "", "", ""};
    int notified = 0;
    Runtime rt{2, 2};
};

TEST_F(RecordingSessionTest, StartRefusalsInTheirOrder)
{
    const std::string missing = (a.path() / "missing").string();
    struct Case {
        const char* what;
        std::function<void(RecordingConfig&, std::vector<bool>&)> change;
        std::string error;
    } cases[] = {
        {"armed but disabled", [](auto&, auto& en) { en[0] = false; },
         "No camera is armed. Click the red dot on a thumbnail to arm it."},
        {"nothing armed, no folder", [](auto& c, auto&) { c.armed[0] = false; c.folder_a = ""; },
         "No camera is armed. Click the red dot on a thumbnail to arm it."},
        {"no folder A", [](auto& c, auto&) { c.folder_a = ""; c.folder_b = "/nowhere"; },
         "Choose folder A in Recording Settings first."},
        {"folder A missing", [&](auto& c, auto&) { c.folder_a = missing; c.folder_b = missing; },
         "Folder A (" + missing + ") is not there. Choose it again in Recording Settings."},
        {"folder B missing", [&](auto& c, auto&) { c.folder_b = missing; },
         "Folder B (" + missing + ") is not there. Choose it again in Recording Settings."},
        {"pass-through without its program", [](auto& c, auto&) { c.format = RecordFormat::ndiPassthrough; },
         "NDI's recording program (Application.Mac.NDI.Recording) is not installed. Choose another format in "
         "Recording Settings."},
    };
    options.load_backend = default_record_backend_loader({kLibraryPath}, {"/nonexistent/Application.Mac.NDI.Recording"});
    const RecordingConfig base = config();
    for (const auto& c : cases) {
        RecordingConfig cfg = base;
        std::vector<bool> enabled(8, true);
        c.change(cfg, enabled);
        set(cfg);
        const int before = notified;
        auto r = start_recording(recorder, names, enabled, rt.executor(), rt.blocking_pool(), options);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(last_status()["error"], c.error) << c.what;
        EXPECT_EQ(notified, before + 1) << c.what;
        EXPECT_FALSE(is_recording_active(*recorder));
    }
    set(base);

    // The loaders' own texts.
    options.load_backend = default_record_backend_loader({"/nonexistent/libkelmarrecorder.so"});
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The recorder library was not found (/nonexistent/libkelmarrecorder.so: "))
        << r.error();
    options.load_backend = default_record_backend_loader({kStandinPath});
    EXPECT_TRUE(start().error().starts_with("The recorder library has no kelmar_rec_open: ")) << start().error();

    auto no_runtime = std::make_shared<NdiState>(events, ndi->log, std::vector<std::string>{"/nonexistent/libndi.so"});
    auto other = std::make_shared<RecorderState>(events, no_runtime, std::nullopt, base);
    auto refused = start_recording(other, names, std::vector<bool>(8, true), rt.executor(), rt.blocking_pool(), options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("The NDI runtime was not found")) << refused.error();

    // A running recording refuses a second start and goes on; a later good start clears
    // the error.
    options.load_backend = [this](RecordFormat) -> Result<RecordBackendPtr> { return RecordBackendPtr(fake); };
    ASSERT_TRUE(start());
    EXPECT_EQ(start().error(), "Already recording.");
    EXPECT_TRUE(is_recording_active(*recorder));
    EXPECT_EQ(last_status()["error"], "Already recording.");
    EXPECT_EQ(last_status()["recording"], true);
    stop_recording(*recorder);
    ASSERT_TRUE(start());
    EXPECT_EQ(last_status()["error"], "");
}

// A folder that does not answer (a network share gone quiet) holds up no status build while
// a start waits on it, and is refused after its deadline like a missing folder.
TEST_F(RecordingSessionTest, AFolderThatDoesNotAnswerHoldsUpNoStatusAndIsRefused)
{
    struct Hang {
        std::promise<void> entered;
        std::promise<void> release;
    };
    auto hang = std::make_shared<Hang>();
    auto released = hang->release.get_future().share();
    options.probe_folder = [hang, released](char letter, const std::string& folder) -> Result<fs::path> {
        if (letter == 'A') {
            hang->entered.set_value();
            released.wait();
        }
        return probe_recording_folder(letter, folder);
    };
    auto starting = std::async(std::launch::async, [&] { return start(); });
    // Lets the probe go however the test ends (before `starting` waits for the start).
    struct Release {
        std::shared_ptr<Hang> hang;
        ~Release()
        {
            try {
                hang->release.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release{hang};
    hang->entered.get_future().wait();
    auto building = std::async(std::launch::async, [&] { return build_recording_status(*recorder); });
    ASSERT_EQ(building.wait_for(2s), std::future_status::ready) << "a status build waited on the folder";
    EXPECT_FALSE(building.get().recording);
    EXPECT_FALSE(is_recording_active(*recorder));
    // The deadline: 5 s on the clock, a quarter of a second here.
    app_clock().set_speed(20);
    ASSERT_EQ(starting.wait_for(5s), std::future_status::ready);
    const auto r = starting.get();
    ASSERT_FALSE(r);
    const std::string refused = "Folder A (" + a.path().string() +
                                ") does not answer. Check its disk or network share, or choose another folder in "
                                "Recording Settings.";
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(last_status()["error"], refused);
    EXPECT_EQ(fake->started.load(), 0);
}

TEST_F(RecordingSessionTest, AThreadThatWillNotStartEndsTheStartWithNothingLeftRunning)
{
    RecordingConfig c = config();
    c.armed[2] = true;
    set(c);
    int calls = 0;
    options.start_thread = [&](std::string name, std::function<void(std::stop_token)> body) -> Result<WorkerThread> {
        if (++calls == 2) return make_error(std::make_error_code(std::errc::resource_unavailable_try_again).message());
        return start_worker_thread(std::move(name), std::move(body));
    };
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_FALSE(is_recording_active(*recorder));
    EXPECT_EQ(fake->started.load(), 1);
    EXPECT_EQ(fake->ended.load(), 1) << "the thread that did start was ended and joined";
    EXPECT_EQ(fake->finished.load(), 1);
}

TEST_F(RecordingSessionTest, AnExitDuringAStopWaitsForIt)
{
    std::promise<void> release;
    fake->hold = release.get_future().share();
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return fake->started.load() == 1; }));

    auto first = std::async(std::launch::async, [&] { stop_recording(*recorder); });
    ASSERT_TRUE(eventually([&] { return fake->finishing.load() == 1; }));
    EXPECT_FALSE(is_recording_active(*recorder)) << "the slot is empty as soon as the stop begins";
    std::atomic<int> finished_when_exit_returned{-1};
    auto exit = std::async(std::launch::async, [&] {
        stop_recording(*recorder);
        finished_when_exit_returned = fake->finished.load();
    });
    EXPECT_EQ(exit.wait_for(150ms), std::future_status::timeout) << "the exit returned while the stop was finishing";
    release.set_value();
    first.get();
    exit.get();
    EXPECT_EQ(finished_when_exit_returned.load(), 1);
    EXPECT_EQ(fake->finishing.load(), 1) << "the files are waited for once";
}

TEST_F(RecordingSessionTest, AStartDuringAStopRecordsAgainAndTheStatusSaysSo)
{
    std::promise<void> release;
    fake->hold = release.get_future().share();
    ASSERT_TRUE(start());
    auto stopping = std::async(std::launch::async, [&] { stop_recording(*recorder); });
    ASSERT_TRUE(eventually([&] { return fake->finishing.load() == 1; }));
    ASSERT_TRUE(start()) << "the old recording's files are still being finished";
    ASSERT_TRUE(eventually([&] { return fake->started.load() == 2; }));
    release.set_value();
    stopping.get();
    EXPECT_TRUE(is_recording_active(*recorder));
    EXPECT_EQ(last_status()["recording"], true) << "the end of the old stop does not hide the new recording";
    EXPECT_EQ(fake->ended.load(), 1);
    stop_recording(*recorder);
    EXPECT_EQ(fake->ended.load(), 2);
    EXPECT_EQ(fake->finished.load(), 2);
}

TEST_F(RecordingSessionTest, AFaultInACameraThreadEndsThatCameraAlone)
{
    RecordingConfig c = config();
    c.armed[2] = true;
    set(c);
    fake->failing_slot = 2;
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][2]["state"] == "error"; })) << last_status().dump();
    EXPECT_EQ(last_status()["channels"][2]["error"], "This camera stopped recording after a fault (std::bad_alloc).");
    EXPECT_NE(log_text().find("record 2: the recording thread failed and ended: std::bad_alloc\n"), std::string::npos)
        << log_text();
    EXPECT_TRUE(is_recording_active(*recorder));
    EXPECT_EQ(fake->ended.load(), 0) << "camera 1 goes on";
    stop_recording(*recorder);
    EXPECT_EQ(fake->ended.load(), 1);
    EXPECT_EQ(fake->finished.load(), 1);
}

TEST_F(RecordingSessionTest, AtTheRatesOfEightHeavyCamerasFolderBComesBeforeFolderAIsFull)
{
    // About 880 MB a second leave folder A; the monitor beats at its usual half second,
    // on a clock ten times as fast.
    app_clock().set_speed(10);
    options.monitor_tick = 500ms;
    RecordingConfig c = config();
    c.folder_b = b.path().string();
    set(c);
    constexpr double kRate = 880e6;
    const double start_free = 2'100'000'000;
    std::atomic<bool> on_b{false};
    std::atomic<double> least_on_a{start_free};
    std::atomic<RecordingSession*> session{nullptr};
    const auto began = app_clock().now();
    options.free_bytes = [&](const fs::path& p) -> std::optional<std::uint64_t> {
        if (p != a.path()) return 50'000'000'000;
        const double t = std::chrono::duration<double>(app_clock().now() - began).count();
        const double free = std::max(0.0, start_free - kRate * t);
        if (auto* sn = session.load(); !on_b.load() && sn && !sn->on_folder_b())
            least_on_a = std::min(least_on_a.load(), free);
        return static_cast<std::uint64_t>(free);
    };
    ASSERT_TRUE(start());
    {
        recorder->with_session([&](const std::unique_ptr<ActiveRecording>& rec) { session = rec->session().get(); });
    }
    const bool switched = eventually([&] { return session.load()->on_folder_b(); }, 5s);
    on_b = true;
    stop_recording(*recorder);
    app_clock().set_speed(1);
    ASSERT_TRUE(switched);
    EXPECT_GT(least_on_a.load(), static_cast<double>(kRecordReserveBytes) + kRate * 0.5)
        << "folder A was still being written with less than half a second of room";
}

// The library's wait, answered by a script: every call takes one slice.
struct ScriptedWait {
    static inline int calls = 0;
    static inline int finished_after = 0;  // calls; 0 = never
    static std::int32_t wait(std::int32_t ms)
    {
        EXPECT_EQ(ms, kLibraryWaitSlice.count());
        ++calls;
        return finished_after > 0 && calls >= finished_after ? 1 : 0;
    }
};

TEST(LibraryFiles, AStopWaitsAsLongAsTheFilesGrow)
{
    struct Case {
        const char* what;
        int finished_after;
        int growing_for;  // slices in which the files grow
        bool done;
        int calls;
    } cases[] = {
        {"finished at once", 1, 0, true, 1},
        // A long queue: more than the first slices, and growing all the while.
        {"finished after 40 s of encoding", 8, 8, true, 8},
        {"stuck from the start", 0, 0, false, kLibraryWaitSlices},
        {"stuck after a minute", 0, 12, false, 13},
    };
    for (const auto& c : cases) {
        RecorderLibrary lib;
        lib.wait = &ScriptedWait::wait;
        ScriptedWait::calls = 0;
        ScriptedWait::finished_after = c.finished_after;
        std::uint64_t bytes = 0;
        const bool done = wait_for_library_files(lib, [&] {
            if (ScriptedWait::calls <= c.growing_for) bytes = 1000 * static_cast<std::uint64_t>(ScriptedWait::calls);
            return bytes;
        });
        EXPECT_EQ(done, c.done) << c.what;
        EXPECT_EQ(ScriptedWait::calls, c.calls) << c.what;
    }
}

std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Pictures of every packet of a file's video, in presentation order, in seconds.
std::vector<double> video_times(const fs::path& file)
{
    std::istringstream lines(command_output("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
                                            file.string() + "' 2>/dev/null"));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    std::sort(times.begin(), times.end());
    return times;
}

nlohmann::json probe_streams(const fs::path& file)
{
    return nlohmann::json::parse(
        command_output("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,channels,sample_rate "
                       "-of json '" + file.string() + "' 2>/dev/null"),
        nullptr, false);
}

// Every frame slot between a file's first and last picture is there, one frame apart.
void expect_no_gap(const std::vector<double>& t, double rate, const std::string& what)
{
    ASSERT_FALSE(t.empty()) << what;
    EXPECT_NEAR((t.back() - t.front()) * rate + 1, static_cast<double>(t.size()), 0.01) << what;
}

// The frames the summary line of camera `slot` says its files got.
long summary_frames(const std::string& log, std::size_t slot)
{
    std::smatch m;
    const std::regex re("record " + std::to_string(slot) + ": summary — camera sent (\\d+) pictures, file got (\\d+) frames");
    return std::regex_search(log, m, re) ? std::stol(m[2]) : -1;
}

class LibraryRecording : public RecordingSessionTest {
protected:
    void SetUp() override
    {
        RecordingSessionTest::SetUp();
        standin.configure(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961",
            "video": {"width": 320, "height": 180, "fps": 25},
            "audio": {"shape": "sine", "channels": 2, "rate": 48000}}]})");
        options.load_backend = default_record_backend_loader({kLibraryPath});
        options.split_unit = 1000ms;
    }
    std::vector<fs::path> files_in(const fs::path& folder)
    {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(LibraryRecording, SplitsEverySecondWithoutALostFrameAndPublishesItsStatus)
{
    RecordingConfig c = config();
    c.frame_rate = 25;
    c.split_minutes = 1;  // one second here
    c.armed[2] = true;   // camera 3's source is never found
    set(c);
    ASSERT_TRUE(start());
    EXPECT_NE(log_text().find("record: starting 2 camera(s), H264 at 25 fps, split 1 min, A=" + a.path().string() + " B=\n"),
              std::string::npos)
        << log_text();
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 3; })) << last_status().dump();

    const auto st = last_status();
    EXPECT_EQ(st["recording"], true);
    EXPECT_EQ(st["activeSlot"], "A");
    const auto& cam = st["channels"][0];
    EXPECT_EQ(cam["state"], "recording");
    EXPECT_EQ(cam["source"], "CAM 1");
    EXPECT_EQ(cam["width"], 320);
    EXPECT_EQ(cam["audio"], true);
    EXPECT_TRUE(cam["file"].get<std::string>().ends_with(" Stage Left part 3.mp4")) << cam["file"];
    EXPECT_EQ(st["channels"][2]["state"], "no source");
    EXPECT_EQ(st["channels"][1]["armed"], false);
    const auto statuses = events.named("rec-status").size();
    EXPECT_GE(statuses, 4u) << "the monitor publishes the status every second beat";

    stop_recording(*recorder);
    EXPECT_EQ(last_status()["recording"], false);
    const std::string log = log_text();
    EXPECT_NE(log.find("record: stopping\n"), std::string::npos);
    EXPECT_NE(log.find("record: stopped, all files closed: true\n"), std::string::npos) << log;
    EXPECT_NE(log.find("record 2: summary — camera sent 0 pictures, file got 0 frames"), std::string::npos) << log;

    const auto files = files_in(a.path());
    ASSERT_EQ(files.size(), 3u) << "camera 3 wrote no file";
    const std::string prefix = files[0].filename().string().substr(0, 19);
    EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)"))) << prefix;
    const fs::path part1 = a.path() / (prefix + " Stage Left.mp4"), part2 = a.path() / (prefix + " Stage Left part 2.mp4"),
                   part3 = a.path() / (prefix + " Stage Left part 3.mp4");
    EXPECT_EQ(files, (std::vector<fs::path>{part2, part3, part1}));

    // The first file's timeline starts with the recording and ends at the split, the whole
    // middle part is one second of frames, and together the files hold every frame written.
    const auto first = video_times(part1), middle = video_times(part2), last = video_times(part3);
    expect_no_gap(first, 25, "part 1");
    expect_no_gap(middle, 25, "part 2");
    expect_no_gap(last, 25, "part 3");
    ASSERT_FALSE(first.empty());
    EXPECT_NEAR(first.back(), 24.0 / 25, 0.001);
    EXPECT_EQ(middle.size(), 25u);
    EXPECT_EQ(static_cast<long>(first.size() + middle.size() + last.size()), summary_frames(log, 0)) << log;
    const auto streams = probe_streams(part2);
    ASSERT_TRUE(streams.contains("streams")) << streams.dump();
    bool audio = false;
    for (const auto& s : streams["streams"])
        if (s["codec_type"] == "audio") audio = s["channels"] == 2 && s["sample_rate"] == "48000";
    EXPECT_TRUE(audio) << streams.dump();
}

TEST_F(LibraryRecording, AFolderThatFillsUpContinuesInFolderBWithoutALostFrame)
{
    RecordingConfig c = config();
    c.folder_b = "  " + b.path().string() + " ";
    set(c);
    std::atomic<std::uint64_t> free_a{3'000'000'000};
    options.free_bytes = [&](const fs::path& p) -> std::optional<std::uint64_t> {
        return p == a.path() ? free_a.load() : 2'000'000'000;
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 1; })) << last_status().dump();
    std::this_thread::sleep_for(300ms);
    free_a = 1'999'999'999;
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 2; })) << last_status().dump();
    EXPECT_EQ(last_status()["activeSlot"], "B");
    std::this_thread::sleep_for(300ms);
    stop_recording(*recorder);

    const std::string log = log_text();
    EXPECT_NE(log.find("record: folder A is nearly full, continuing in folder B\n"), std::string::npos) << log;
    EXPECT_NE(log.find("record 0: next file " + b.path().string() + "/"), std::string::npos) << log;
    const auto in_a = files_in(a.path()), in_b = files_in(b.path());
    ASSERT_EQ(in_a.size(), 1u);
    ASSERT_EQ(in_b.size(), 1u);
    EXPECT_TRUE(in_a[0].filename().string().ends_with(" Stage Left.mp4"));
    EXPECT_TRUE(in_b[0].filename().string().ends_with(" Stage Left part 2.mp4"));
    const auto before = video_times(in_a[0]), after = video_times(in_b[0]);
    expect_no_gap(before, 25, "folder A");
    expect_no_gap(after, 25, "folder B");
    EXPECT_EQ(static_cast<long>(before.size() + after.size()), summary_frames(log, 0)) << log;
}

// A file's first sound track as interleaved floats, decoded by ffmpeg.
std::vector<float> decoded_sound(const fs::path& file)
{
    const std::string raw =
        command_output("ffmpeg -v error -i '" + file.string() + "' -map 0:a:0 -f f32le - 2>/dev/null");
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// How the first channel of a camera's tone came out, between its first sound and the last
// fifth of a second (where the file's end may be filled): the longest run of digital
// silence (inserted silence) and the sharpest bend (a cut or an insertion: a 440 Hz tone
// at full scale bends by at most 0.0034 from one sample to the next).
struct ToneShape {
    double seconds = 0;
    double longest_silence = 0;  // seconds
    float sharpest_bend = 0;
};

ToneShape tone_shape(const std::vector<float>& interleaved, int channels, int rate)
{
    std::vector<float> x;
    for (std::size_t i = 0; i < interleaved.size(); i += static_cast<std::size_t>(channels)) x.push_back(interleaved[i]);
    std::size_t from = 0;
    while (from < x.size() && std::fabs(x[from]) < 0.05f) ++from;
    const std::size_t to = x.size() > static_cast<std::size_t>(rate / 5) ? x.size() - rate / 5 : 0;
    ToneShape shape;
    if (from >= to) return shape;
    shape.seconds = static_cast<double>(to - from) / rate;
    std::size_t run = 0, longest = 0;
    for (std::size_t i = from; i < to; ++i) {
        run = x[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
        if (i > from && i + 1 < to) shape.sharpest_bend = std::max(shape.sharpest_bend, std::fabs(x[i + 1] - 2 * x[i] + x[i - 1]));
    }
    shape.longest_silence = static_cast<double>(longest) / rate;
    return shape;
}

// What the camera's thread receives decides how its sound lands in the file. A stall of
// delivery (100 ms, longer than one and a half frames) holds frames back that keep their
// time stamps: the sound runs on with nothing inserted or cut. A pause of the sender's
// sound is a real gap: its silence is in the file, as long as the pause. A sender that
// stamps nothing is still recorded, by arrival. A frame whose channel stride is shorter
// than its rows is skipped like any frame that does not hold what it says.
TEST_F(LibraryRecording, SoundFollowsTheSendersTimeStampsThroughStallsAndGaps)
{
    enum class Expect { runs_on, pause, recorded, no_sound };
    struct Case {
        const char* name;
        const char* source;  // what the stand-in's source adds to its picture and tone
        Expect expect;
    };
    const Case cases[] = {
        {"stalls", R"("audio": {"freq": 440}, "stall": {"afterMs": 300, "everyMs": 500, "forMs": 100})", Expect::runs_on},
        {"pause", R"("audio": {"freq": 440, "pauseAtMs": 900, "pauseForMs": 600})", Expect::pause},
        {"no time stamps", R"("audio": {"freq": 440}, "timestamps": false)", Expect::recorded},
        {"short stride", R"("audio": {"freq": 440, "shortStride": true})", Expect::no_sound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin.configure(std::string(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961",
            "video": {"width": 320, "height": 180, "fps": 25}, )") + c.source + "}]}");
        TempDir folder;
        RecordingConfig config_now = config();
        config_now.format = RecordFormat::proResProxy;  // linear PCM: the samples as sent
        config_now.frame_rate = 25;
        config_now.folder_a = folder.path().string();
        set(config_now);
        // The camera's source with its address, as the finder knows it once it has looked: a
        // source first offered by name alone is connected again when its address comes, and
        // the sound of that hand-over is not what this test is about.
        ASSERT_TRUE(ensure_ndi_finder(ndi));
        ASSERT_TRUE(eventually([&] {
            for (const auto& s : ndi->finder_sources())
                if (s.name == "CAM 1" && !s.url.empty()) return true;
            return false;
        }));
        ASSERT_TRUE(start());
        ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 1; })) << last_status().dump();
        std::this_thread::sleep_for(2500ms);
        const bool audio_flag = last_status()["channels"][0]["audio"] == true;
        stop_recording(*recorder);
        const auto files = files_in(folder.path());
        ASSERT_EQ(files.size(), 1u);
        const auto streams = probe_streams(files[0]);
        int channels = 0, rate = 0;
        for (const auto& st : streams.value("streams", nlohmann::json::array()))
            if (st["codec_type"] == "audio") {
                channels = st["channels"];
                rate = std::stoi(st["sample_rate"].get<std::string>());
            }
        if (c.expect == Expect::no_sound) {
            EXPECT_EQ(channels, 0) << streams.dump();
            EXPECT_FALSE(audio_flag);
            continue;
        }
        ASSERT_EQ(channels, 2) << streams.dump();
        ASSERT_EQ(rate, 48000);
        EXPECT_TRUE(audio_flag);
        const ToneShape shape = tone_shape(decoded_sound(files[0]), channels, rate);
        EXPECT_GT(shape.seconds, 1.5);
        if (c.expect == Expect::runs_on) {
            EXPECT_LT(shape.longest_silence, 0.001) << "silence inserted";
            EXPECT_LT(shape.sharpest_bend, 0.02f) << "sound cut or inserted";
        } else if (c.expect == Expect::pause) {
            EXPECT_NEAR(shape.longest_silence, 0.6, 0.04) << "the pause, within a frame";
        }
    }
}

// A recorder library of the test's own: it refuses to open files while told to, writes
// nothing, and reports for its newest file the state the test sets.
struct FakeLibrary {
    static inline std::atomic<bool> refuse{false};
    static inline std::atomic<int> opens{0}, opened{0}, closes{0};
    static inline std::atomic<int> newest_state{KELMAR_REC_STATE_WRITTEN | KELMAR_REC_STATE_SOUND};
    static inline std::atomic<int> older_state{KELMAR_REC_STATE_WRITTEN | KELMAR_REC_STATE_SOUND};
    static inline const char* why = "";
    static inline std::array<int, 1024> handles{};
    static inline std::atomic<void*> newest{nullptr};
    // The file the test ended, whose frames since its last fragment the library left out.
    static inline std::atomic<void*> ended{nullptr};
    static inline std::atomic<int> videos{0};
    static constexpr int kLeftOut = 3;
    static void* open(const char*, std::int32_t, std::int32_t)
    {
        ++opens;
        if (refuse.load()) return nullptr;
        void* h = &handles[static_cast<std::size_t>(opened++) % handles.size()];
        newest = h;
        return h;
    }
    static void video(void*, const std::uint8_t*, std::int32_t, std::int32_t, std::int32_t, std::int64_t, std::int32_t)
    {
        ++videos;
    }
    static void audio(void*, const float*, std::int32_t, std::int32_t, std::int32_t, std::int64_t, std::int32_t) {}
    static void origin(void*, std::int64_t, std::int32_t) {}
    static void dropped(void* h, std::int32_t* v, std::int32_t* a)
    {
        *v = h == ended.load() ? kLeftOut : 0;
        *a = 0;
    }
    static void close(void*) { ++closes; }
    static std::int32_t wait(std::int32_t) { return 1; }
    static std::int32_t state(void* h, char* text, std::int32_t size)
    {
        const int st = h == newest.load() ? newest_state.load() : older_state.load();
        if (text && size > 0) std::snprintf(text, static_cast<std::size_t>(size), "%s",
                                            st & (KELMAR_REC_STATE_FULL | KELMAR_REC_STATE_FAILED) ? why : "");
        return st;
    }
    static RecorderLibraryPtr make()
    {
        refuse = false;
        opens = 0;
        opened = 0;
        closes = 0;
        newest_state = older_state = KELMAR_REC_STATE_WRITTEN | KELMAR_REC_STATE_SOUND;
        why = "";
        newest = nullptr;
        ended = nullptr;
        videos = 0;
        auto lib = std::make_shared<RecorderLibrary>();
        lib->open = open;
        lib->video = video;
        lib->audio = audio;
        lib->origin = origin;
        lib->dropped = dropped;
        lib->close = close;
        lib->wait = wait;
        lib->state = state;
        return lib;
    }
};

TEST_F(LibraryRecording, AFileThatWillNotOpenIsTriedOnceASecondAndTakesNoPartNumber)
{
    app_clock().set_speed(10);
    options.monitor_tick = 500ms;
    auto lib = FakeLibrary::make();
    FakeLibrary::refuse = true;
    FakeLibrary::newest_state = 0;
    options.load_backend = [lib](RecordFormat) -> Result<RecordBackendPtr> { return make_library_backend(lib); };
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return FakeLibrary::opens.load() >= 1; }));
    const auto first = app_clock().now();
    ASSERT_TRUE(eventually([&] { return FakeLibrary::opens.load() >= 3; }));
    // Every frame (25 a second) would have tried again.
    EXPECT_GE(app_clock().now() - first, 1900ms);
    EXPECT_TRUE(eventually([&] { return last_status()["channels"][0]["error"] == "The recorder would not open a file."; }))
        << last_status().dump();
    FakeLibrary::refuse = false;
    ASSERT_TRUE(eventually([&] { return FakeLibrary::opened.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 1; })) << last_status().dump();
    const std::string file = last_status()["channels"][0]["file"];
    EXPECT_TRUE(file.ends_with(" Stage Left.mp4")) << file << ": the refused opens took no part number";
    // Open is not yet written: the error stays until the library has put the file on disk.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(last_status()["channels"][0]["error"], "The recorder would not open a file.");
    FakeLibrary::newest_state = KELMAR_REC_STATE_WRITTEN;
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "recording"; })) << last_status().dump();
    EXPECT_EQ(last_status()["channels"][0]["error"], "");
    stop_recording(*recorder);
    const std::string log = log_text();
    const std::string refused = "record 0: the recorder would not open " + (a.path() / file).string() + "\n";
    const auto at = log.find(refused);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(refused, at + 1), std::string::npos) << "one line for the same failure: " << log;
}

// A file the library takes nothing more for (its folder ran down to the reserve, or it was
// given up) is the camera's error within about a second. The camera then goes on in its
// next part: after a full folder once the folder has room again with a margin, after a
// failure at the next try a second later; the error stays until that part is written.
TEST_F(LibraryRecording, AFileTheLibraryEndedIsAnErrorUntilTheNextPartIsWritten)
{
    struct Case {
        const char* what;
        int ended;
        const char* why;
        std::string error;
        bool waits_for_room;
        std::string logged;
    } cases[] = {
        {"folder full", KELMAR_REC_STATE_FULL, "the disk ran down to the reserve", folder_full_text('A'), true,
         " at folder A's reserve\n"},
        {"file removed", KELMAR_REC_STATE_FAILED, "the file or its folder was removed while recording",
         "The file in folder A ended (the file or its folder was removed while recording): this camera is not "
         "being recorded; a new file is tried every second.",
         false, ": the file or its folder was removed while recording\n"},
    };
    app_clock().set_speed(10);
    options.monitor_tick = 500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t log_before = log_text().size();
        auto lib = FakeLibrary::make();
        options.load_backend = [lib](RecordFormat) -> Result<RecordBackendPtr> { return make_library_backend(lib); };
        std::atomic<std::uint64_t> free_a{10'000'000'000};
        options.free_bytes = [&](const fs::path&) -> std::optional<std::uint64_t> { return free_a.load(); };
        ASSERT_TRUE(start());
        ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "recording"; })) << last_status().dump();
        EXPECT_EQ(last_status()["channels"][0]["part"], 1);

        if (c.waits_for_room) free_a = kRecordReserveBytes - 1;
        ASSERT_TRUE(eventually([&] { return FakeLibrary::videos.load() > FakeLibrary::kLeftOut; }));
        FakeLibrary::why = c.why;
        FakeLibrary::ended = FakeLibrary::newest.load();
        FakeLibrary::newest_state = c.ended;
        const auto ended = app_clock().now();
        ASSERT_TRUE(eventually([&] { return FakeLibrary::closes.load() == 1; }));
        EXPECT_LT(app_clock().now() - ended, 1500ms) << "noticed within about a second";
        ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "error"; })) << last_status().dump();
        EXPECT_EQ(last_status()["channels"][0]["error"], c.error);
        EXPECT_EQ(last_status()["recording"], true);
        FakeLibrary::older_state = c.ended;
        FakeLibrary::newest_state = 0;  // the next file, open but not yet written
        if (c.waits_for_room) {
            // Just above the reserve is not room enough: a file there would end at once.
            free_a = kRecordReserveBytes + 1'000'000;
            const auto above = app_clock().now();
            ASSERT_TRUE(eventually([&] { return app_clock().now() - above > 2500ms; }));
            EXPECT_EQ(FakeLibrary::opened.load(), 1) << "no file opened on the last megabytes";
            free_a = 10'000'000'000;
        }
        ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 2; })) << last_status().dump();
        EXPECT_TRUE(last_status()["channels"][0]["file"].get<std::string>().ends_with(" Stage Left part 2.mp4"));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(last_status()["channels"][0]["state"], "error") << "not yet written";
        FakeLibrary::newest_state = KELMAR_REC_STATE_WRITTEN;
        ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "recording"; })) << last_status().dump();
        EXPECT_EQ(last_status()["channels"][0]["error"], "");
        stop_recording(*recorder);

        const std::string log = log_text().substr(log_before);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        const std::string next = c.waits_for_room ? "record 0: folder A has room again, next file " : "record 0: next file ";
        EXPECT_NE(log.find(next + a.path().string() + "/"), std::string::npos) << log;
        EXPECT_NE(log.find("; 1 file change(s)"), std::string::npos) << log;
        // The frames the library left out of the ended file are not counted as written.
        EXPECT_EQ(summary_frames(log, 0), FakeLibrary::videos.load() - FakeLibrary::kLeftOut) << log;
        EXPECT_NE(log.find("the writer refused 3 frames"), std::string::npos) << log;
    }
}

// Sound that comes to a file started without a sound track starts the next part at once,
// and at most one such part a minute.
TEST_F(LibraryRecording, SoundForAFileWithoutSoundStartsTheNextPartAtMostOnceAMinute)
{
    app_clock().set_speed(20);
    options.monitor_tick = 500ms;
    auto lib = FakeLibrary::make();
    FakeLibrary::newest_state = FakeLibrary::older_state = KELMAR_REC_STATE_WRITTEN | KELMAR_REC_STATE_SILENT;
    options.load_backend = [lib](RecordFormat) -> Result<RecordBackendPtr> { return make_library_backend(lib); };
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 2; })) << last_status().dump();
    const auto second = app_clock().now();
    EXPECT_EQ(last_status()["channels"][0]["audio"], false) << "the file has no sound";
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 3; }, 10s)) << last_status().dump();
    EXPECT_GE(app_clock().now() - second, 59s);
    stop_recording(*recorder);
    EXPECT_NE(log_text().find("record 0: sound arrived for a file without sound, next file " + a.path().string() + "/"),
              std::string::npos)
        << log_text();
}

// The same with the real library: a source whose sound starts after the wait for it gets
// a part with sound, and the status says which file has it.
TEST_F(LibraryRecording, SoundThatStartsLateIsRecordedFromTheNextPart)
{
    standin.configure(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961",
        "video": {"width": 320, "height": 180, "fps": 25}}]})");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "recording"; })) << last_status().dump();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(last_status()["channels"][0]["audio"], false);
    standin.configure(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961",
        "video": {"width": 320, "height": 180, "fps": 25},
        "audio": {"shape": "sine", "channels": 2, "rate": 48000}}]})");
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["part"] == 2; })) << last_status().dump();
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["audio"] == true; })) << last_status().dump();
    std::this_thread::sleep_for(1200ms);
    stop_recording(*recorder);
    const auto files = files_in(a.path());
    ASSERT_EQ(files.size(), 2u);
    auto has_audio = [&](const fs::path& f) {
        const auto streams = probe_streams(f);
        for (const auto& st : streams.value("streams", nlohmann::json::array()))
            if (st["codec_type"] == "audio") return true;
        return false;
    };
    EXPECT_TRUE(has_audio(files[0])) << files[0] << " (part 2)";
    EXPECT_FALSE(has_audio(files[1])) << files[1] << " (the first file)";
    // Together the two files hold every frame written: the hand-over lost none.
    const auto first = video_times(files[1]), next = video_times(files[0]);
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(next.empty());
    EXPECT_EQ(static_cast<long>(first.size() + next.size()), summary_frames(log_text(), 0)) << log_text();
}

// A folder that is removed while recording (an unplugged disk) is the camera's error; once
// it is back, the camera records again in its next part.
TEST_F(LibraryRecording, ARemovedFolderIsAnErrorUntilItIsBackAndWritten)
{
    const fs::path folder = a.path() / "disk";
    fs::create_directory(folder);
    RecordingConfig c = config();
    c.folder_a = folder.string();
    set(c);
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "recording"; })) << last_status().dump();
    std::this_thread::sleep_for(1200ms);
    fs::remove_all(folder);
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "error"; }, 3s)) << last_status().dump();
    const std::string error = last_status()["channels"][0]["error"];
    EXPECT_TRUE(error.find("removed while recording") != std::string::npos || error.starts_with("Folder A is not there"))
        << error;
    fs::create_directory(folder);
    ASSERT_TRUE(eventually([&] { return last_status()["channels"][0]["state"] == "recording"; }, 5s)) << last_status().dump();
    EXPECT_EQ(last_status()["channels"][0]["error"], "");
    EXPECT_EQ(last_status()["channels"][0]["part"], 2);
    std::this_thread::sleep_for(300ms);
    stop_recording(*recorder);
    const auto files = files_in(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with(" Stage Left part 2.mp4")) << files[0];
    EXPECT_FALSE(video_times(files[0]).empty());
}

// The pass-through format runs NDI's recording program, here the stand-in, once per file.
TEST_F(RecordingSessionTest, PassThroughRecordsThroughTheRecordingProgram)
{
    standin.configure(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961",
        "video": {"width": 320, "height": 180, "fps": 25}}]})");
    TempDir bin;
    const fs::path program = bin.path() / "Application.Mac.NDI.Recording";
    fs::create_symlink(KELMAR_RECORD_PROGRAM_STANDIN_PATH, program);
    options.load_backend = default_record_backend_loader({kLibraryPath}, {program.string()});
    RecordingConfig c = config();
    c.format = RecordFormat::ndiPassthrough;
    set(c);
    ASSERT_TRUE(start());
    // A status can fall between the program's first frame time and its file name: wait for both.
    ASSERT_TRUE(eventually([&] {
        const auto cam = last_status()["channels"][0];
        return cam["state"] == "recording" && !cam["file"].get<std::string>().empty();
    })) << last_status().dump();
    const auto cam = last_status()["channels"][0];
    EXPECT_TRUE(cam["file"].get<std::string>().ends_with(" Stage Left.mov")) << cam["file"];
    EXPECT_EQ(cam["source"], "CAM 1");
    EXPECT_EQ(cam["width"], 1920) << "as the program reported it";
    stop_recording(*recorder);

    const std::string log = log_text();
    EXPECT_NE(log.find(", recorder " + program.string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("record: stopped, every recorder program has finished its file\n"), std::string::npos) << log;
    std::ifstream args(program.string() + ".log");
    std::string line;
    ASSERT_TRUE(std::getline(args, line));
    const auto argv = nlohmann::json::parse(line)["args"].get<std::vector<std::string>>();
    ASSERT_GE(argv.size(), 6u) << line;
    EXPECT_EQ(argv[1], "CAM 1");
    // The finder may not know the source's address yet; a later address starts no new file.
    const std::size_t o = argv[2] == "-u" ? 4 : 2;
    EXPECT_EQ(argv[o], "-o") << line;
    EXPECT_EQ(argv[o + 1] + ".mov", (a.path() / cam["file"].get<std::string>()).string()) << line;
    EXPECT_TRUE(fs::exists(a.path() / cam["file"].get<std::string>()));
}

}  // namespace
}  // namespace kelmar
