// The recording-program back end against the stand-in program of tests/fakes, run under
// the real program's name from a folder of the test's own, on the fast clock: where the
// program is found, one camera's supervisor starting, handing over at a split, a folder
// switch and a new source, stopping, and the programs that misbehave.
#include "eventually.hpp"
#include "core/worker_thread.hpp"
#include "recording/program.hpp"
#include "ndi/state.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TempDir;
namespace fs = std::filesystem;

const std::string kStandin = KELMAR_RECORD_PROGRAM_STANDIN_PATH;
constexpr double kSpeed = 20;  // 100 ms passes take 5 ms; the 10 s limit 500 ms
// A fixed time in place of the current one, so the tests can spell out the names of the recorded
// files.
const std::string kPrefix = "2026-01-02 03.04.05";

// A file that does not exist gives an empty string, not a failure. The polling helpers below
// depend on that, since they look at logs that may not have been written yet.
std::string read_text(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True when this process has no child left, running or waiting to be collected.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(RecordProgramLookup, TheFirstExecutableRegularFileIsTheProgram)
{
    TempDir dir;
    // The candidates fail for different reasons: a path that is missing, a directory, a regular
    // file without an execute bit and a link whose target is gone. The good one stands last, so
    // the lookup has to pass over the other four.
    const fs::path folder = dir.path() / "folder", plain = dir.path() / "plain", dangling = dir.path() / "dangling",
                   linked = dir.path() / std::string(kRecordProgramName);
    fs::create_directory(folder);
    std::ofstream(plain) << "#!/bin/sh\n";
    // This replaces the whole mode, so no execute bit is left whatever the umask was.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir.path() / "gone", dangling);
    fs::create_symlink(kStandin, linked);
    const std::vector<std::string> candidates{"/nonexistent/x", folder.string(), plain.string(), dangling.string(),
                                              linked.string()};
    auto found = find_ndi_record_program(candidates);
    ASSERT_TRUE(found) << found.error();
    // The answer is the link's own path, not the file it points to.
    EXPECT_EQ(*found, linked.string());

    auto none = find_ndi_record_program({folder.string(), plain.string()});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "NDI's recording program (Application.Mac.NDI.Recording) is not installed. Choose another "
                            "format in Recording Settings.");
    // In every folder the macOS name first, then the name in NDI's SDK for Linux.
    const auto places = default_record_program_candidates();
    // The loop reads places[i + 1], so an odd count has to end the test here.
    ASSERT_EQ(places.size() % 2, 0u);
    for (std::size_t i = 0; i < places.size(); i += 2) {
        EXPECT_EQ(fs::path(places[i]).filename(), "Application.Mac.NDI.Recording");
        EXPECT_EQ(fs::path(places[i + 1]).filename(), "ndi-record");
        EXPECT_EQ(fs::path(places[i]).parent_path(), fs::path(places[i + 1]).parent_path());
    }
    EXPECT_EQ(places.back(), "/usr/local/bin/ndi-record");

    // These are raw wait statuses: the exit code sits in the second byte, so 3 << 8 is exit code
    // 3, while a bare 9 in the low bits means death by signal 9.
    EXPECT_EQ(describe_exit_status(3 << 8), "exit status: 3");
    EXPECT_EQ(describe_exit_status(SIGKILL), "signal: 9");
}

class RecordProgramSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock and the log route belong to the whole process, which is why TearDown puts both
        // back. The speed is set before plan.started_at is read from the same clock.
        app_clock().set_speed(kSpeed);
        // The script and the start log are named after this link and lie beside it, so tests
        // cannot see one another's files.
        fs::create_symlink(kStandin, program);
        log->set_path(logs.path() / "ndi.log");
        route_log_area(std::string(kNdiLogArea), log);
        plan.time_prefix = kPrefix;
        plan.folder_a = a.path();
        plan.started_at = app_clock().now();
        plan.epoch = plan.started_at;
        plan.format = RecordFormat::ndiPassthrough;
        // The camera with index 1 appears in the log as "record 2", because the log counts from
        // one.
        camera = std::make_shared<CameraRecorder>(1, "Stage Left", 6000);
    }
    void TearDown() override
    {
        // Comes first, so that no supervisor is running when the clock slows down and the log is
        // detached. Tests that have already stopped their supervisor reach this too, so stop()
        // must bear being called again.
        stop();
        app_clock().set_speed(1);
        route_log_area(std::string(kNdiLogArea), nullptr);
    }

    void script(const nlohmann::json& j)
    {
        // The script is written under another name and then renamed over the real one, so a
        // program starting at that moment reads either the old script or the new one, not half of
        // it. The unnamed stream closes at the end of its statement, before the rename.
        const fs::path tmp = program.string() + ".json.tmp";
        std::ofstream(tmp) << j.dump();
        fs::rename(tmp, program.string() + ".json");
    }
    // Works before start() and also while the supervisor is running, which then meets the new
    // source on a later pass.
    void set_source(std::string name, std::string url = "127.0.0.1:5961")
    {
        set_receiver_source(camera->source(), NdiSource{std::move(name), std::move(url)});
    }
    // The session of `plan`, made at its first use.
    const std::shared_ptr<RecordingSession>& made_session()
    {
        if (!session) session = std::make_shared<RecordingSession>(plan);
        return session;
    }
    // `stopped`: the stop has been asked for before the supervisor begins.
    void start(bool stopped = false)
    {
        CameraThreadContext ctx{nullptr, made_session(), camera, split_unit};
        // The lambda owns copies of the context and the path, so the thread does not reach into
        // the fixture. For an early stop it hands over a token whose stop has already been
        // requested, in place of the thread's own.
        auto started = start_worker_thread("rec-1", [ctx, stopped, path = program.string()](std::stop_token stop) {
            std::stop_source early;
            if (stopped) early.request_stop();
            run_record_program_supervisor(path, ctx, stopped ? early.get_token() : std::move(stop));
        });
        // A failed ASSERT in a helper leaves just the helper; the calling test goes on and fails
        // at its next wait.
        ASSERT_TRUE(started);
        thread = std::move(*started);
    }
    // Stops and answers the real time the supervisor took to end.
    std::chrono::milliseconds stop()
    {
        // Uses the steady clock because app_clock() runs 20 times too fast: a limit of 10 s there
        // shows up here as 500 ms.
        const auto began = std::chrono::steady_clock::now();
        thread.request_stop();
        thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }
    // The arguments of every start of the program so far.
    std::vector<std::vector<std::string>> starts()
    {
        // The log holds one JSON object per line and grows with each start, so the size of the
        // result is the number of starts and the index is their order. Before the first start the
        // log does not exist and the result is empty.
        std::vector<std::vector<std::string>> out;
        std::istringstream lines(read_text(program.string() + ".log"));
        for (std::string line; std::getline(lines, line);)
            out.push_back(nlohmann::json::parse(line)["args"].get<std::vector<std::string>>());
        return out;
    }
    // The path as the program receives it, without ".mov", which the recorded file carries in
    // addition. With the suffix " part 2" the name is "2026-01-02 03.04.05 Stage Left part 2".
    std::string output(const fs::path& folder, const std::string& suffix = "")
    {
        return (folder / (kPrefix + " Stage Left" + suffix)).string();
    }
    std::string log_text() { return read_text(logs.path() / "ndi.log"); }
    // Where `first` appears in the log before `second`.
    bool logged_before(const std::string& first, const std::string& second)
    {
        const std::string text = log_text();
        const auto i = text.find(first), j = text.find(second);
        return i != std::string::npos && j != std::string::npos && i < j;
    }
    // Parts count from 1; recording(0) therefore means that no file has been taken as recording
    // yet.
    bool recording(std::uint32_t part) { return camera->part() == part; }
    // Starts the supervisor on "CAM 1" with the stand-in steered by `j`; true once the
    // first file is being written.
    bool record_first(const nlohmann::json& j)
    {
        // Script and source are in place before the supervisor begins, so its first start already
        // follows them.
        script(j);
        set_source("CAM 1");
        start();
        return eventually([&] { return recording(1); });
    }
    // What the monitor does when the active folder runs low.
    void switch_folder()
    {
        // Uses `session` directly, so start() or made_session() must have run before.
        session->switch_folder();
    }

    TempDir bin, a, b, logs;
    // Built from `bin`, which therefore has to be declared above it.
    const fs::path program = bin.path() / std::string(kRecordProgramName);
    std::shared_ptr<NdiLog> log = std::make_shared<NdiLog>();
    // The recording's plan, which the test may change until the session is made from it.
    RecordingPlan plan;
    std::shared_ptr<RecordingSession> session;
    std::shared_ptr<CameraRecorder> camera;
    // The length of one of the plan's split minutes on the fast clock. A test that sets 40 s with
    // split_minutes = 1 gets a split every 40 s there, which is 2 s of real time.
    std::chrono::milliseconds split_unit{60'000};
    // Declared last and so destroyed first, while the folders, the log and the camera still exist.
    WorkerThread thread;
};

