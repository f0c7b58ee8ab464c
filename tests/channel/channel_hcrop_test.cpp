// The HC ROP connection of the run loop against the simulated HC ROP camcorder on
// loopback (127.0.0.220 .. 127.0.0.225), with app_clock() sped up.
#include "channel/hcrop_connection.hpp"
#include "hcrop_channel_fixture.hpp"
#include "transport/hcrop_internal.hpp"

#include <algorithm>
#include <functional>

using namespace kelmar;
using namespace std::chrono_literals;
using kelmar::test_support::eventually;

namespace {

using K = ViscaInquiry;
using test_support::all_controls_answered;
using test_support::HcRopChannelFixture;

TEST_F(HcRopChannelFixture, PortZeroAndATrimmedUserNameLogInAndTheRoundsFollowTheAnswers)
{
    camera("127.0.0.220", kHcRopDefaultPort);
    cam->configure([](sim::HcRopCameraOptions& o) { o.values["AFcSw"] = "Off"; });
    auto ch = hcrop_channel(0, "  admin ");
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1; }));
    EXPECT_FALSE(snapshot_channel_state(*ch).focus_auto);
    // A held focus mode is left alone.
    ch->with_held_fields([](HeldFields& h) { h.pending.insert(K::FocusMode); });
    cam->configure([](sim::HcRopCameraOptions& o) { o.values["AFcSw"] = "On"; });
    const auto rounds = snapshot_channel_state(*ch).diagnostics.replies_received;
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= rounds + 2; }));
    EXPECT_EQ(cam->record().logins.front(), "admin");
    const auto asked = queries();
    const std::vector<std::string> round{"$Irs:?", "$AIrsSw:?", "$WBalSel:?", "$RGain:?",
                                         "$BGain:?", "$MPed:?", "$AFcSw:?", "$NdFil:?"};
    ASSERT_GE(asked.size(), 16u);
    EXPECT_TRUE(std::equal(round.begin(), round.end(), asked.begin()));
    EXPECT_TRUE(std::equal(round.begin(), round.end(), asked.begin() + 8));

    const auto s = snapshot_channel_state(*ch);
    EXPECT_EQ(s.status, ChannelStatus::online);
    EXPECT_EQ(s.iris, 2048);
    EXPECT_FALSE(s.exposure_auto);
    EXPECT_FALSE(s.focus_auto);
    EXPECT_EQ(s.diagnostics.feedback.at("White balance"), "P5600K");
    EXPECT_EQ(s.diagnostics.feedback.at("ND position"), "1/4");
    EXPECT_EQ(s.diagnostics.feedback.at("Model"), "SIM-HC1");
    EXPECT_TRUE(slot(ch));
}

TEST_F(HcRopChannelFixture, RoundsArePausedOnePointEightSecondsApart)
{
    camera("127.0.0.221");
    auto ch = hcrop_channel(cam->control_port());
    start(ch);
    ASSERT_TRUE(eventually([&] { return publish_times(ChannelStatus::online).size() >= 5; }));
    const auto t = publish_times(ChannelStatus::online);
    for (std::size_t i = 2; i < 5; ++i) EXPECT_GE(seconds(t[i] - t[i - 1]), 1.75) << i;
}

TEST_F(HcRopChannelFixture, OneAnsweredControlCountsAsAnAnsweredRound)
{
    camera("127.0.0.222");
    cam->configure([](sim::HcRopCameraOptions& o) { o.values = {{"AIrsSw", "On"}}; });
    auto ch = hcrop_channel(cam->control_port());
    ch->with_state([](ChannelState& s) {
        s.exposure_auto = false;
        s.iris = 77;
    });
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 4; }, 20s));
    const auto s = snapshot_channel_state(*ch);
    EXPECT_EQ(s.status, ChannelStatus::online);
    EXPECT_TRUE(s.exposure_auto);
    EXPECT_EQ(s.iris, 77);
}

TEST_F(HcRopChannelFixture, ThreeSilentRoundsSayGoodbyeFailAndReconnectAfterFiveSeconds)
{
    camera("127.0.0.223");
    auto ch = hcrop_channel(cam->control_port());
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1; }));
    // Every control now gets "this camera has no such control".
    cam->configure([](sim::HcRopCameraOptions& o) { o.values.clear(); });
    // The goodbye comes before the failure is published and 5 s before the channel tries
    // again: the camera answers again from the goodbye on, so the next session is a good
    // one even when this thread wakes late.
    EXPECT_TRUE(cam->wait_until(
        [](const sim::HcRopCameraRecord& r) {
            return std::find(r.controls.begin(), r.controls.end(), "$Connect:=Off") != r.controls.end();
        },
        20s));
    cam->configure([](sim::HcRopCameraOptions& o) { o.values = all_controls_answered(); });
    ASSERT_TRUE(eventually([&] { return published(ChannelStatus::failed, "No reply") > 0; }, 20s));
    ASSERT_TRUE(eventually([&] { return seconds_between(ChannelStatus::failed, "No reply", ChannelStatus::online) > 0; }, 20s));
    const double waited = seconds_between(ChannelStatus::failed, "No reply", ChannelStatus::online);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 12);
    EXPECT_EQ(cam->record().logins.size(), 2u);
}

TEST_F(HcRopChannelFixture, ALoginTheCameraRefusesFailsWithTheSessionsText)
{
    camera("127.0.0.224");
    auto ch = hcrop_channel(cam->control_port());
    ch->config.with([](ChannelConfig& c) { c.password = "wrong"; });
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).status == ChannelStatus::failed; }, 20s));
    const auto s = snapshot_channel_state(*ch);
    EXPECT_FALSE(s.status_detail.empty());
    EXPECT_EQ(s.last_error, s.status_detail);
    EXPECT_EQ(published(ChannelStatus::online), 0u);
    EXPECT_FALSE(slot(ch));
}

