// The NDI view's receivers and status loop: the matching and layout tables alone, then
// the nine receivers against the stand-in runtime with a page channel that keeps what
// it is sent.
#include "eventually.hpp"
#include "ndi/monitor.hpp"
#include "ndi/picture_encoder.hpp"
#include "ndi/status.hpp"
#include "recording_event_sink.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kStandinPath;
using test_support::Standin;
using test_support::TempDir;

TEST(NdiStatusRules, CameraPrefersTheAddressSeenAtItsOwnHost)
{
    const std::vector<NdiSource> sources = {{"CAM A", "10.0.0.9:5961"}, {"cam-b", "camera-1:5961"}};
    const SourceUrlHistory history = {{"CAM A", {"10.0.0.5:5961", "10.0.0.9:5961"}}};
    const std::vector<DeskChannelEntry> desk = {
        {"10.0.0.5", "CAM A", true},   // listed elsewhere, but seen at its own host
        {" CAMERA-1 ", "", true},      // host match ignores ASCII case and white space
        {"10.0.0.7", "CAM A", true},   // never seen at its host: the listed address stays
        {"", "CAM A", false},          // disabled
    };
    const auto m = camera_matches(desk, sources, history);
    EXPECT_EQ(m[0], (NdiSource{"CAM A", "10.0.0.5:5961"}));
    EXPECT_EQ(m[1], (NdiSource{"cam-b", "camera-1:5961"}));
    EXPECT_EQ(m[2], (NdiSource{"CAM A", "10.0.0.9:5961"}));
    for (std::size_t i = 3; i < 8; ++i) EXPECT_FALSE(m[i]) << i;
}

TEST(NdiStatusRules, ReceiversFollowTheLayoutAndTheMainCamera)
{
    CameraMatches matches;
    for (std::size_t i = 0; i < 8; ++i)
        if (i != 5) matches[i] = NdiSource{"S" + std::to_string(i), ""};
    // Which slots get a source, as a 9-character picture ('x' = connected), and the
    // thumbnail camera.
    struct Case {
        std::size_t main;
        std::uint8_t layout;
        const char* slots;
        std::size_t thumbnail;
    } cases[] = {
        {2, 0, "xx.xx.xxx", 2},  // camera 3 big: its small receiver rests
        {5, 0, "xxxxx.xx.", 8},  // camera 6 has no source: no big picture
        {9, 0, "xxxxx.x.x", 7},  // above 7 counts as camera 8
        {2, 1, "xxxx.....", 8},
        {2, 2, "....x.xx.", 8},
    };
    for (auto& c : cases) {
        const auto v = view_sources(matches, c.main, c.layout);
        std::string got;
        for (auto& s : v.slots) got += s ? 'x' : '.';
        EXPECT_EQ(got, c.slots) << "main " << c.main << " layout " << int(c.layout);
        EXPECT_EQ(v.thumbnail, c.thumbnail);
        if (c.layout == 0 && v.slots[8]) {
            EXPECT_EQ(v.slots[8]->name, "S" + std::to_string(std::min<std::size_t>(c.main, 7)));
        }
    }
}

TEST(NdiStatusRules, StatusLineAndPayload)
{
    std::vector<NdiStreamStatus> streams(9);
    EXPECT_EQ(ndi_status_line(streams, 0, 0, 0), "status: nothing connected | sources seen 0 | sent 0 failed 0");
    streams[2] = {"CAM 3", false, 0, 0, 0, 0, 0, 0};
    streams[8] = {"CAM 1", true, 1920, 1080, 30, 29, 4100, 80};
    EXPECT_EQ(ndi_status_line(streams, 2, 10, 1),
              "status: 2:wait CAM 3 0x0 in 0 shown 0 enc 0us snd 0us; "
              "8:LIVE CAM 1 1920x1080 in 30 shown 29 enc 4100us snd 80us | sources seen 2 | sent 10 failed 1");
    const auto payload = ndi_status_payload(streams);
    EXPECT_EQ(payload.substr(0, 106), R"({"streams":[{"source":"","connected":false,"width":0,"height":0,"fps":0,"shown":0,"encodeUs":0,"sendUs":0})");
    EXPECT_EQ(nlohmann::json::parse(payload)["streams"].size(), 9u);

    StreamStats stats;
    stats.last_frame_ms = 1000;
    EXPECT_TRUE(read_stream_status(stats, 3499).connected);
    EXPECT_FALSE(read_stream_status(stats, 3500).connected);
    stats.last_frame_ms = 0;
    EXPECT_FALSE(read_stream_status(stats, 10).connected);
}

