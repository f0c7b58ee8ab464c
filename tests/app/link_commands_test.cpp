// The link table, link_test, link_all and the link monitor's pass, against simulated
// OBSBOT cameras on 127.0.62.20..39.
#include "app/app_state.hpp"
#include "camera_http/monitor/camera_link_monitor.hpp"
#include "core/clock.hpp"
#include "fake_app.hpp"
#include "obsbot_camera/obsbot_camera.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::call_command;
using test_support::error_text;
using sim::ObsbotAnswer;

struct LinkApp : ::testing::Test {
    test_support::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    std::vector<std::string> lines;
    std::mutex lines_lock;

    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
        state->readings.log = [this](const std::string& l) {
            std::lock_guard lk(lines_lock);
            lines.push_back(l);
        };
    }
    void set_channel(std::size_t i, ProtocolKind kind, bool enabled, std::string host)
    {
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        (*desk)->channels[i].protocol_kind = kind;
        (*desk)->channels[i].is_enabled = enabled;
        (*desk)->channels[i].host = std::move(host);
    }
    std::vector<std::string> log_lines()
    {
        std::lock_guard lk(lines_lock);
        return lines;
    }
};

TEST(LinkLogLine, Texts)
{
    EXPECT_EQ(link_log_message(2, LinkReading{"wifi", 96, false}), "link: camera 3 on wifi at 96 Mbit/s — 100 Mb");
    EXPECT_EQ(link_log_message(0, LinkReading{"", 800, true}), "link: camera 1 on ? at 800 Mbit/s — gigabit");
    EXPECT_EQ(link_log_message(7, std::nullopt), "link: camera 8 has no link reading");
}

TEST_F(LinkApp, ReportStoresLogsAndAnnouncesOnlyChanges)
{
    auto report = [&](std::size_t i, std::optional<LinkReading> r) {
        block_on(app.runtime().executor(), report_link_reading(*state, i, std::move(r)));
    };
    report(2, LinkReading{"wifi", 96, false});
    report(2, LinkReading{"wifi", 96, false});
    report(2, std::nullopt);
    report(2, std::nullopt);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"page: link: camera 3 on wifi at 96 Mbit/s — 100 Mb",
                                                      "page: link: camera 3 has no link reading"}));
    const auto events = app.events.named("link-state");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"index":2,"link":{"medium":"wifi","mbitS":96,"gigabit":false}})");
    EXPECT_EQ(events[1].payload, R"({"index":2,"link":null})");
}

TEST_F(LinkApp, LinkTestMeasuresAndLinkAllAnswersEightSlots)
{
    sim::ObsbotCamera cam({.address = "127.0.62.20"});
    cam.set_device_addresses("0.0.0.0", "127.0.62.20");
    cam.set_script({.bytes = 256 * 1024, .piece_bytes = 32 * 1024, .pause = 2ms});

    auto all = call_command(app, "link_all");
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.text, "[null,null,null,null,null,null,null,null]");

    set_channel(1, ProtocolKind::obsbotTail2, false, "127.0.62.20");
    auto refused = call_command(app, "link_test", R"({"index":1})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(error_text(refused), "This camera has no link to measure.");
    EXPECT_EQ(error_text(call_command(app, "link_test", R"({"index":9})")), "This camera has no link to measure.");

    set_channel(1, ProtocolKind::obsbotTail2, true, "127.0.62.20");
    auto measured = call_command(app, "link_test", R"({"index":1})");
    ASSERT_TRUE(measured.ok) << measured.text;
    const auto reading = nlohmann::json::parse(measured.text);
    EXPECT_EQ(reading["medium"], "wifi");
    EXPECT_GT(reading["mbitS"].get<int>(), 0);
    all = call_command(app, "link_all");
    EXPECT_EQ(nlohmann::json::parse(all.text)[1], reading);
    EXPECT_EQ(app.events.named("link-state").size(), 1u);

    // A failure rejects and leaves the slot as it was.
    cam.set_answer("GET", "/", ObsbotAnswer::json(200, "<html></html>"));
    auto failed = call_command(app, "link_test", R"({"index":1})");
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(error_text(failed), "The camera's web page has no file to measure with.");
    EXPECT_EQ(nlohmann::json::parse(call_command(app, "link_all").text)[1], reading);
}