// A stop does not wait for a farewell the camera cannot take: it returns within its
// limit, and the session is still closed behind it.
TEST_F(HcRopChannelFixture, StoppingDoesNotWaitLongForTheFarewell)
{
    camera("127.0.0.225");
    auto ch = hcrop_channel(cam->control_port());
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1; }));
    auto session = slot(ch);
    ASSERT_TRUE(session);
    // Something else holds the connection (a write the camera does not take).
    std::atomic<bool> holding{false};
    TaskHandle holder = spawn_task(rt.executor(), [](HcRopSessionPtr s, std::atomic<bool>& flag) -> Async<void> {
        auto g = co_await s->internals().link_lock.lock();
        flag = true;
        asio::steady_timer t(co_await asio::this_coro::executor, 30s);
        co_await t.async_wait(asio::use_awaitable);
    }(session, holding));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    const auto before = std::chrono::steady_clock::now();
    stop(ch);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 5s);
    EXPECT_EQ(snapshot_channel_state(*ch).status, ChannelStatus::offline);
    EXPECT_FALSE(slot(ch));
    // Once the connection is free the goodbye goes out after all.
    holder.abort();
    EXPECT_TRUE(cam->wait_until([](const sim::HcRopCameraRecord& r) {
        return std::find(r.controls.begin(), r.controls.end(), "$Connect:=Off") != r.controls.end();
    }));
}

// ---- Folding a round into the state ----------------------------------------------------

TEST(HcRopRound, FocusLabels)
{
    const std::pair<double, const char*> rows[] = {
        {0.35, "35cm"}, {2.5, "2.5 m"}, {1.0, "1.0 m"}, {1600.0, "∞"}, {5000.0, "∞"}};
    for (const auto& [d, label] : rows) EXPECT_EQ(hcrop_focus_label(d), label) << d;
}

TEST(HcRopRound, TelemetryValuesOnlyOnceARecordWasDecoded)
{
    HcRopReadings r;
    r.focal_length_mm = 100;
    r.color_temperature_k = 4300;
    r.shutter = "1/60";
    r.gain = "ISO800";
    r.red_gain = 5;
    ChannelState s;
    apply_hcrop_round(s, {{"Irs", "x12"}}, r, {});
    EXPECT_EQ(s.red_gain, 5);
    EXPECT_EQ(s.rb_red, 5);
    EXPECT_DOUBLE_EQ(s.zoom_ratio, 1.0);
    EXPECT_EQ(s.color_temperature, ChannelState{}.color_temperature);
    EXPECT_EQ(s.iris, ChannelState{}.iris);  // not a decimal integer
    EXPECT_EQ(s.diagnostics.feedback.at("Telemetry"), "0 packets, 0 decoded");

    r.decoded_packets = 3;
    r.received_packets = 7;
    apply_hcrop_round(s, {}, r, {});
    EXPECT_DOUBLE_EQ(s.zoom_ratio, 4.0);
    EXPECT_EQ(s.color_temperature, 4300);
    EXPECT_EQ(s.shutter_label, "1/60");
    EXPECT_EQ(s.shutter_code, 30);
    EXPECT_EQ(s.iso, 800);
    EXPECT_EQ(s.gain_label, "");
    EXPECT_EQ(s.diagnostics.feedback.at("Zoom"), "100.0 mm");
    EXPECT_EQ(s.diagnostics.feedback.at("Telemetry"), "7 packets, 3 decoded");

    r.gain = "ISO 800";
    r.focal_length_mm = 10;
    s.iso = 100;
    apply_hcrop_round(s, {}, r, {});
    EXPECT_EQ(s.gain_label, "ISO 800");
    EXPECT_EQ(s.iso, 100);
    EXPECT_DOUBLE_EQ(s.zoom_ratio, 1.0);
}

TEST(HcRopRound, TelemetryErrorAndRecovery)
{
    HcRopReadings r;
    r.telemetry_error = "heartbeat failed: gone";
    ChannelState s;
    s.status = ChannelStatus::online;
    apply_hcrop_round(s, {}, r, {});
    EXPECT_EQ(s.status_detail, "No telemetry");
    EXPECT_EQ(s.status, ChannelStatus::online);
    EXPECT_EQ(s.diagnostics.feedback.at("Telemetry"), "heartbeat failed: gone");
    r.telemetry_error.reset();
    apply_hcrop_round(s, {}, r, {});
    EXPECT_EQ(s.status_detail, "");
    // Only its own text is cleared.
    s.status_detail = "Something else";
    apply_hcrop_round(s, {}, r, {});
    EXPECT_EQ(s.status_detail, "Something else");
}

TEST(HcRopRound, HeldFieldsKeepTheCommandedValue)
{
    HcRopReadings r;
    r.red_gain = 9;
    r.blue_gain = -9;
    r.master_pedestal = 20;
    ChannelState s;
    s.red_gain = s.rb_red = 2;
    apply_hcrop_round(s, {{"AFcSw", "Off"}}, r, {.red = true, .focus_mode = true});
    EXPECT_EQ(s.red_gain, 2);
    EXPECT_EQ(s.rb_red, 2);
    EXPECT_EQ(s.blue_gain, -9);
    EXPECT_EQ(s.brightness, 20);
    EXPECT_TRUE(s.focus_auto);
}

}  // namespace