// Keeps every message it is sent; refuses when told to.
struct KeepingSink : PageFrameSink {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> messages;
    std::atomic<bool> refuse{false};
    bool send(std::span<const std::uint8_t> m) override
    {
        if (refuse) return false;
        std::lock_guard lk(mutex);
        messages.emplace_back(m.begin(), m.end());
        return true;
    }
    // Picture widths per slot byte (level messages left out).
    std::map<int, int> widths()
    {
        std::lock_guard lk(mutex);
        std::map<int, int> out;
        tjhandle d = tjInitDecompress();
        for (auto& m : messages) {
            if (m.empty() || m[0] == 9) continue;
            int w = 0, h = 0, sub = 0, space = 0;
            if (tjDecompressHeader3(d, m.data() + 1, m.size() - 1, &w, &h, &sub, &space) == 0) out[m[0]] = w;
        }
        tjDestroy(d);
        return out;
    }
    void clear()
    {
        std::lock_guard lk(mutex);
        messages.clear();
    }
    bool has_levels()
    {
        std::lock_guard lk(mutex);
        for (auto& m : messages)
            if (m.size() == 7 && m[0] == 9) return true;
        return false;
    }
};

class MonitorView : public ::testing::Test {
protected:
    void SetUp() override
    {
        state = std::make_shared<NdiState>(events, std::make_shared<NdiLog>([] { return std::int64_t{7}; }),
                                           std::vector<std::string>{kStandinPath});
        state->log->set_path(dir / "ndi.log");
        route_log_area(std::string(kNdiLogArea), state->log);
        state->install_channel_provider([this]() -> Async<std::vector<DeskChannelEntry>> {
            std::lock_guard lk(desk_mutex);
            co_return desk;
        });
    }
    void TearDown() override
    {
        Clock::global().set_speed(1);
        ndi_stop(*state);
        for (int i = 0; i < 200 && standin.counter("receiversAlive") > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(standin.counter("receiversAlive"), 0u) << "the receivers end with the view";
        // Every frame the receivers captured was freed, and none twice.
        EXPECT_EQ(standin.counter("framesHeld"), 0u);
        EXPECT_EQ(standin.counter("badFrees"), 0u);
        route_log_area(std::string(kNdiLogArea), nullptr);
    }
    Result<void> start(std::size_t selected = 0, ThreadStarter starter = start_worker_thread, std::uint64_t turn = 0)
    {
        return block_on(rt.executor(),
                        ndi_start(state, sink, selected, rt.blocking_pool(), rt.executor(), starter, turn));
    }
    std::string log_text()
    {
        std::ifstream in(dir / "ndi.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    nlohmann::json last_status()
    {
        auto seen = events.named("ndi-status");
        return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back().payload);
    }

    Standin standin;
    TempDir dir;
    RecordingEventSink events;
    Runtime rt{2, 2};
    std::shared_ptr<NdiState> state;
    std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
    std::mutex desk_mutex;
    std::vector<DeskChannelEntry> desk;
};

constexpr const char* kThreeCameras = R"({"sources": [
    {"name": "CAM 1", "url": "127.0.0.1:5961", "video": {"width": 1280, "height": 720, "fps": 30},
     "audio": {"shape": "sine", "channels": 2}},
    {"name": "CAM 2", "url": "127.0.0.2:5961", "video": {"width": 1280, "height": 720, "fps": 30}},
    {"name": "CAM 5", "url": "127.0.0.5:5961", "video": {"width": 1280, "height": 720, "fps": 30, "fourcc": "BGRA"}}]})";

