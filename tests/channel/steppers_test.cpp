// The shutter and gain steppers against the simulated camera's shutter and gain model
// (accepting, ignoring, stepping or stalling), and the three faults they used to have:
// a target moved while a run ended, steppers outliving a channel stop, and the direct
// shutter command written off after one lost reply.
#include "channel/action_paths.hpp"
#include "channel/command_path.hpp"
#include "channel/steppers.hpp"
#include "command_path_support.hpp"

using namespace kelmar;
using namespace kelmar::test_support;
using namespace std::chrono_literals;

namespace {

using K = ViscaInquiry;

const ViscaBytes kShutterStepPrefix{0x81, 0x01, 0x04, 0x0A};
const ViscaBytes kShutterDirectPrefix{0x81, 0x01, 0x04, 0x4A};
const ViscaBytes kGainStepPrefix{0x81, 0x01, 0x04, 0x0C};

struct Steppers : ViscaChannelFixture {
    void camera_shutter(std::uint8_t code, bool direct, std::uint8_t max = 0x22)
    {
        camera->update_settings([&](sim::ViscaCameraSettings& s) {
            s.shutter = code;
            s.direct_shutter = direct;
            s.shutter_max = max;
        });
    }
    void camera_gain(std::uint8_t gain, bool steps, std::uint8_t max = 64)
    {
        camera->update_settings([&](sim::ViscaCameraSettings& s) {
            s.gain = gain;
            s.gain_steps = steps;
            s.gain_max = max;
        });
        channel->with_state([&](ChannelState& s) { s.gain_raw = gain; });
    }
    std::optional<std::int32_t> gain_target() { return channel->gain_stepper.target(); }
    bool shutter_done() { return !channel->shutter_stepper.running(); }
    bool gain_done() { return !channel->gain_stepper.running(); }
};

}  // namespace

TEST_F(Steppers, ShutterTheCameraTakesDirectly)
{
    connect("127.0.0.160");
    camera_shutter(30, true);
    start_shutter_stepper(channel, 20);
    EXPECT_TRUE(pending(K::Shutter));
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    EXPECT_EQ(camera->settings().shutter, 20);
    EXPECT_EQ(received_starting(kShutterDirectPrefix).size(), 1u);
    EXPECT_TRUE(received_starting(kShutterStepPrefix).empty());
    EXPECT_EQ(state().supports_direct_shutter, true);
    EXPECT_EQ(state().shutter_code, 20);
    EXPECT_EQ(state().last_error, std::nullopt);
    channel->with_held_fields([](const HeldFields& h) {
        EXPECT_FALSE(h.pending.contains(K::Shutter));
        EXPECT_TRUE(h.held_until.contains(K::Shutter));  // 300 ms (clock) after the run
    });
}

TEST_F(Steppers, ShutterTheCameraIgnoresIsSteppedAndAStallIsReported)
{
    connect("127.0.0.161");
    camera_shutter(30, false, 32);  // ignores 04 4A and will not go past 32
    start_shutter_stepper(channel, 33);
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    const auto steps = received_starting(kShutterStepPrefix);
    ASSERT_EQ(steps.size(), 3u);
    for (const auto& s : steps) EXPECT_EQ(s, (ViscaBytes{0x81, 0x01, 0x04, 0x0A, 0x03, 0xFF}));
    EXPECT_EQ(state().supports_direct_shutter, false);
    EXPECT_EQ(state().shutter_code, 32);
    EXPECT_EQ(state().last_error, "Shutter stopped at 1/40; the camera would not go to 1/30.");

    // Later runs step at once, without the direct command.
    camera->clear_received();
    start_shutter_stepper(channel, 31);
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    EXPECT_TRUE(received_starting(kShutterDirectPrefix).empty());
    EXPECT_EQ(received_starting(kShutterStepPrefix),
              (std::vector<ViscaBytes>{{0x81, 0x01, 0x04, 0x0A, 0x02, 0xFF}}));
    EXPECT_EQ(camera->settings().shutter, 31);
}

