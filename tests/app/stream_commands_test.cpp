// stream_set: the refusals, one camera's change, and the recording settings carried to
// the other cameras, against simulated OBSBOT cameras on 127.0.64.10..49 with the
// application clock running fast.
#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "fake_app.hpp"
#include "obsbot_camera/obsbot_camera.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using sim::ObsbotAnswer;
using test_support::call_command;
using test_support::error_text;

// Sends stream_set through the router and checks the answer's text, the requests each simulated
// camera received, the stream events and the log. The fixture writes cameras into the desk and
// sets the card-recording flag in the channel state, so a test chooses which slots may change. A
// change runs on the named camera first and, for recording settings, then on the other HTTP
// cameras at the same time. One busy flag per slot, shared with the settings monitor, keeps two
// changes off the same camera.
struct StreamApp : ::testing::Test {
    test_support::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    std::vector<std::string> lines;

    void SetUp() override
    {
        clear_stream_range_cache();
        app_clock().set_speed(10);
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
        state->readings.log = [this](const std::string& l) { lines.push_back(l); };
    }
    // The application clock is shared by the whole process, so its speed has to go back to normal
    // or later tests would run fast as well.
    void TearDown() override { app_clock().set_speed(1); }

    // A camera left without a name appears in messages by its number, counted from 1: slot 3
    // becomes Camera 4.
    void set_camera(std::size_t i, const std::string& host, std::string name = "",
                    ProtocolKind kind = ProtocolKind::obsbotTail2)
    {
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        auto& c = (*desk)->channels[i];
        c.protocol_kind = kind;
        c.is_enabled = true;
        c.host = host;
        c.name = std::move(name);
    }
    void set_card_recording(std::size_t i, bool on)
    {
        // Only the application's own view is changed; the simulated camera is told nothing. The
        // refusals therefore rest on this flag and not on an answer from the camera.
        state->channels[i]->with_state([&](ChannelState& s) { s.is_recording = on; });
    }
    test_support::Answer stream_set(std::size_t index, const std::string& change)
    {
        // The change is spliced in as raw JSON, so it must be valid by itself. This also lets a
        // test send a change with a field missing.
        return call_command(app, "stream_set", R"({"index":)" + std::to_string(index) + R"(,"change":)" + change + "}");
    }
    std::size_t stream_events(std::size_t index)
    {
        std::size_t n = 0;
        for (const auto& e : app.events.named("stream-state"))
            if (nlohmann::json::parse(e.payload)["index"] == index) ++n;
        return n;
    }
};

std::vector<std::string> puts_of(const sim::ObsbotCamera& cam)
{
    std::vector<std::string> out;
    // Reads are left out, so an expected list holds just the writes, in the order in which the
    // camera received them.
    for (const auto& r : cam.requests())
        if (r.method == "PUT") out.push_back(r.path + " " + r.body);
    return out;
}

