// The channel notifiers: events to the page and change marks for the remote-control push.
#include "app/notifiers.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kelmar {
namespace {

using test_support::FakeAppHandle;

DeskChanges changes(std::initializer_list<std::size_t> slots, bool desk = false)
{
    DeskChanges c;
    for (auto i : slots) c.channels.set(i);
    c.desk = desk;
    return c;
}

TEST(ChannelNotifiers, StateChangeGoesToThePageInOrderAndMarksTheChannel)
{
    FakeAppHandle app;
    auto queue = std::make_shared<DeskChangeMarks>();
    auto notify = make_channel_state_notifier(app, queue);
    ChannelState s;
    s.status = ChannelStatus::connecting;
    notify(0, s);
    s.status = ChannelStatus::online;
    notify(0, s);
    notify(5, s);

    auto events = app.events.named("channel-state");
    ASSERT_EQ(events.size(), 3u);
    auto first = nlohmann::json::parse(events[0].payload);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.begin().key(), "index");  // {"index", "state"} in this order
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first["index"], 0);
    EXPECT_EQ(first["state"]["status"], "connecting");
    EXPECT_EQ(nlohmann::json::parse(events[1].payload)["state"]["status"], "online");
    EXPECT_EQ(nlohmann::json::parse(events[2].payload)["index"], 5);

    EXPECT_EQ(queue->try_take(), changes({0, 5}));
    EXPECT_FALSE(queue->try_take());
}

TEST(ChannelNotifiers, AClosedPushStillLetsTheEventThrough)
{
    FakeAppHandle app;
    auto queue = std::make_shared<DeskChangeMarks>();
    queue->close();
    make_channel_state_notifier(app, queue)(3, ChannelState{});
    EXPECT_EQ(app.events.named("channel-state").size(), 1u);
    EXPECT_FALSE(queue->try_take());
}

// The remote-control push takes the marks only as fast as it sends its messages (and
// not at all before its task has started): a day of polling must not pile up one notice
// per publish meanwhile.
TEST(DeskChangeMarks, NoticesFoldIntoOneMarkPerChannelAndOneForTheDesk)
{
    DeskChangeMarks marks;
    for (int round = 0; round < 100000; ++round) {
        marks.mark(DeskChangeNotice::for_channel(round % 2 ? 3 : 6));
        marks.mark(DeskChangeNotice::for_desk());
    }
    marks.mark(DeskChangeNotice::for_channel(8));  // no such slot
    EXPECT_EQ(marks.try_take(), changes({3, 6}, true));
    EXPECT_FALSE(marks.try_take());

    marks.mark(DeskChangeNotice::for_channel(5));
    marks.mark(DeskChangeNotice::for_all_channels());
    EXPECT_EQ(marks.try_take(), changes({0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(DeskChangeMarks, TheReceiverWaitsForAMarkAndEndsWhenClosed)
{
    Runtime rt(2, 1);
    DeskChangeMarks marks;
    std::mutex m;
    std::vector<DeskChanges> got;
    auto taken = [&] {
        std::lock_guard lk(m);
        return got.size();
    };
    auto rx = spawn_fn(rt.executor(), [&]() -> Async<void> {
        while (auto c = co_await marks.take()) {
            std::lock_guard lk(m);
            got.push_back(*c);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken(), 0u);
    marks.mark(DeskChangeNotice::for_channel(1));
    for (int i = 0; i < 400 && taken() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    marks.mark(DeskChangeNotice::for_desk());
    marks.close();
    marks.mark(DeskChangeNotice::for_channel(2));  // after close: dropped
    block_on(rt.executor(), rx.join());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], changes({1}));
    EXPECT_EQ(got[1], changes({}, true));
}

TEST(ChannelNotifiers, RecordingStoppedCarriesTheBareSlot)
{
    FakeAppHandle app;
    make_recording_stopped_notifier(app)(3);
    auto events = app.events.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "recording-stopped-unexpectedly");
    EXPECT_EQ(events[0].payload, "3");
}

}  // namespace
}  // namespace kelmar
