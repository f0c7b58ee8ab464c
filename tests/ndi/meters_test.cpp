// Audio levels: the meter scale, measuring frames into level messages, and the meters
// task with its eight receivers against the stand-in runtime.
#include "ndi/meters.hpp"
#include "ndi/state.hpp"
#include "recording_event_sink.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::kStandinPath;
using test_support::Standin;
using test_support::TempDir;

TEST(NdiMeters, LevelByteScale)
{
    const std::pair<double, int> cases[] = {
        {1.0, 255}, {2.0, 255}, {0.7071, 242}, {0.5, 229}, {0.1, 170}, {std::pow(10.0, -30.0 / 20.0), 128},
        {0.01, 85}, {0.001, 0}, {1e-9, 0},  {0.0, 0},     {-0.5, 0},  {std::nan(""), 0},
    };
    for (auto [v, b] : cases) EXPECT_EQ(level_byte(v), b) << v;
}

// One planar-float frame of `channels` rows, each filled by `sample(channel, i)`.
struct Frame {
    std::vector<float> data;
    NDIlib_audio_frame_v3_t frame{};
    Frame(int channels, int samples, const std::function<float(int, int)>& sample, std::uint32_t fourcc = NDIlib_FourCC_audio_type_FLTP)
        : data(static_cast<std::size_t>(channels) * samples)
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i) data[static_cast<std::size_t>(c) * samples + i] = sample(c, i);
        frame.sample_rate = 48000;
        frame.no_channels = channels;
        frame.no_samples = samples;
        frame.FourCC = fourcc;
        frame.p_data = reinterpret_cast<std::uint8_t*>(data.data());
        frame.channel_stride_in_bytes = samples * static_cast<int>(sizeof(float));
    }
};

float sine(int i) { return static_cast<float>(std::sin(6.283185307179586 * i / 48.0)); }

TEST(NdiMeters, LevelMessages)
{
    // -30 dBFS as the float at or just above it (the nearest float lies a hair below).
    const double exact = std::pow(10.0, -30.0 / 20.0);
    float minus30 = static_cast<float>(exact);
    if (minus30 < exact) minus30 = std::nextafter(minus30, 1.0f);
    const struct {
        const char* what;
        Frame frame;
        LevelMessage message;
    } cases[] = {
        {"full-scale square, stereo", Frame(2, 960, [](int, int i) { return i % 2 ? 1.0f : -1.0f; }), {9, 3, 2, 255, 255, 255, 255}},
        {"full-scale sine", Frame(2, 960, [](int, int i) { return sine(i); }), {9, 3, 2, 255, 255, 242, 242}},
        {"silence", Frame(2, 960, [](int, int) { return 0.0f; }), {9, 3, 2, 0, 0, 0, 0}},
        {"mono: the right side repeats the left", Frame(1, 960, [](int, int i) { return 0.5f * sine(i); }), {9, 3, 1, 229, 229, 217, 217}},
        {"six channels: the first two measured", Frame(6, 960, [&](int c, int) { return c == 0 ? minus30 : c == 1 ? 0.1f : 1.0f; }),
         {9, 3, 2, 128, 170, 128, 170}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LevelAccumulator acc;
        accumulate_meter_levels(acc, c.frame.frame);
        auto m = send_meter_levels(acc, 3, acc.last_message + 30ms);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, c.message);
        // The accumulator starts again: nothing more until something is heard.
        EXPECT_FALSE(send_meter_levels(acc, 3, acc.last_message + 1s));
    }
}

TEST(NdiMeters, WhatIsNotMeasured)
{
    LevelAccumulator acc;
    Frame loud(2, 960, [](int, int) { return 1.0f; });
    Frame other_format(2, 960, [](int, int) { return 1.0f; }, KELMAR_NDI_FOURCC('F', 'L', 'T', '3'));
    Frame empty(2, 0, [](int, int) { return 1.0f; });
    // Rows one sample shorter than the frame's sample count: reading them would run past
    // the frame.
    Frame short_stride(2, 960, [](int, int) { return 1.0f; });
    short_stride.frame.channel_stride_in_bytes = 959 * 4;
    Frame mono_short_stride(1, 960, [](int, int) { return 1.0f; });
    mono_short_stride.frame.channel_stride_in_bytes = 4;
    for (auto* f : {&other_format, &empty, &short_stride, &mono_short_stride}) accumulate_meter_levels(acc, f->frame);
    EXPECT_FALSE(send_meter_levels(acc, 0, acc.last_message + 1s));
    // At most one message every 30 ms; what comes meanwhile adds to the next one.
    accumulate_meter_levels(acc, loud.frame);
    EXPECT_FALSE(send_meter_levels(acc, 0, acc.last_message + 29ms));
    accumulate_meter_levels(acc, loud.frame);
    auto m = send_meter_levels(acc, 0, acc.last_message + 30ms);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[3], 255);
}