TEST_F(MonitorView, PicturesForEachLayoutAndTheSelectedCameraGoesBig)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}, {"127.0.0.2", "", true}, {"", "", false}, {"", "", false},
            {"127.0.0.5", "", true}};
    ASSERT_TRUE(start(0));

    // Layout 0, camera 1 big: the big picture (slot 8), camera 1's small picture made from
    // it (tagged 0), and the other cameras' own small pictures at the lowest bandwidth.
    ASSERT_TRUE(eventually([&] { return sink->widths().size() >= 4; })) << log_text();
    auto widths = sink->widths();
    EXPECT_EQ(widths[8], 1280);
    EXPECT_EQ(widths[0], 384);
    EXPECT_EQ(widths[1], 384);
    EXPECT_EQ(widths[4], 384);
    EXPECT_TRUE(eventually([&] { return sink->has_levels(); }));
    ASSERT_TRUE(eventually([&] {
        auto s = last_status();
        return !s.is_null() && s["streams"][8]["connected"] == true && s["streams"][0]["source"] == "CAM 1";
    })) << log_text();
    EXPECT_EQ(standin.receivers().find(R"("name":"Kelmar 1","source":"CAM 1")"), std::string::npos)
        << "camera 1's own small receiver rests while it is big: " << standin.receivers();

    // Camera 2 is selected: the big receiver follows it.
    ndi_show_camera(*state, 1);
    EXPECT_TRUE(eventually([&] { return last_status()["streams"][8]["source"] == "CAM 2"; }));

    // The 2×2 grid of cameras 1-4: full pictures, 960 wide; no big picture.
    ndi_set_layout(*state, 1);
    sink->clear();
    EXPECT_TRUE(eventually([&] {
        auto w = sink->widths();
        return w.count(0) && w[0] == 960 && w.count(1) && w[1] == 960;
    })) << log_text();
    EXPECT_TRUE(eventually([&] { return last_status()["streams"][8]["source"] == ""; }));
    // Pictures still on their way when the layout changed aside, cameras 5 and the big
    // picture send nothing more.
    std::this_thread::sleep_for(150ms);
    sink->clear();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink->widths().count(4), 0u);
    EXPECT_EQ(sink->widths().count(8), 0u);
    EXPECT_EQ(sink->widths().count(0), 1u);

    const auto log = log_text();
    EXPECT_NE(log.find("[00007] start: opening nine receivers\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[00007] layout: 2x2 cameras 1-4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("recv 0: now a full picture"), std::string::npos) << log;
    EXPECT_NE(log.find("recv 8: connecting to CAM 1 (127.0.0.1:5961)"), std::string::npos) << log;
    EXPECT_NE(log.find("recv 4: first frame 640x360 fourcc 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("status: "), std::string::npos) << log;
}

TEST_F(MonitorView, ASourceThatStopsIsNoLongerConnected)
{
    Clock::global().set_speed(10);
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}};
    ASSERT_TRUE(start(0));
    ASSERT_TRUE(eventually([&] { return last_status()["streams"][8]["connected"] == true; })) << log_text();
    standin.configure(R"({"sources": [{"name": "CAM 1", "url": "127.0.0.1:5961"}]})");
    const bool gone = eventually([&] {
        auto s = last_status()["streams"][8];
        return s["connected"] == false && s["source"] == "CAM 1";
    });
    Clock::global().set_speed(1);
    EXPECT_TRUE(gone) << last_status().dump();
}

TEST_F(MonitorView, SecondStartAttachesOnlyAndARefusalLetsTheChannelGo)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}};
    ASSERT_TRUE(start(0));
    auto second = std::make_shared<KeepingSink>();
    sink = second;
    ASSERT_TRUE(start(0));
    EXPECT_NE(log_text().find("start: already running, new channel attached"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return !second->widths().empty(); }));

    // A refusal detaches the channel; ndi_alive alone does not bring it back.
    second->refuse = true;
    EXPECT_TRUE(eventually([&] { return state->picture_link->refused() > 0; }));
    second->refuse = false;
    ndi_alive(*state);
    second->clear();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(second->widths().empty());

    ndi_set_peaking(*state, 9);
    EXPECT_EQ(state->peaking_level(), 3);
    ndi_set_layout(*state, 7);
    ndi_set_layout(*state, 2);
    EXPECT_TRUE(state->grid_shown());
    const auto log = log_text();
    EXPECT_NE(log.find("layout: 2x2 cameras 5-8"), std::string::npos);
    EXPECT_EQ(log.find("layout: 2x2 cameras 5-8", log.find("layout: 2x2 cameras 5-8") + 1), std::string::npos)
        << "the same layout again is not logged";
}