TEST_F(StreamApp, RefusalsAndAChangeOfOneCamera)
{
    sim::ObsbotCamera cam({.address = "127.0.64.10"});
    set_camera(2, cam.host());
    EXPECT_EQ(call_command(app, "stream_all").text, "[null,null,null,null,null,null,null,null]");

    // An index of 8 or more is a slot without a camera, refused after the lock.
    state->locked = true;
    EXPECT_EQ(error_text(stream_set(2, R"({"type":"output","value":"srt"})")), "The Kelmar panel is locked");
    EXPECT_EQ(error_text(stream_set(8, R"({"type":"output","value":"srt"})")), "The Kelmar panel is locked");
    state->locked = false;
    // The second index, 2 to the power of 40, does not fit in 32 bits and gets the same refusal as
    // 8.
    for (std::size_t index : {std::size_t{8}, std::size_t{1} << 40})
        EXPECT_EQ(error_text(stream_set(index, R"({"type":"recordBest"})")), "This camera has no output settings to control.");
    // The missing value is caught while the arguments are read, so the text names the argument and
    // the command instead of the camera.
    EXPECT_EQ(error_text(stream_set(2, R"({"type":"height"})")),
              "invalid args `change` for command `stream_set`: missing field `value`");
    EXPECT_EQ(error_text(stream_set(1, R"({"type":"output","value":"srt"})")),
              "This camera has no output settings to control.");

    // Recording to its card: the recording format stays, except for a carried height.
    set_card_recording(2, true);
    for (const char* change : {R"({"type":"recordQuality","height":1080})", R"({"type":"recordBest"})",
                               R"({"type":"recordMatchAll"})", R"({"type":"recordCodec","value":"h264"})"})
        EXPECT_EQ(error_text(stream_set(2, change)), "the camera is recording to its card — stop it first.") << change;
    {
        std::lock_guard lk(state->readings.stream_change_busy_lock);
        state->readings.stream_change_busy[2] = true;
    }
    EXPECT_EQ(error_text(stream_set(2, R"({"type":"output","value":"srt"})")),
              "This camera's output is already being changed.");
    // No refusal up to here sent the camera anything, not even a read.
    EXPECT_TRUE(cam.requests().empty());
    // The flag was set by hand, so no running change will clear it. Left set, it would have the
    // next change refused as already running.
    state->readings.end_stream_change(2);
    EXPECT_TRUE(stream_set(2, R"({"type":"recordMatch","height":2160})").ok);
    set_card_recording(2, false);

    // Drops the requests of the height change above, so that the list of writes below holds the
    // output change alone.
    cam.clear_requests();
    auto set = stream_set(2, R"({"type":"output","value":"srt"})");
    ASSERT_TRUE(set.ok) << set.text;
    // Heights and rates are taken from the resolution texts: 1920X1080P60 gives 1080 and 60, and
    // 3840X2160P25 gives 2160 and 25.
    const std::string reading =
        R"({"output":"srt","height":1080,"fps":60,"resolution":"1920X1080P60","recordHeight":2160,"recordFps":25,)"
        R"("recordResolution":"3840X2160P25","recordBitrate":120.0,"recordMaxBitrate":120.0,"recordEncoder":"h265"})";
    EXPECT_EQ(set.text, reading);
    EXPECT_EQ(puts_of(cam), (std::vector<std::string>{R"(/camera/sdk/ndi-rtsp-srt/control {"control":"srt"})"}));
    EXPECT_EQ(app.events.named("stream-state").back().payload, R"({"index":2,"stream":)" + reading + "}");
    EXPECT_EQ(lines.back(), "page: stream: camera 3 output srt, 1920X1080P60");
    EXPECT_EQ(nlohmann::json::parse(call_command(app, "stream_all").text)[2], nlohmann::json::parse(reading));

    // A refused change leaves the flag clear and the reading as it was.
    const auto events = app.events.named("stream-state").size();
    EXPECT_EQ(error_text(stream_set(2, R"({"type":"height","value":1440})")),
              "The camera has no 1440p output; it sends 720, 1080 or 2160.");
    // A flag left set after a failure would block this camera's later changes and keep the monitor
    // off its output.
    EXPECT_FALSE(state->readings.stream_change_running(2));
    EXPECT_EQ(app.events.named("stream-state").size(), events);
}