TEST(NdiMeters, LevelsPayload)
{
    const auto now = Clock::time_point{} + 10s;
    std::array<std::optional<LevelEntry>, 8> entries{};
    EXPECT_FALSE(ndi_levels_payload(entries, now));
    entries[1] = LevelEntry{now - 799ms, 200, 201, 100, 101, 2};
    entries[2] = LevelEntry{now - 800ms, 1, 1, 1, 1, 1};  // too old
    EXPECT_EQ(ndi_levels_payload(entries, now),
              R"([null,{"channels":2,"peak":[200,201],"rms":[100,101]},null,null,null,null,null,null])");
    entries[1].reset();
    EXPECT_FALSE(ndi_levels_payload(entries, now));
}

// Keeps every event with the length ndi.log had when it was emitted, so that a test can
// tell which log lines came before it and which after.
class LogStampedEvents : public RecordingEventSink {
public:
    explicit LogStampedEvents(std::string log_path) : path_(std::move(log_path)) {}
    void emit_event(std::string_view name, std::string payload_json) override
    {
        std::error_code ec;
        const auto at = std::filesystem::file_size(path_, ec);
        {
            std::lock_guard lk(m_);
            stamps_.push_back({std::string(name), ec ? 0 : static_cast<std::size_t>(at)});
        }
        RecordingEventSink::emit_event(name, std::move(payload_json));
    }
    // How many events of that name came while ndi.log's length was within [from, to).
    std::size_t named_between(std::string_view name, std::size_t from, std::size_t to) const
    {
        std::lock_guard lk(m_);
        std::size_t n = 0;
        for (auto& [event, at] : stamps_) n += event == name && at >= from && at < to;
        return n;
    }

private:
    std::string path_;
    mutable std::mutex m_;
    std::vector<std::pair<std::string, std::size_t>> stamps_;
};