TEST_F(MonitorView, AFailedStartStopsTheReceiversItStartedAndLetsTheChannelGo)
{
    standin.configure(kThreeCameras);
    int started = 0;
    auto fails_at_five = [&](std::string name, std::function<void(std::stop_token)> body) -> Result<WorkerThread> {
        // errno holds something stale, as it may when a thread would not start.
        errno = ENOENT;
        if (++started == 5) return make_error("Resource temporarily unavailable");
        return start_worker_thread(std::move(name), std::move(body));
    };
    auto r = start(0, fails_at_five);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Resource temporarily unavailable");
    EXPECT_NE(log_text().find("start: Resource temporarily unavailable\n"), std::string::npos) << log_text();
    // No picture is coming: the page channel is let go, so the meters take the levels.
    EXPECT_FALSE(page_wants_pictures(*state->picture_link));
    // The four receivers that did start end by themselves.
    EXPECT_TRUE(eventually([&] { return standin.counter("receiversAlive") == 0; }, 3000ms));
    // The view is not running: a later start opens a fresh set.
    ASSERT_TRUE(start(0));
    EXPECT_EQ(log_text().find("already running"), std::string::npos);
}

// Makes chosen threads fail as if their body had thrown midway: the body runs on a stop
// token of the test's own, and once the test pulls it the body returns and its wrapper
// throws.
struct FailingThreads : std::enable_shared_from_this<FailingThreads> {
    std::mutex m;
    std::map<std::string, int> failing;               // thread name → starts still to wrap
    std::map<std::string, std::stop_source> running;  // the wrapped body now running
    ThreadStarter starter()
    {
        // The view keeps the starter for slots it starts again: it holds this object.
        return [self = shared_from_this()](std::string name, std::function<void(std::stop_token)> body) -> Result<WorkerThread> {
            std::stop_source inner;
            {
                std::lock_guard lk(self->m);
                auto left = self->failing.find(name);
                if (left == self->failing.end() || left->second == 0)
                    return start_worker_thread(std::move(name), std::move(body));
                --left->second;
                self->running[name] = inner;
            }
            return start_worker_thread(name, [inner, body = std::move(body)](std::stop_token stop) {
                std::stop_callback forward(stop, [inner]() mutable { inner.request_stop(); });
                body(inner.get_token());
                if (!stop.stop_requested()) throw std::runtime_error("injected failure");
            });
        };
    }
    void fail(const std::string& name)
    {
        std::lock_guard lk(m);
        running.at(name).request_stop();
    }
};

// A receiver whose thread fails shows as stopped at once (no source, not connected), and
// starts again at the next ndi_start, or when its source changes.
TEST_F(MonitorView, AReceiverThatFailsShowsStoppedAndStartsAgain)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}, {"127.0.0.2", "", true}};
    auto threads = std::make_shared<FailingThreads>();
    threads->failing["ndi-recv-1"] = 2;
    ASSERT_TRUE(start(0, threads->starter()));
    auto slot1 = [&] { return last_status()["streams"][1]; };
    auto live = [&](const char* source) {
        return eventually([&] { return slot1()["connected"] == true && slot1()["source"] == source; });
    };
    auto stopped = [&] {
        return eventually([&] { return slot1()["connected"] == false && slot1()["source"] == ""; }, 2000ms);
    };
    ASSERT_TRUE(live("CAM 2")) << log_text();

    threads->fail("ndi-recv-1");
    EXPECT_TRUE(stopped()) << slot1().dump();
    ASSERT_TRUE(start(0, threads->starter()));
    EXPECT_TRUE(live("CAM 2")) << log_text();
    EXPECT_NE(log_text().find("recv 1: stopped; started again"), std::string::npos) << log_text();

    // Failed again, it starts with its camera's next source.
    threads->fail("ndi-recv-1");
    EXPECT_TRUE(stopped()) << slot1().dump();
    {
        std::lock_guard lk(desk_mutex);
        desk[1] = {"", "CAM 5", true};
    }
    EXPECT_TRUE(live("CAM 5")) << log_text();
}

