// The timed follow-ups on the fast clock: which actions they hand to the executor, in
// which order and how far apart (clock time), with a recorder standing in for the
// executor.
#include "channel/followups.hpp"
#include "recording_notifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

struct Step {
    Action action;
    double at;  // seconds of clock time since the follow-up started
};

struct FollowUps : ::testing::Test {
    test_support::RecordingNotifier notes;
    Runtime rt{2, 1};
    ChannelPtr channel;
    std::mutex m;
    std::vector<Step> steps;
    Clock::time_point start;

    // Fast enough for the 8 s stepper limit, slow enough that scheduling jitter stays
    // well under the 80 ms steps.
    static constexpr double kSpeed = 10;

    void SetUp() override
    {
        app_clock().set_speed(kSpeed);
        channel = make_camera_channel(0, default_channel_config(1), notes.state_notifier(), notes.stopped_notifier(), rt);
        channel->stand_ins.run_action = [this](ChannelPtr, Action a) -> Async<void> {
            const double at = std::chrono::duration<double>(app_clock().now() - start).count();
            std::lock_guard lk(m);
            steps.push_back({std::move(a), at});
            co_return;
        };
    }
    void TearDown() override { app_clock().set_speed(1); }

    void run(Async<void> followup)
    {
        start = app_clock().now();
        block_on(rt.executor(), std::move(followup));
    }
    std::vector<Action> actions()
    {
        std::lock_guard lk(m);
        std::vector<Action> out;
        for (auto& s : steps) out.push_back(s.action);
        return out;
    }
    double at(std::size_t i)
    {
        std::lock_guard lk(m);
        return steps.at(i).at;
    }
};

using K = ActionKind;

TEST_F(FollowUps, FocusGoesManualAtOnceAndToItsPositionAfterOnePointTwoSeconds)
{
    run(run_actions_after_delay(channel, 300));
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_bool(K::setFocusAuto, false),
                                              Action::with_i32(K::setFocusPosition, 300)}));
    EXPECT_LT(at(0), 0.05);
    EXPECT_NEAR(at(1), 1.2, 0.1);
}

TEST_F(FollowUps, TrackingAfterItsDelayThenTheAdvancedValuesEightyMillisecondsApart)
{
    run(run_actions_after_tracking_delay(channel, 0.0, true, std::nullopt));
    EXPECT_EQ(actions(), std::vector<Action>{Action::with_bool(K::setAiTracking, true)});

    steps.clear();
    run(run_actions_after_tracking_delay(channel, 0.5, std::nullopt, PresetAdvancedTracking{true, 2, 3, 1}));
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_i32(K::setTrackMode, 2), Action::with_i32(K::setTrackSpeed, 3),
                                              Action::with_i32(K::setAutoZoom, 1), Action::with_bool(K::setOnlyMe, true)}));
    EXPECT_NEAR(at(0), 0.5, 0.06);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(at(i) - at(i - 1), 0.08, 0.04) << i;
}

// A desk or show may hold any number as the delay: it is limited before it becomes a
// duration, so a huge value waits 5 s and nothing overflows.
TEST_F(FollowUps, TrackingDelayIsLimitedToFiveSeconds)
{
    const std::pair<double, double> cases[] = {
        {-1.0, 0.0}, {0.0, 0.0}, {2.5, 2.5}, {7.5, 5.0}, {1e300, 5.0},
        {std::numeric_limits<double>::infinity(), 5.0}, {-std::numeric_limits<double>::infinity(), 0.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (auto [given, limited] : cases) EXPECT_EQ(clamp_preset_tracking_delay(given), limited) << given;

    run(run_actions_after_tracking_delay(channel, 1e300, true, std::nullopt));
    ASSERT_EQ(actions().size(), 1u);
    EXPECT_NEAR(at(0), 5.0, 0.3);
}

TEST_F(FollowUps, AutomaticExposureSendsModeCompensationBacklightAndFlicker)
{
    run(run_action_sequence(channel, PresetExposure{true, 40, 800, 7, true, 2}));
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_bool(K::setExposureAuto, true),
                                              Action::with_i32(K::setExposureCompensation, 7),
                                              Action::with_bool(K::setBacklight, true), Action::with_i32(K::setFlicker, 2)}));
    EXPECT_NEAR(at(1), 0.3, 0.06);
}

// The shutter stepper never finishes here: the ISO follows 8 s after the shutter, and the
// gain stepper, which is done, holds nothing up.
TEST_F(FollowUps, ManualExposureWaitsForTheShutterStepperAtMostEightSeconds)
{
    channel->shutter_stepper_running = true;
    run(run_action_sequence(channel, PresetExposure{false, 40, 800, 7, false, 1}));
    channel->shutter_stepper_running = false;
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_bool(K::setExposureAuto, false), Action::with_i32(K::setShutter, 40),
                                              Action::with_i32(K::setIso, 800), Action::with_i32(K::setExposureCompensation, 7),
                                              Action::with_bool(K::setBacklight, false), Action::with_i32(K::setFlicker, 1)}));
    EXPECT_NEAR(at(2) - at(1), 8.0, 0.3);
    EXPECT_NEAR(at(3) - at(2), 0.08, 0.05);
}

TEST_F(FollowUps, WaitUntilSettled)
{
    std::atomic<bool> flag{false};
    start = app_clock().now();
    block_on(rt.executor(), wait_until_settled(15s, flag));
    EXPECT_LT(app_clock().now() - start, 50ms);  // clear: no sleep at all

    // Cleared from outside after 1 s: the wait ends within one poll step of it.
    flag = true;
    start = app_clock().now();
    std::thread clear([&] {
        std::this_thread::sleep_for(app_clock().real(1s));
        flag = false;
    });
    block_on(rt.executor(), wait_until_settled(15s, flag));
    clear.join();
    const double waited = std::chrono::duration<double>(app_clock().now() - start).count();
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 1.3);
}

}  // namespace