// The meters task against the stand-in, on a clock ten times faster.
class MetersTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::global().set_speed(10);
        state = std::make_shared<NdiState>(events, std::make_shared<NdiLog>([] { return std::int64_t{5}; }),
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
        task.abort();
        Clock::global().set_speed(1);
        // The meter threads end within one capture (200 ms).
        for (int i = 0; i < 100 && standin.counter("receiversAlive") > 0; ++i) std::this_thread::sleep_for(10ms);
        route_log_area(std::string(kNdiLogArea), nullptr);
    }
    void start(ThreadStarter starter = start_worker_thread)
    {
        task = spawn_task(rt.executor(), run_audio_meters(state, sources, table, rt.blocking_pool(), std::move(starter)));
    }
    void set_desk(std::vector<DeskChannelEntry> d)
    {
        std::lock_guard lk(desk_mutex);
        desk = std::move(d);
    }
    std::string log_text()
    {
        std::ifstream in(dir / "ndi.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Where `text` appears in ndi.log at or after `from`, waiting up to 10 s for it.
    std::size_t wait_for_log(const std::string& text, std::size_t from = 0)
    {
        for (int i = 0; i < 1000; ++i) {
            if (auto at = log_text().find(text, from); at != std::string::npos) return at;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "ndi.log never said " << text << ":\n" << log_text();
        return std::string::npos;
    }
    // The last "ndi-levels" payload, waiting up to 10 s for one that satisfies `pred`.
    nlohmann::json levels_until(const std::function<bool(const nlohmann::json&)>& pred)
    {
        for (int i = 0; i < 1000; ++i) {
            auto seen = events.named("ndi-levels");
            if (!seen.empty()) {
                auto j = nlohmann::json::parse(seen.back().payload);
                if (pred(j)) return j;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no such ndi-levels event; log:\n" << log_text();
        return nullptr;
    }

    Standin standin;
    TempDir dir;
    LogStampedEvents events{dir / "ndi.log"};
    Runtime rt{1, 1};
    std::shared_ptr<NdiState> state;
    MeterSources sources = make_meter_sources();
    std::shared_ptr<LevelTable> table = std::make_shared<LevelTable>();
    std::mutex desk_mutex;
    std::vector<DeskChannelEntry> desk;
    TaskHandle task;
};

TEST_F(MetersTask, ListensToTheMatchedCamerasAndSendsTheirLevels)
{
    standin.configure(R"({"sources": [
        {"name": "CAM 1", "url": "127.0.0.1:5961", "audio": {"shape": "sine", "channels": 2},
         "video": {"width": 64, "height": 36, "fps": 30}},
        {"name": "CAM 3", "url": "127.0.0.3:5961", "audio": {"shape": "square", "dbfs": -30, "channels": 1}}]})");
    set_desk({{"127.0.0.1", "", true}, {"", "", true}, {"127.0.0.3", "", true}, {"127.0.0.9", "", false}});
    start();
    auto j = levels_until([](const nlohmann::json& j) { return !j[0].is_null() && !j[2].is_null(); });
    ASSERT_EQ(j.size(), 8u);
    EXPECT_EQ(j[0], nlohmann::json::parse(R"({"channels":2,"peak":[255,255],"rms":[242,242]})"));
    EXPECT_EQ(j[2], nlohmann::json::parse(R"({"channels":1,"peak":[128,128],"rms":[128,128]})"));
    for (int i : {1, 3, 4, 5, 6, 7}) EXPECT_TRUE(j[i].is_null()) << i;
    // Audio only: the meter receivers never take video.
    EXPECT_EQ(standin.counter("videoCaptured"), 0u);
    EXPECT_NE(standin.receivers().find(R"("bandwidth":10,"colorFormat":2,"name":"Kelmar meter 1","source":"CAM 1")"),
              std::string::npos)
        << standin.receivers();
    const auto log = log_text();
    EXPECT_NE(log.find("[00005] meters: listening for audio only\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[00005] meters: 2 camera(s) to listen to\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[00005] meter 1: nothing to listen to\n"), std::string::npos) << log;
    const auto listening = log.find("[00005] meter 0: listening to CAM 1\n");
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_NE(log.find("[00005] meter 0: hearing audio\n", listening), std::string::npos) << log;
    EXPECT_NE(log.find("[00005] meter 2: listening to CAM 3\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("meter 1: listening"), std::string::npos) << log;
}

TEST_F(MetersTask, AStoppedCameraGoesNullAndTheLiveViewTakesOver)
{
    standin.configure(R"({"sources": [{"name": "A", "audio": {}}, {"name": "B", "audio": {}}]})");
    set_desk({{"", "A", true}, {"", "B", true}});
    start();
    levels_until([](const nlohmann::json& j) { return !j[0].is_null() && !j[1].is_null(); });
    // B's audio stops: its element turns null, A's stays.
    standin.configure(R"({"sources": [{"name": "A", "audio": {}}, {"name": "B"}]})");
    levels_until([](const nlohmann::json& j) { return !j[0].is_null() && j[1].is_null(); });

    // The NDI view goes live: the meter receivers let go and no event comes until the page
    // has not called ndi_alive for 12 s (1.2 s here); then the meters listen again.
    struct Sink : PageFrameSink {
        bool send(std::span<const std::uint8_t>) override { return true; }
    };
    state->picture_link->attach(std::make_shared<Sink>());
    state->picture_link->mark_alive();
    const auto handed = wait_for_log("meters: the NDI layout has them");
    wait_for_log("meter 0: nothing to listen to", handed);
    wait_for_log("meter 1: nothing to listen to", handed);
    const auto expired = wait_for_log("meters: listening for audio only", handed);
    levels_until([&](const nlohmann::json& j) { return events.named_between("ndi-levels", expired, SIZE_MAX) && !j[0].is_null(); });
    EXPECT_EQ(events.named_between("ndi-levels", handed, expired), 0u) << log_text();

    // Live again, then the view stops: the meters listen again at once.
    state->picture_link->mark_alive();
    const auto handed_again = wait_for_log("meters: the NDI layout has them", expired);
    state->picture_link->detach();
    const auto stopped = wait_for_log("meters: listening for audio only", handed_again);
    levels_until([&](const nlohmann::json& j) { return events.named_between("ndi-levels", stopped, SIZE_MAX) && !j[0].is_null(); });
    EXPECT_EQ(events.named_between("ndi-levels", handed_again, stopped), 0u) << log_text();
    const auto log = log_text();
    EXPECT_EQ(log.find("meters: 2 camera(s) to listen to", log.find("camera(s) to listen to") + 1), std::string::npos)
        << "the count is logged only when it changes:\n" << log;
}

// A meter thread that fails leaves its camera without levels at once; the camera's next
// source starts it again.
TEST_F(MetersTask, AMeterThatFailsGoesNullAndStartsWithTheNextSource)
{
    standin.configure(R"({"sources": [{"name": "A", "audio": {}}, {"name": "B", "audio": {}}, {"name": "C", "audio": {}}]})");
    set_desk({{"", "A", true}, {"", "B", true}});
    // The first meter 0 runs on a stop token of the test's own; pulled, its body returns
    // and the thread ends with an error.
    auto inner = std::make_shared<std::stop_source>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    const auto wrapped = std::make_shared<const std::string>("ndi-meter-0");
    start([inner, first, wrapped](std::string name, std::function<void(std::stop_token)> body) -> Result<WorkerThread> {
        if (name != *wrapped || !first->exchange(false)) return start_worker_thread(std::move(name), std::move(body));
        return start_worker_thread(name, [inner, body = std::move(body)](std::stop_token stop) {
            std::stop_callback forward(stop, [inner] { inner->request_stop(); });
            body(inner->get_token());
            if (!stop.stop_requested()) throw std::runtime_error("injected failure");
        });
    });
    levels_until([](const nlohmann::json& j) { return !j[0].is_null() && !j[1].is_null(); });

    inner->request_stop();
    // Its entry is emptied, not only left to grow too old for the event.
    for (int i = 0; i < 1000 && table->entries()[0]; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(table->entries()[0]);
    levels_until([](const nlohmann::json& j) { return j[0].is_null() && !j[1].is_null(); });

    set_desk({{"", "C", true}, {"", "B", true}});
    wait_for_log("meter 0: stopped; started again");
    wait_for_log("meter 0: listening to C");
    levels_until([](const nlohmann::json& j) { return !j[0].is_null() && !j[1].is_null(); });
}

TEST_F(MetersTask, NoRuntimeEndsTheTaskAtOnce)
{
    state = std::make_shared<NdiState>(events, std::make_shared<NdiLog>(), std::vector<std::string>{"/nonexistent/libndi.so"});
    start();
    for (int i = 0; i < 200 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(standin.counter("receivers"), 0u);
}

// A receiver that answers only errors is not asked again at once: it waits 100 ms, as
// the monitor's receivers do.
TEST(NdiMeterReceiver, ErrorFramesDoNotSpinTheReceiver)
{
    Clock::global().set_speed(1);
    Standin standin;
    standin.configure(R"({"sources": [{"name": "E", "audio": {}, "errorEvery": 1}]})");
    TempDir dir;
    RecordingEventSink events;
    NdiState state(events, std::make_shared<NdiLog>(), std::vector<std::string>{kStandinPath});
    auto runtime = load_ndi_runtime(state);
    ASSERT_TRUE(runtime) << runtime.error();
    auto source = std::make_shared<ReceiverSource>();
    set_receiver_source(*source, NdiSource{"E", ""});
    auto table = std::make_shared<LevelTable>();
    auto meter = start_worker_thread("ndi-meter-0", [rt = *runtime, source, table](std::stop_token stop) {
        run_meter_receiver(rt, source, table, 0, stop);
    });
    ASSERT_TRUE(meter.ok());
    for (int i = 0; i < 500 && standin.counter("errors") == 0; ++i) std::this_thread::sleep_for(2ms);
    const auto before = standin.counter("errors");
    std::this_thread::sleep_for(500ms);
    const auto answered = standin.counter("errors") - before;
    meter->request_stop();
    meter->join();
    EXPECT_GE(answered, 2u);
    EXPECT_LE(answered, 8u) << "error frames in 500 ms";
}

}  // namespace
}  // namespace kelmar