// The 2x2 grid makes the small receivers anew at full bandwidth. One the runtime will not
// make again shows as stopped and is tried again until the runtime makes it.
TEST_F(MonitorView, AReceiverThatCannotBeMadeAgainShowsStoppedAndIsTriedAgain)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}, {"127.0.0.2", "", true}};
    ASSERT_TRUE(start(0));
    auto slot1 = [&] { return last_status()["streams"][1]; };
    ASSERT_TRUE(eventually([&] { return slot1()["connected"] == true; })) << log_text();

    nlohmann::json failing = nlohmann::json::parse(kThreeCameras);
    failing["fail"]["recvCreate"] = true;
    standin.configure(failing.dump());
    ndi_set_layout(*state, 1);
    EXPECT_TRUE(eventually([&] { return slot1()["connected"] == false && slot1()["source"] == ""; }, 2000ms))
        << slot1().dump();
    EXPECT_NE(log_text().find("recv 1: the NDI runtime would not make the receiver again; trying again"),
              std::string::npos)
        << log_text();

    standin.configure(kThreeCameras);
    EXPECT_TRUE(eventually([&] { return slot1()["connected"] == true && slot1()["source"] == "CAM 2"; })) << log_text();
    EXPECT_NE(log_text().find("recv 1: now a full picture"), std::string::npos) << log_text();
}

// The page's start and stop calls take their turns as they arrive; their bodies may run
// in either order, and the later call wins.
TEST_F(MonitorView, AStopThatCameWhileTheStartLoadedWins)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}};
    const auto start_turn = ndi_view_turn(*state);
    const auto stop_turn = ndi_view_turn(*state);
    ndi_stop(*state, stop_turn);  // done while the start still loaded the runtime
    ASSERT_TRUE(start(0, start_worker_thread, start_turn));
    EXPECT_EQ(log_text().find("opening nine receivers"), std::string::npos) << log_text();
    EXPECT_FALSE(page_wants_pictures(*state->picture_link));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(standin.counter("receivers"), 0u);
    EXPECT_TRUE(sink->widths().empty());
}

TEST_F(MonitorView, AStartRightAfterAStopWinsWhenItRunsFirst)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}};
    ASSERT_TRUE(start(0));
    ASSERT_TRUE(eventually([&] { return !sink->widths().empty(); }));
    const auto stop_turn = ndi_view_turn(*state);
    const auto start_turn = ndi_view_turn(*state);
    auto second = std::make_shared<KeepingSink>();
    sink = second;
    ASSERT_TRUE(start(0, start_worker_thread, start_turn));
    ndi_stop(*state, stop_turn);
    // The view runs on for the newer channel.
    second->clear();
    EXPECT_TRUE(eventually([&] { return !second->widths().empty(); })) << log_text();
    EXPECT_TRUE(page_wants_pictures(*state->picture_link));
}