TEST_F(StreamApp, ASecondChangeOfTheSameCameraIsRefusedWhileTheFirstRuns)
{
    sim::ObsbotCamera cam({.address = "127.0.64.11"});
    sim::ObsbotCamera other({.address = "127.0.64.12"});
    set_camera(0, cam.host());
    set_camera(5, other.host());
    // The camera does not answer the write: the first change holds until its time-out.
    cam.set_answer("PUT", "/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::of(ObsbotAnswer::Kind::silence));
    auto first = std::async(std::launch::async, [&] { return stream_set(0, R"({"type":"output","value":"off"})"); });
    // The second call must come while the first is under way. Waiting for the camera to receive
    // requests makes sure of that, where a fixed sleep would not.
    ASSERT_TRUE(cam.wait_for_requests(3, 3s));
    EXPECT_TRUE(state->readings.stream_change_running(0));
    EXPECT_EQ(error_text(stream_set(0, R"({"type":"output","value":"srt"})")),
              "This camera's output is already being changed.");
    // The busy flag belongs to one slot, so slot 5 can change while slot 0 still waits for its
    // camera.
    EXPECT_TRUE(stream_set(5, R"({"type":"output","value":"srt"})").ok);
    // get() returns only when the first change has given up, so the flag is checked after its end
    // and not during it.
    EXPECT_FALSE(first.get().ok);
    EXPECT_FALSE(state->readings.stream_change_running(0));
}

TEST_F(StreamApp, RecordingSettingsAreCarriedToEveryOtherHttpCamera)
{
    sim::ObsbotCamera cam0({.address = "127.0.64.20"}), cam1({.address = "127.0.64.21"}),
        cam4({.address = "127.0.64.24"}), air({.address = "127.0.64.26"});
    set_camera(0, cam0.host(), "Left");
    set_camera(1, cam1.host(), "Centre");
    set_camera(4, cam4.host());
    set_camera(6, air.host(), "Air", ProtocolKind::obsbotTailAir);
    // Cameras 0 and 4 record in 1080 while camera 1 stays at 3840X2160P25, so carrying its height
    // of 2160 means a real change on the other two.
    for (auto* c : {&cam0, &cam4}) c->set_stream_setting("record/resolution", R"({"resolution":"1920X1080P25"})");
    // The highest bitrate depends on the size: 120 for 2160 and 50 for 1080. A write of 120 to
    // cameras 0 and 4 therefore shows that the limit of the new size was used.
    const auto range = R"({"media":{"3840x2160":[{"fps_value":25,"bitrate_max":120}],"1920x1080":[{"fps_value":25,"bitrate_max":50}]}})";
    for (auto* c : {&cam0, &cam1, &cam4}) c->set_stream_setting("range", range);

    // An output change concerns the one camera.
    ASSERT_TRUE(stream_set(1, R"({"type":"output","value":"rtsp"})").ok);
    EXPECT_TRUE(cam0.requests().empty());
    EXPECT_TRUE(cam4.requests().empty());
    cam1.clear_requests();

    // Match all: the named camera takes its best bitrate, the others its recording height.
    auto set = stream_set(1, R"({"type":"recordMatchAll"})");
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(nlohmann::json::parse(set.text)["recordResolution"], "3840X2160P25");
    // Camera 1 is already at the height being carried, so it needs no resolution write and its
    // output is not interrupted.
    EXPECT_EQ(puts_of(cam1), (std::vector<std::string>{R"(/camera/sdk/record/bitrate {"bitrate":120.0})"}));
    for (auto* c : {&cam0, &cam4}) {
        // The output is switched off before the recording resolution is written and then returned
        // to its earlier value, ndi. The bitrate comes last, once the new size is set.
        EXPECT_EQ(puts_of(*c), (std::vector<std::string>{
                                   R"(/camera/sdk/ndi-rtsp-srt/control {"control":"off"})",
                                   R"(/camera/sdk/record/resolution {"resolution":"3840X2160P25"})",
                                   R"(/camera/sdk/ndi-rtsp-srt/control {"control":"ndi"})",
                                   R"(/camera/sdk/record/bitrate {"bitrate":120.0})"}));
        // The named camera was done before any other was asked.
        EXPECT_GT(c->requests().front().received, cam1.requests().back().received);
    }
    // The two others ran side by side: each started before the other ended.
    EXPECT_LT(cam0.requests().front().received, cam4.requests().back().received);
    EXPECT_LT(cam4.requests().front().received, cam0.requests().back().received);
    // A simulated camera does listen at this address, so the empty list shows that a slot of the
    // obsbotTailAir kind is passed over and not merely out of reach.
    EXPECT_TRUE(air.requests().empty());
    // Each camera's new reading was announced (the named one's twice: output, then bitrate).
    EXPECT_EQ(stream_events(0), 1u);
    EXPECT_EQ(stream_events(1), 2u);
    EXPECT_EQ(stream_events(4), 1u);

    // A codec is carried as it is.
    for (auto* c : {&cam0, &cam1, &cam4}) c->clear_requests();
    // This time slot 4 is the named camera, so the codec also travels to lower slots, and each
    // camera gets one write without its output being switched off.
    ASSERT_TRUE(stream_set(4, R"({"type":"recordCodec","value":"h264"})").ok);
    for (auto* c : {&cam0, &cam1, &cam4})
        EXPECT_EQ(puts_of(*c), (std::vector<std::string>{R"(/camera/sdk/record/encoder {"encoder":"h264"})"}));
}

TEST_F(StreamApp, CamerasThatFailOrRecordToTheirCardAreNamed)
{
    sim::ObsbotCamera cam0({.address = "127.0.64.30"}), cam1({.address = "127.0.64.31"}),
        cam3({.address = "127.0.64.33"}), cam5({.address = "127.0.64.35"});
    set_camera(0, cam0.host(), "Left");
    set_camera(1, cam1.host(), "Centre");
    set_camera(3, cam3.host());
    set_camera(5, cam5.host(), "Right");
    set_card_recording(0, true);
    // An empty body leaves nothing to quote, so the message ends in "no reason given". The 503
    // below has a detail field, and its text is quoted.
    cam3.set_answer("PUT", "/camera/sdk/record/bitrate", ObsbotAnswer::json(500, ""));

    // The named camera fails: its own text, and no other camera is asked.
    cam1.set_answer("PUT", "/camera/sdk/record/bitrate", ObsbotAnswer::json(503, R"({"detail":"card busy"})"));
    EXPECT_EQ(error_text(stream_set(1, R"({"type":"recordBest"})")),
              "The camera refused it (HTTP 503 Service Unavailable: card busy).");
    EXPECT_TRUE(cam3.requests().empty());
    EXPECT_TRUE(cam5.requests().empty());
    // From here the named camera accepts the write, so the failures in the next message come from
    // the other cameras alone.
    cam1.clear_answers();

    // The command answers with an error even though camera 1 has changed, and the text says so.
    // Failures are listed in slot order and joined with "; ", each with its own full text, which
    // explains the ".;" after the first.
    EXPECT_EQ(error_text(stream_set(1, R"({"type":"recordQuality","height":2160})")),
              "Changed here, but not on every camera — Left: the camera is recording to its card — stop it first.; "
              "Camera 4: The camera refused it (HTTP 500 Internal Server Error: no reason given).");
    // The recording camera was not touched; the one that could change did.
    EXPECT_TRUE(cam0.requests().empty());
    EXPECT_EQ(puts_of(cam5).back(), R"(/camera/sdk/record/bitrate {"bitrate":120.0})");
    EXPECT_EQ(stream_events(5), 1u);
    // A camera whose change failed announces no new reading, while camera 5 in the same round
    // does.
    EXPECT_EQ(stream_events(3), 0u);

    // Only the recording camera left out: it alone is named.
    cam3.clear_answers();
    EXPECT_EQ(error_text(stream_set(5, R"({"type":"recordCodec","value":"h264"})")),
              "Changed here, but not on every camera — Left: the camera is recording to its card — stop it first.");
    EXPECT_TRUE(cam0.requests().empty());
}

TEST_F(StreamApp, ASilentCameraHoldsUpOnlyItself)
{
    sim::ObsbotCamera cam1({.address = "127.0.64.41"}), cam2({.address = "127.0.64.42"}),
        cam3({.address = "127.0.64.43"});
    set_camera(1, cam1.host(), "Centre");
    set_camera(2, cam2.host());
    set_camera(3, cam3.host(), "Right");
    cam2.set_answer("GET", "/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::of(ObsbotAnswer::Kind::silence));

    // Real time is measured here, not the application clock, which runs ten times as fast in this
    // fixture.
    const auto start = std::chrono::steady_clock::now();
    auto set = stream_set(1, R"({"type":"recordCodec","value":"h264"})");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(set.ok);
    const std::string prefix = "Changed here, but not on every camera — Camera 3: ";
    EXPECT_EQ(error_text(set).substr(0, prefix.size()), prefix);
    // "; " would separate two failures, so its absence means that Camera 3 is the only one named.
    EXPECT_EQ(error_text(set).find("; "), std::string::npos);
    // The silent camera's 4 s time-out bounds the whole; the other one was done long before.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 8s);
    // Had the cameras been asked one after the other, the camera in slot 3 would have waited
    // behind the silent one in slot 2 for at least 4 s.
    EXPECT_LT(cam3.requests().back().received - start, 2s);
    EXPECT_EQ(puts_of(cam3), (std::vector<std::string>{R"(/camera/sdk/record/encoder {"encoder":"h264"})"}));
}

}  // namespace
}  // namespace kelmar