TEST_F(LinkApp, ThePassMeasuresDueCamerasAndSkipsRecordingOnes)
{
    sim::ObsbotCamera a({.address = "127.0.62.21"});
    sim::ObsbotCamera b({.address = "127.0.62.22"});
    for (auto* c : {&a, &b}) c->set_script({.bytes = 256 * 1024, .piece_bytes = 32 * 1024, .pause = 1ms});
    set_channel(0, ProtocolKind::obsbotTail2, true, "127.0.62.21");
    set_channel(3, ProtocolKind::obsbotTail2, true, "127.0.62.22");
    state->channels[3]->with_state([&](ChannelState& s) { s.is_recording = true; });

    LinkTimes times{};
    block_on(app.runtime().executor(), run_link_pass(*state, times));
    EXPECT_TRUE(times[0]);
    EXPECT_FALSE(times[3]);
    EXPECT_EQ(a.request_count("/assets/index-3f9a.js"), 3u);
    EXPECT_EQ(b.requests().size(), 0u);
    EXPECT_TRUE(state->readings.link.slots[0]);

    // Measured a moment ago: not due. Once the camera stops recording it is measured.
    state->channels[3]->with_state([&](ChannelState& s) { s.is_recording = false; });
    a.clear_requests();
    block_on(app.runtime().executor(), run_link_pass(*state, times));
    EXPECT_EQ(a.requests().size(), 0u);
    EXPECT_EQ(b.request_count("/assets/index-3f9a.js"), 3u);

    // A failed measurement clears the reading and is due again 30 s later.
    a.set_answer("GET", "/", ObsbotAnswer::of(ObsbotAnswer::Kind::close));
    times[0] = app_clock().now() - 121s;
    block_on(app.runtime().executor(), run_link_pass(*state, times));
    EXPECT_FALSE(state->readings.link.slots[0]);
    ASSERT_TRUE(times[0]);
    EXPECT_NEAR(std::chrono::duration<double>(app_clock().now() - *times[0]).count(), 90.0, 2.0);

    // A slot that stops being an HTTP camera loses its reading and its time.
    set_channel(3, ProtocolKind::genericVisca, true, "127.0.62.22");
    block_on(app.runtime().executor(), run_link_pass(*state, times));
    EXPECT_FALSE(state->readings.link.slots[3]);
    EXPECT_FALSE(times[3]);
}

TEST_F(LinkApp, ThePassSkipsACameraArmedForARunningNdiRecording)
{
    sim::ObsbotCamera cam({.address = "127.0.62.23"});
    cam.set_script({.bytes = 256 * 1024, .piece_bytes = 32 * 1024, .pause = 1ms});
    set_channel(5, ProtocolKind::obsbotTail2, true, "127.0.62.23");
    ASSERT_TRUE(set_recording_armed(*state->recorder, 5, true));
    {
        auto rec = std::make_unique<ActiveRecording>();
        rec->add_camera(std::make_shared<CameraRecorder>(5));
        state->recorder->with_session([&](std::unique_ptr<ActiveRecording>& slot) { slot = std::move(rec); });
    }
    LinkTimes times{};
    block_on(app.runtime().executor(), run_link_pass(*state, times));
    EXPECT_FALSE(times[5]);
    EXPECT_EQ(cam.requests().size(), 0u);

    {
        state->recorder->with_session([](std::unique_ptr<ActiveRecording>& slot) { slot.reset(); });
    }
    block_on(app.runtime().executor(), run_link_pass(*state, times));
    EXPECT_TRUE(times[5]);
}

}  // namespace
}  // namespace kelmar