TEST_F(Steppers, ShutterStepErrorIsNamedInTheMessage)
{
    connect("127.0.0.162");
    camera_shutter(30, false);
    channel->with_state([](ChannelState& s) { s.supports_direct_shutter = false; });
    // The shutter read, then the first step refused.
    camera->script({sim::ViscaReaction::normal(), sim::ViscaReaction::not_executable()});
    start_shutter_stepper(channel, 32);
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    EXPECT_EQ(state().last_error, "Shutter stopped at 1/60: Command not executable in this mode.");
}

TEST_F(Steppers, ANewShutterTargetDuringARunIsWalkedToWithoutASecondTask)
{
    connect("127.0.0.163");
    camera_shutter(20, false);
    camera->set_default_reaction(sim::ViscaReaction::late(20ms));
    start_shutter_stepper(channel, 30);
    ASSERT_TRUE(eventually([&] { return !received_starting(kShutterStepPrefix).empty(); }));
    start_shutter_stepper(channel, 12);
    EXPECT_TRUE(channel->shutter_stepper.running());
    EXPECT_EQ(state().shutter_code, 12);
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    EXPECT_EQ(camera->settings().shutter, 12);
    EXPECT_EQ(state().shutter_code, 12);
}

TEST_F(Steppers, ShutterLimitsAndLabels)
{
    connect("127.0.0.164", ProtocolKind::katoVision);
    // Only the target and the state move.
    channel->visca.connection.with([](CameraChannel::Visca::Connection& c) { c.link.reset(); });
    start_shutter_stepper(channel, 40);
    EXPECT_EQ(state().shutter_code, 11);
    EXPECT_FALSE(channel->shutter_stepper.running());
    EXPECT_EQ(clamp_shutter_code(ProtocolKind::genericVisca, 40), 34);
    EXPECT_EQ(clamp_shutter_code(ProtocolKind::obsbotTail2, 5), 9);
    EXPECT_EQ(clamp_shutter_code(ProtocolKind::katoVision, -1), 0);
    EXPECT_EQ(stepper_shutter_label(ProtocolKind::katoVision, 8), "1/25");
    EXPECT_EQ(stepper_shutter_label(ProtocolKind::genericVisca, 30), "1/60");
    EXPECT_EQ(stepper_shutter_label(ProtocolKind::genericVisca, 40), "—");
    EXPECT_EQ(stepper_shutter_label(ProtocolKind::katoVision, -3), "—");
}

