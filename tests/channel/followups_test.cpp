// The timed follow-ups on the fast clock: which actions they hand to the executor, in
// which order and how far apart (clock time), with a recorder standing in for the
// executor.
#include "channel/followups.hpp"
#include "eventually.hpp"
#include "recording_notifier.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

using namespace kelmar;
using namespace std::chrono_literals;
using kelmar::test_support::eventually;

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

    // Fast enough for the 8 s stepper limit. A busy machine only makes pauses longer: the
    // lower bounds below are tight, the upper ones leave room for scheduling delays.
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
    EXPECT_LT(at(0), 0.6);
    EXPECT_GE(at(1) - at(0), 1.15);
    EXPECT_LT(at(1) - at(0), 2.2);
}

TEST_F(FollowUps, TrackingAfterItsDelayThenTheAdvancedValuesEightyMillisecondsApart)
{
    run(run_actions_after_tracking_delay(channel, 0.0, true, std::nullopt));
    EXPECT_EQ(actions(), std::vector<Action>{Action::with_bool(K::setAiTracking, true)});

    steps.clear();
    run(run_actions_after_tracking_delay(channel, 0.5, std::nullopt, PresetAdvancedTracking{true, 2, 3, 1}));
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_i32(K::setTrackMode, 2), Action::with_i32(K::setTrackSpeed, 3),
                                              Action::with_i32(K::setAutoZoom, 1), Action::with_bool(K::setOnlyMe, true)}));
    EXPECT_GE(at(0), 0.49);
    EXPECT_LT(at(0), 1.5);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_GE(at(i) - at(i - 1), 0.075) << i;
        EXPECT_LT(at(i) - at(i - 1), 0.6) << i;
    }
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

    // A delay far beyond the limit waits five seconds: its step comes after a wait of 4.9 s
    // begun just before the follow-up and before one of 5.1 s begun just after it. One
    // thread runs all three, so the timers end in the order of their deadlines however
    // busy the machine is: the test checks the order of events, not how long they took.
    asio::io_context one_thread;
    std::vector<std::string> seen;
    auto wait = [&](double seconds) -> Async<void> {
        co_await app_clock().sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        seen.push_back(fmt::format("{} s, {} step", seconds, actions().size()));
    };
    asio::co_spawn(one_thread, wait(4.9), asio::detached);
    asio::co_spawn(one_thread, run_actions_after_tracking_delay(channel, 1e300, true, std::nullopt), asio::detached);
    asio::co_spawn(one_thread, wait(5.1), asio::detached);
    one_thread.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"4.9 s, 0 step", "5.1 s, 1 step"}));
    EXPECT_EQ(actions(), std::vector<Action>{Action::with_bool(K::setAiTracking, true)});
}

TEST_F(FollowUps, AutomaticExposureSendsModeCompensationBacklightAndFlicker)
{
    run(run_action_sequence(channel, PresetExposure{true, 40, 800, 7, true, 2}));
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_bool(K::setExposureAuto, true),
                                              Action::with_i32(K::setExposureCompensation, 7),
                                              Action::with_bool(K::setBacklight, true), Action::with_i32(K::setFlicker, 2)}));
    EXPECT_GE(at(1) - at(0), 0.29);
    EXPECT_LT(at(1) - at(0), 1.0);
}

// The shutter stepper never finishes here: the ISO follows 8 s after the shutter, and the
// gain stepper, which is done, holds nothing up.
TEST_F(FollowUps, ManualExposureWaitsForTheShutterStepperAtMostEightSeconds)
{
    channel->shutter_stepper.set_running(true);
    run(run_action_sequence(channel, PresetExposure{false, 40, 800, 7, false, 1}));
    channel->shutter_stepper.set_running(false);
    EXPECT_EQ(actions(), (std::vector<Action>{Action::with_bool(K::setExposureAuto, false), Action::with_i32(K::setShutter, 40),
                                              Action::with_i32(K::setIso, 800), Action::with_i32(K::setExposureCompensation, 7),
                                              Action::with_bool(K::setBacklight, false), Action::with_i32(K::setFlicker, 1)}));
    EXPECT_GE(at(2) - at(1), 7.95);
    EXPECT_LT(at(2) - at(1), 9.2);
    EXPECT_GE(at(3) - at(2), 0.075);
    EXPECT_LT(at(3) - at(2), 0.8);
}

TEST_F(FollowUps, WaitUntilSettled)
{
    // Every instant is read where it happens: inside the task, around the wait alone, and
    // in the thread that clears the stepper. A busy machine's late wake-ups of the test
    // thread or of the clearing thread are then not taken for the wait's.
    std::atomic<bool> waiting{false};
    using Span = std::pair<Clock::time_point, Clock::time_point>;
    auto timed_wait = [&](StepperSlot& stepper) {
        return block_on(rt.executor(), [](StepperSlot& s, std::atomic<bool>& flag) -> Async<Span> {
            const auto began = app_clock().now();
            flag = true;
            co_await wait_until_settled(15s, s);
            co_return Span{began, app_clock().now()};
        }(stepper, waiting));
    };

    // A slow clock here: the delays of a busy machine stay far below one poll step of it.
    app_clock().set_speed(0.1);
    StepperSlot stepper;
    auto [began, ended] = timed_wait(stepper);
    EXPECT_LT(ended - began, 60ms);  // clear: no sleep (one step is 100 ms)
    app_clock().set_speed(kSpeed);

    // Cleared from outside 1 s into the wait: the wait ends within one poll step of the
    // clear, counted from the clear itself.
    stepper.set_running(true);
    waiting = false;
    Clock::time_point cleared;
    std::thread clear([&] {
        eventually([&] { return waiting.load(); });
        std::this_thread::sleep_for(app_clock().real(1s));
        cleared = app_clock().now();
        stepper.set_running(false);
    });
    std::tie(began, ended) = timed_wait(stepper);
    clear.join();
    const double waited = 1.0 + std::chrono::duration<double>(ended - cleared).count();
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 2.0);
}

}  // namespace