TEST_F(RecordProgramSupervisorTest, RecordsReportsAndStopsWithTheFileFinished)
{
    script({});
    start();
    // 30 ms are 600 ms on the clock, about six passes in which a wrong start could have happened.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(starts().empty()) << "nothing starts without a source";
    set_source("CAM 1");
    ASSERT_TRUE(eventually([&] { return recording(1); }));

    const std::string first = output(a.path());
    // Compares the whole list, so this also says that the program was started exactly once.
    EXPECT_EQ(starts(), (std::vector<std::vector<std::string>>{
                            {"-i", "CAM 1", "-u", "127.0.0.1:5961", "-o", first, "-nothumbnail", "-noautochop"}}));
    EXPECT_EQ(camera->file_path(), first + ".mov");
    EXPECT_EQ(camera->error(), "");
    const StreamStats& stats = camera->stats();
    EXPECT_EQ(stats.source_name(), "CAM 1");
    EXPECT_EQ(stats.width.load(), 1920);
    EXPECT_EQ(stats.height.load(), 1080);
    // The rate is about 29.97 and is rounded to the nearest whole number; cutting it off would
    // give 29.
    EXPECT_EQ(stats.fps.load(), 30u) << "30000/1001";
    ASSERT_TRUE(eventually([&] { return camera->has_audio(); })) << "the progress reports carry a level";
    const auto seen = stats.last_frame_ms.load();
    // The value is remembered so that the next wait needs a newer report, not merely one that has
    // arrived at some time.
    EXPECT_GT(seen, 0u);
    ASSERT_TRUE(eventually([&] { return stats.last_frame_ms.load() > seen; })) << "progress keeps the picture fresh";

    const auto took = stop();
    EXPECT_LT(took, 2s) << "the program finished on the quit line";
    EXPECT_NE(read_text(first + ".mov").find("finished"), std::string::npos) << "it finished its file";
    // A program that has ended but was not collected would be returned by waitpid and fail this
    // check as well.
    EXPECT_TRUE(no_children_left());
    const std::string text = log_text();
    for (const std::string& line : std::vector<std::string>{
             "record 2: source is CAM 1\n", "record 2: starting the recorder on CAM 1 -> " + first + "\n",
          "record 2: recorder writing " + first + ".mov (1920x1080 at 30000/1001)\n", "record 2: recorder finished\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The time limit above cannot show this: ending the program by force takes about 500 ms here
    // and would also stay below 2 s.
    EXPECT_EQ(text.find("did not finish"), std::string::npos) << text;
}

TEST_F(RecordProgramSupervisorTest, ASplitHandsOverOnlyOnceTheNewFileIsWritten)
{
    // The second program reports only once the test lets it: the first goes on recording
    // until it does.
    const fs::path gate = logs.path() / "second may start";
    // The entries of "runs" go to the starts in order. The third is for the next split, which may
    // come due while the test is still checking the second.
    script({{"runs", {nlohmann::json::object(), {{"startWhenExists", gate.string()}}, nlohmann::json::object()}}});
    plan.split_minutes = 1;
    split_unit = 40s;  // two seconds of real time
    set_source("CAM 1", "");
    start();
    ASSERT_TRUE(eventually([&] { return recording(1); }));
    // The second program is already running here although the camera still names part 1: starting
    // a program and taking over its file are separate steps.
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
    EXPECT_EQ(starts()[1].size(), 6u);
    EXPECT_EQ(starts()[1], (std::vector<std::string>{"-i", "CAM 1", "-o", output(a.path(), " part 2"), "-nothumbnail",
                                                     "-noautochop"}))
        << "no \"-u\" for an empty URL";
    // The second program prints its progress only once started: the supervisor has been
    // through many passes when the first program's progress has come in since.
    const auto progress_before = camera->stats().last_frame_ms.load();
    ASSERT_TRUE(eventually([&] { return camera->stats().last_frame_ms.load() > progress_before + 1000; }));
    EXPECT_TRUE(recording(1)) << "still the first file while the second has not started";
    // The first program has not been told to quit, so its file lacks the closing mark.
    EXPECT_EQ(read_text(output(a.path()) + ".mov").find("finished"), std::string::npos);
    // The file's existence is what the second program waits for.
    std::ofstream(gate) << "go";
    ASSERT_TRUE(eventually([&] { return recording(2); }));
    // The finish line is waited for before the order is checked, because logged_before() is false
    // while one of the two is missing. The text after the path tells this line from the plain
    // "recorder finished" at the end of a whole recording.
    ASSERT_TRUE(eventually([&] { return log_text().find("recorder finished " + output(a.path()) + ".mov — ") != std::string::npos; }));
    EXPECT_TRUE(logged_before("recorder writing " + output(a.path(), " part 2") + ".mov",
                              "recorder finished " + output(a.path()) + ".mov — "));
    EXPECT_EQ(camera->file_path(), output(a.path(), " part 2") + ".mov");
}

TEST_F(RecordProgramSupervisorTest, AFolderSwitchAndANewSourceStartTheNextFile)
{
    // Must come before record_first(), which makes the session from the plan.
    plan.folder_b = b.path();
    ASSERT_TRUE(record_first({}));
    switch_folder();
    ASSERT_TRUE(eventually([&] { return recording(2); }));
    // The part number counts on across folders: the first file in folder B is part 2.
    EXPECT_EQ(camera->file_path(), output(b.path(), " part 2") + ".mov");

    // A new address of the same source starts nothing; a new source does.
    set_source("CAM 1", "127.0.0.1:5962");
    // 50 ms are about ten passes, enough for an unwanted start to show up in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(starts().size(), 2u);
    set_source("CAM 1 (backup)");
    ASSERT_TRUE(eventually([&] { return recording(3); }));
    // Index 1 is the value that follows "-i".
    EXPECT_EQ(starts()[2][1], "CAM 1 (backup)");
    EXPECT_EQ(camera->stats().source_name(), "CAM 1 (backup)");

    // Losing the source starts nothing and leaves the running program alone.
    set_receiver_source(camera->source(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return camera->stats().source_name().empty(); }));
    EXPECT_EQ(camera->stats().last_frame_ms.load(), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(starts().size(), 3u);
    EXPECT_NE(log_text().find("record 2: no source\n"), std::string::npos);
    // The third program is still recording at this point, so the stop has to come before the files
    // are read. The other two were told to finish when they were replaced.
    stop();
    for (const auto& f : {output(a.path()), output(b.path(), " part 2"), output(b.path(), " part 3")})
        EXPECT_NE(read_text(f + ".mov").find("finished"), std::string::npos) << f;
}

TEST_F(RecordProgramSupervisorTest, AProgramThatIgnoresQuitIsEndedAfterTenSeconds)
{
    ASSERT_TRUE(record_first({{"ignoreQuit", true}}));
    const auto took = stop();
    // 10 s on the clock are 500 ms here.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    // The program ended by force must be collected too, not just killed.
    EXPECT_TRUE(no_children_left());
    EXPECT_NE(log_text().find("record 2: a recorder did not finish in 10 s, ended it\n"), std::string::npos)
        << log_text();
}

TEST_F(RecordProgramSupervisorTest, AReplacedProgramThatIgnoresQuitIsEndedTooWhileRecordingGoesOn)
{
    plan.folder_b = b.path();
    // The first program alone ignores the quit line; its replacement behaves normally.
    ASSERT_TRUE(record_first({{"runs", {{{"ignoreQuit", true}}, nlohmann::json::object()}}}));
    switch_folder();
    ASSERT_TRUE(eventually([&] { return recording(2); }));
    // The ten seconds of the old program run out while the supervisor goes on serving the new one,
    // so the wait for it must not hold up the recording.
    ASSERT_TRUE(eventually([&] { return log_text().find("did not finish in 10 s") != std::string::npos; }));
    EXPECT_TRUE(recording(2));
    stop();
    EXPECT_TRUE(no_children_left());
}

TEST_F(RecordProgramSupervisorTest, AProgramThatNeverStartsIsNeverTakenForARecording)
{
    script({{"noStart", true}});
    set_source("CAM 1");
    start();
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
    // 200 ms are 4 s on the clock, around forty passes in which the supervisor could have taken
    // the silent program for a recording or started another.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recording(0));
    EXPECT_EQ(camera->file_path(), "");
    EXPECT_EQ(starts().size(), 1u) << "a running program is not started again";
    EXPECT_LT(stop(), 2s);
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(log_text().find("recorder writing"), std::string::npos);

    // One that reports late is taken once it does.
    fs::remove(program.string() + ".log");
    script({{"startDelayMs", 200}});
    // Runs on the same session and camera as before. That the file becomes part 1 shows that the
    // silent program used up no number.
    start();
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
    EXPECT_TRUE(recording(0));
    ASSERT_TRUE(eventually([&] { return recording(1); }));
}

TEST_F(RecordProgramSupervisorTest, AProgramThatEndsOnItsOwnIsReplacedTwoSecondsLater)
{
    ASSERT_TRUE(record_first({{"runs", {{{"exitAfterMs", 150}}, nlohmann::json::object()}}}));
    const std::string gone = "record 2: the recorder for " + output(a.path()) +
                             ".mov ended on its own (exit status: 3) — camera lost? starting again in 2 s\n";
    ASSERT_TRUE(eventually([&] { return log_text().find(gone) != std::string::npos; })) << log_text();
    // Taken when the log line is seen, which is somewhat after the program's real end, so the
    // measured gap can be shorter than the full 100 ms. The bound of 80 ms allows for that.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 80ms) << "2 s on the clock are 100 ms here";
    // The first program did record, so its number stays used and the replacement writes part 2.
    ASSERT_TRUE(eventually([&] { return recording(2); }));
    EXPECT_EQ(camera->file_path(), output(a.path(), " part 2") + ".mov");
}

// A program that starts but exits before it records (a disk it cannot write) gives its part
// number back: the file of the first program that records is the first part.
TEST_F(RecordProgramSupervisorTest, AProgramThatExitsBeforeItRecordsTakesNoPartNumber)
{
    const nlohmann::json failing = {{"noStart", true}, {"exitAfterMs", 0}};
    script({{"runs", {failing, failing, nlohmann::json::object()}}});
    set_source("CAM 1");
    start();
    // Two failed programs and the pauses after them come before the recording, hence the explicit
    // 10 s.
    ASSERT_TRUE(eventually([&] { return recording(1); }, 10s));
    const auto all = starts();
    ASSERT_EQ(all.size(), 3u);
    // Index 5 is the value after "-o". That position holds while a URL is given, since "-u" and
    // its value take indexes 2 and 3.
    for (const auto& args : all) EXPECT_EQ(args[5], output(a.path())) << "every try writes the first part";
    EXPECT_EQ(camera->file_path(), output(a.path()) + ".mov");
    EXPECT_EQ(log_text().find(" part 2"), std::string::npos) << log_text();
}

TEST_F(RecordProgramSupervisorTest, AFailedStartIsTheCamerasErrorAndIsRetriedWithoutUsingUpParts)
{
    script({});
    // Folder B is active but the session has none.
    made_session()->set_folder_b_active(true);
    set_source("CAM 1");
    start();
    ASSERT_TRUE(eventually([&] { return camera->error() == "no folder to record to"; }));
    const std::string failed = "record 2: no folder to record to\n";
    // A second try 5 s later (250 ms here) fails the same way and is not logged again.
    const auto first_try = app_clock().now();
    // 6 s on the clock reach past the retry at 5 s, so a second failure has happened before the
    // folder comes back.
    ASSERT_TRUE(eventually([&] { return app_clock().now() - first_try > 6s; }));
    session->set_folder_b_active(false);
    // Waits for any part and checks the number afterwards, so a wrong number is reported as such
    // and not as a timeout.
    ASSERT_TRUE(eventually([&] { return camera->part() > 0; }));
    EXPECT_EQ(camera->part(), 1u) << "the failed tries took no part number";
    EXPECT_EQ(camera->file_path(), output(a.path()) + ".mov");
    EXPECT_EQ(camera->error(), "") << "the start cleared the error";
    // The failed tries ended before a program was launched, so the log of starts holds just the
    // successful one.
    EXPECT_EQ(starts().size(), 1u);
    const std::string text = log_text();
    const auto at = text.find(failed);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching from one character further on would find a second copy of the line.
    EXPECT_EQ(text.find(failed, at + 1), std::string::npos) << text;
}

TEST_F(RecordProgramSupervisorTest, TheProgramGetsOnlyTheStandardStreamsAndAProcessGroupOfItsOwn)
{
    // A listener and a connection of ours, opened without close-on-exec as the network
    // library opens its sockets.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    // The three sockets must still be open when the program is started, otherwise there would be
    // nothing it could inherit; they are closed just after that.
    ASSERT_TRUE(record_first({}));
    ::close(accepted);
    ::close(client);
    ::close(listener);
    std::istringstream lines(read_text(program.string() + ".log"));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const auto started = nlohmann::json::parse(line);
    EXPECT_EQ(started["fds"], nlohmann::json({0, 1, 2})) << line;
    EXPECT_NE(started["pgid"].get<long>(), static_cast<long>(::getpgrp())) << "a ^C at our terminal reaches only us";
}

TEST_F(RecordProgramSupervisorTest, ASourceThatLooksLikeAnOptionIsRefused)
{
    script({});
    // The program reads its arguments as a command line, where a value beginning with "-" could
    // pass for an option. One row tries the name and the other the address, and the error says
    // which of them was at fault.
    for (const auto& [name, url, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"-o /etc/passwd", "", "the NDI source \"-o /etc/passwd\" cannot be recorded by NDI's recording program: "
                                    "its name begins with \"-\""},
             {"CAM 1", "-nothumbnail", "the NDI source \"CAM 1\" cannot be recorded by NDI's recording program: its "
                                       "address begins with \"-\""}}) {
        set_source(name, url);
        start();
        ASSERT_TRUE(eventually([&] { return camera->error() == error; })) << camera->error();
        EXPECT_NE(log_text().find("record 2: " + error + "\n"), std::string::npos);
        // Each round starts its own supervisor, so the previous one has to end first.
        stop();
    }
    // Both refusals came before a launch: there is not one start in the log.
    EXPECT_TRUE(starts().empty());
}

TEST_F(RecordProgramSupervisorTest, MessagesSplitIntoSingleBytesAndBadTextStillArriveWhole)
{
    script({{"splitWrites", true}, {"invalidUtf8", true}, {"error", "Disk & full"}});
    // The new camera has to be in place before set_source() and start(), since both work on
    // whatever `camera` points to at that moment. Its name puts characters of two and three bytes
    // into the file path.
    camera = std::make_shared<CameraRecorder>(1, "B\xC3\xBChne \xE2\x98\x85", 6000);
    set_source("CAM 1");
    start();
    const std::string file = (a.path() / (kPrefix + " B\xC3\xBChne \xE2\x98\x85.mov")).string();
    ASSERT_TRUE(eventually([&] { return camera->error() == "Disk & full"; })) << camera->error();
    // A reported error does not take the file away: the camera still names the file being written.
    EXPECT_EQ(camera->file_path(), file);
    // The warning is a message of its own and may arrive after the error, so it gets its own wait
    // before the log is read.
    ASSERT_TRUE(eventually([&] { return log_text().find("recorder warning") != std::string::npos; }));
    const std::string text = log_text();
    EXPECT_NE(text.find("record 2: recorder writing " + file + " (1920x1080 at 30000/1001)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("record 2: recorder error: Disk & full\n"), std::string::npos) << text;
    // As in the reader's own tests, a byte that is not valid UTF-8 becomes the replacement
    // character and the "(" after it is kept.
    EXPECT_NE(text.find("record 2: recorder warning: bad \xEF\xBF\xBD( byte \xEF\xBF\xBD\n"), std::string::npos) << text;
}

TEST_F(RecordProgramSupervisorTest, AStopBeforeAnythingStartedEndsAtOnce)
{
    // Neither a script nor a source is set, so there is nothing to launch and nothing to wait for.
    start(true);
    EXPECT_LT(stop(), 1s);
    // The closing line is logged even when no program has run.
    EXPECT_NE(log_text().find("record 2: recorder finished\n"), std::string::npos);
}

}  // namespace
}  // namespace kelmar