// Without ndi_alive for 12 s the pictures and levels stop while the receivers go on
// capturing; the next ndi_alive brings them back.
TEST_F(MonitorView, PicturesAndLevelsStop12SecondsAfterTheLastAlive)
{
    standin.configure(kThreeCameras);
    desk = {{"127.0.0.1", "", true}};
    Clock::global().set_speed(20);  // 12 s are 0.6 s here
    ASSERT_TRUE(start(0));
    // The page keeps calling ndi_alive until pictures and levels come, then stops.
    ASSERT_TRUE(eventually([&] {
        ndi_alive(*state);
        return !sink->widths().empty() && sink->has_levels();
    })) << log_text();
    ASSERT_TRUE(eventually([&] { return !page_wants_pictures(*state->picture_link); }));
    // What was on its way when the flow stopped arrives: the big picture's encoder has sent
    // pictures, then reports a whole second without any. From then on nothing comes while
    // frames keep coming in.
    auto busy_then_idle = [&] {
        bool busy = false;
        for (auto& e : events.named("ndi-status")) {
            const auto shown = nlohmann::json::parse(e.payload)["streams"][8]["shown"].get<int>();
            if (shown > 0) busy = true;
            else if (busy) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(busy_then_idle)) << log_text();
    sink->clear();
    const auto from = standin.counter("videoCaptured");
    ASSERT_TRUE(eventually([&] { return standin.counter("videoCaptured") >= from + 20; }));
    EXPECT_TRUE(sink->widths().empty());
    EXPECT_FALSE(sink->has_levels());
    EXPECT_TRUE(eventually([&] { return last_status()["streams"][8]["connected"] == true; }));

    ndi_alive(*state);
    EXPECT_TRUE(eventually([&] { return !sink->widths().empty() && sink->has_levels(); }));
}

TEST(PicturePageLinkGate, PicturesFlowWhileAttachedAndAliveWithin12Seconds)
{
    struct Sink : PageFrameSink {
        bool send(std::span<const std::uint8_t>) override { return true; }
    };
    PicturePageLink page(app_clock().now() - 60s);
    EXPECT_FALSE(page_wants_pictures(page)) << "never alive";
    page.attach(std::make_shared<Sink>());
    EXPECT_FALSE(page_wants_pictures(page)) << "attached, never alive";
    page.mark_alive();
    EXPECT_TRUE(page_wants_pictures(page));
    page.mark_alive_at(ndi_now_ms(page.epoch()) - 11'900);
    EXPECT_TRUE(page_wants_pictures(page));
    page.mark_alive_at(ndi_now_ms(page.epoch()) - 12'100);
    EXPECT_FALSE(page_wants_pictures(page));
    page.mark_alive();
    page.detach();
    EXPECT_FALSE(page_wants_pictures(page));
}

// Arrivals of 30, 50 and 60 fps senders, each frame up to 2 ms early or late, against the
// big picture's, the small pictures' and the grid's intervals: the frames handed off keep
// an even beat (every frame, or every other), never more than the interval allows.
TEST(MonitorHandoff, EvenBeatForEverySenderRate)
{
    using std::chrono::duration;
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    const int jitter_us[] = {0, 2000, -2000, 1000, -1500, 1800, -500, -2000};
    const struct {
        double fps;
        int interval_ms;
        int every;  // every frame, or every other
    } cases[] = {
        {30, 33, 1}, {50, 33, 2}, {60, 33, 2},  // the big picture
        {30, 25, 1}, {60, 25, 2},               // small pictures
        {50, 15, 1}, {60, 15, 1},               // the 2x2 grid
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, interval " << c.interval_ms << " ms");
        const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        const nanoseconds interval = std::chrono::milliseconds(c.interval_ms);
        const nanoseconds period = duration_cast<nanoseconds>(duration<double>(1.0 / c.fps));
        const int frames = static_cast<int>(3 * c.fps);
        HandoffBeat beat(t0, interval);
        std::vector<std::chrono::steady_clock::time_point> handed;
        for (int i = 0; i < frames; ++i) {
            const auto t = t0 + i * period + std::chrono::microseconds(jitter_us[i % 8]);
            if (beat.take(t, interval)) handed.push_back(t);
        }
        EXPECT_EQ(handed.size(), static_cast<std::size_t>((frames + c.every - 1) / c.every));
        for (std::size_t k = 1; k < handed.size(); ++k) {
            const auto gap = handed[k] - handed[k - 1];
            EXPECT_GE(gap, interval - HandoffBeat::kTolerance) << k;
            EXPECT_LE(std::chrono::abs(gap - c.every * period), std::chrono::microseconds(4000)) << k;
        }
    }
}

TEST_F(MonitorView, NoRuntimeFailsWithTheLoadersText)
{
    state = std::make_shared<NdiState>(events, std::make_shared<NdiLog>(), std::vector<std::string>{"/nonexistent/libndi.so"});
    auto r = start(3);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("The NDI runtime was not found"), std::string::npos) << r.error();
    EXPECT_EQ(state->main_camera(), 3u);
}

}  // namespace
}  // namespace kelmar