// Only the camera's refusal latches supportsDirectShutter false; a lost reply does not.
TEST_F(Steppers, DirectShutterIsWrittenOffOnlyByARefusal)
{
    struct Case {
        const char* name;
        sim::ViscaReaction to_direct;
        bool direct;
        std::optional<bool> after;
    };
    const Case cases[] = {
        {"lost reply", sim::ViscaReaction::silence(), true, std::nullopt},
        {"error reply", sim::ViscaReaction::syntax_error(), true, false},
        {"answered, not moved", sim::ViscaReaction::normal(), false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect("127.0.0.16" + std::to_string(5 + n++), ProtocolKind::genericVisca, 150ms);
        camera_shutter(30, c.direct);
        camera->script({c.to_direct});
        start_shutter_stepper(channel, 33);
        ASSERT_TRUE(eventually([&] { return shutter_done(); }));
        EXPECT_EQ(state().supports_direct_shutter, c.after);
        EXPECT_EQ(camera->settings().shutter, 33);  // reached by steps
        block_on(rt.executor(), stop_channel(channel));
    }
    // After the lost reply, the next run tries the direct command again.
    connect("127.0.0.168");
    camera_shutter(30, true);
    camera->script({sim::ViscaReaction::silence()});
    start_shutter_stepper(channel, 32);
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    camera->clear_received();
    start_shutter_stepper(channel, 25);
    ASSERT_TRUE(eventually([&] { return shutter_done(); }));
    EXPECT_EQ(received_starting(kShutterDirectPrefix).size(), 1u);
    EXPECT_EQ(state().supports_direct_shutter, true);
}

TEST_F(Steppers, GainWalksOneStepAtATime)
{
    connect("127.0.0.170");
    camera_gain(8, true);
    run(apply_iso_action(channel, 1200));
    EXPECT_EQ(state().iso, 1200);
    ASSERT_TRUE(eventually([&] { return gain_done(); }));
    EXPECT_EQ(camera->settings().gain, 12);
    EXPECT_EQ(state().gain_raw, 12);
    EXPECT_EQ(received_starting(kGainStepPrefix),
              std::vector<ViscaBytes>(4, ViscaBytes{0x81, 0x01, 0x04, 0x0C, 0x02, 0xFF}));
    EXPECT_FALSE(gain_target().has_value());
    EXPECT_FALSE(pending(K::Gain));
}

TEST_F(Steppers, GainAtItsTargetSendsNothingButStillHoldsAndPublishes)
{
    connect("127.0.0.171");
    camera_gain(16, true);
    run(apply_iso_action(channel, 1600));
    ASSERT_TRUE(eventually([&] { return gain_done(); }));
    EXPECT_TRUE(received_starting(kGainStepPrefix).empty());
    EXPECT_GE(notes.publish_count(), 1u);
    channel->with_held_fields([](const HeldFields& h) { EXPECT_TRUE(h.held_until.contains(K::Gain)); });
}

TEST_F(Steppers, GainThatNeverMovesGivesUpAfterTwelveReadBacks)
{
    connect("127.0.0.172");
    camera_gain(8, false);
    run(apply_iso_action(channel, 1600));
    ASSERT_TRUE(eventually([&] { return gain_done(); }));
    EXPECT_EQ(received_starting(kGainStepPrefix).size(), 1u);
    EXPECT_EQ(inquiries_of(K::Gain), 12u);
    EXPECT_EQ(state().last_error, "Camera would not move gain past ISO 800.");
}

// A target set while a run is ending (here: during the read-backs of a step the camera
// will not take) used to be wiped with the run; now the stepper goes on to it.
TEST_F(Steppers, GainTargetMovedWhileTheRunEndsIsNotLost)
{
    connect("127.0.0.173");
    camera_gain(8, true, 8);  // cannot go up, can go down
    run(apply_iso_action(channel, 3200));
    ASSERT_TRUE(eventually([&] { return inquiries_of(K::Gain) >= 1; }));
    run(apply_iso_action(channel, 400));  // the running stepper is left to take it
    ASSERT_TRUE(eventually([&] { return gain_done() && camera->settings().gain == 4; }));
    EXPECT_EQ(state().gain_raw, 4);
    EXPECT_FALSE(gain_target().has_value());
}

TEST_F(Steppers, AStopEndsTheSteppers)
{
    connect("127.0.0.174");
    camera_gain(8, false);
    camera_shutter(20, false);
    camera->update_settings([](sim::ViscaCameraSettings& s) { s.shutter_steps = false; });
    run(apply_iso_action(channel, 2400));
    start_shutter_stepper(channel, 30);
    ASSERT_TRUE(eventually([&] { return inquiries_of(K::Gain) >= 1 && !received_starting(kShutterStepPrefix).empty(); }));
    run(stop_channel(channel));
    EXPECT_FALSE(channel->gain_stepper.running());
    EXPECT_FALSE(channel->shutter_stepper.running());
    put_link();  // a restart: a stepper that outlived the stop would go on through it
    const auto after_stop = camera->received_count();
    std::this_thread::sleep_for(app_clock().real(kGainReadBackWait * (kGainReadBacksPerStep + 2)));
    EXPECT_EQ(camera->received_count(), after_stop);
}

TEST_F(Steppers, ASecondIsoRequestOnlyMovesTheTarget)
{
    connect("127.0.0.175");
    camera_gain(8, false);
    run(apply_iso_action(channel, 3200));
    const auto stepper = [&] { return channel->gain_stepper.task(); };
    const auto first = stepper();
    ASSERT_TRUE(first.has_value());
    run(apply_iso_action(channel, 6400));
    EXPECT_EQ(gain_target(), 64);
    EXPECT_EQ(stepper(), first);
    EXPECT_TRUE(channel->gain_stepper.running());
}
