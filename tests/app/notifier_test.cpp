// The channel notifiers: events to the page and notices for the remote-control push.
#include "app/notifiers.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using test_support::FakeAppHandle;

TEST(ChannelNotifiers, StateChangeGoesToThePageAndThePushQueueInOrder)
{
    FakeAppHandle app;
    auto queue = std::make_shared<DeskChangeQueue>();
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

    EXPECT_EQ(queue->try_pop(), DeskChangeNotice::for_channel(0));
    EXPECT_EQ(queue->try_pop(), DeskChangeNotice::for_channel(0));
    EXPECT_EQ(queue->try_pop(), DeskChangeNotice::for_channel(5));
    EXPECT_FALSE(queue->try_pop());
}

TEST(ChannelNotifiers, AClosedPushQueueStillLetsTheEventThrough)
{
    FakeAppHandle app;
    auto queue = std::make_shared<DeskChangeQueue>();
    queue->close();
    make_channel_state_notifier(app, queue)(3, ChannelState{});
    EXPECT_EQ(app.events.named("channel-state").size(), 1u);
    EXPECT_FALSE(queue->try_pop());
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
