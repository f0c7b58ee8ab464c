// The card watcher: its loop against the simulated OBSBOT camera (card reads, messages,
// reconnects after a close and after the camera falls silent), the channel's side of it
// (what a message does to the channel state and when the recording-stopped notice goes
// out), and the real watcher started by a channel's run loop. app_clock() runs fast; the
// cameras sit on 127.0.61.40..59.
#include "camera_http/record/card_watch.hpp"
#include "channel/card_record.hpp"
#include "channel/channel.hpp"
#include "channel/executor.hpp"
#include "channel/lifecycle.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "eventually.hpp"
#include "recording_notifier.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

using test_support::eventually;

// What the loop handed on, in order.
struct Findings {
    mutable std::mutex m;
    std::vector<CardReading> cards;
    std::vector<RecordMessage> messages;

    CardWatchTarget target()
    {
        CardWatchTarget t;
        t.card_read = [this](const CardReading& r) {
            std::lock_guard lk(m);
            cards.push_back(r);
        };
        t.message = [this](const RecordMessage& msg) {
            std::lock_guard lk(m);
            messages.push_back(msg);
        };
        return t;
    }
    std::size_t card_count() const
    {
        std::lock_guard lk(m);
        return cards.size();
    }
    std::vector<RecordMessage> all_messages() const
    {
        std::lock_guard lk(m);
        return messages;
    }
    bool has_message(RecordMessage msg) const
    {
        std::lock_guard lk(m);
        return std::find(messages.begin(), messages.end(), msg) != messages.end();
    }
};

struct WatchFixture : ::testing::Test {
    // Fast, but the pings of the idle limit (10 s, here 0.5 s) still get their answers in time on a busy machine.
    static constexpr double kSpeed = 20;
    Findings found;
    Runtime rt{2, 1};
    std::optional<TaskHandle> task;

    void SetUp() override { app_clock().set_speed(kSpeed); }
    void TearDown() override
    {
        if (task) {
            task->abort();
            block_on(rt.executor(), task->join());
        }
        app_clock().set_speed(1);
    }
    void watch(const std::string& host) { task = spawn_task(rt.executor(), watch_card_recording(host, found.target())); }
};

TEST_F(WatchFixture, ReadsTheCardThenPassesOnEveryRecordingMessage)
{
    sim::ObsbotCamera cam({.address = "127.0.61.40"});
    cam.set_card(sim::ObsbotCard{2, 30000, 3600});
    watch("127.0.61.40");
    // The camera's greeting says it is not recording.
    ASSERT_TRUE(eventually([&] { return found.has_message({false, 0}); }));
    EXPECT_EQ(found.card_count(), 1u);
    EXPECT_EQ(found.cards.at(0), (CardReading{true, 3600}));

    cam.set_recording(true, 12);
    ASSERT_TRUE(eventually([&] { return found.has_message({true, 12}); }));
    // Messages without a recording flag, and text that is not JSON, are passed over; a
    // binary message is read as text.
    cam.send_websocket_text(R"({"rec":"yes"})");
    cam.send_websocket_text(R"({"rec_time":5})");
    cam.send_websocket_text("hello");
    cam.send_websocket_binary(R"({"rec":true,"rec_time":13})");
    ASSERT_TRUE(eventually([&] { return found.has_message({true, 13}); }));
    EXPECT_EQ(found.all_messages(), (std::vector<RecordMessage>{{false, 0}, {true, 12}, {true, 13}}));
    EXPECT_EQ(cam.websocket_connections(), 1u);
}

TEST_F(WatchFixture, AfterACloseItWaitsFiveSecondsReadsTheCardAndConnectsAgain)
{
    sim::ObsbotCamera cam({.address = "127.0.61.41"});
    watch("127.0.61.41");
    ASSERT_TRUE(cam.wait_for_websocket_connections(1, 5s));
    ASSERT_TRUE(eventually([&] { return found.all_messages().size() == 1; }));
    const auto closed_at = std::chrono::steady_clock::now();
    cam.close_websockets();
    ASSERT_TRUE(cam.wait_for_websocket_connections(2, 5s));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count() * kSpeed;
    EXPECT_GE(waited, 5.0 - 0.5);
    EXPECT_EQ(cam.request_count("/camera/sdk/setting_info"), 2u);
    ASSERT_TRUE(eventually([&] { return found.all_messages().size() == 2; }));
}

// A camera that drops off the network without closing: the watcher's pings go
// unanswered, the connection counts as ended, and the next connection brings the news.
TEST_F(WatchFixture, ACameraThatFallsSilentIsDroppedAndConnectedAgain)
{
    sim::ObsbotCamera cam({.address = "127.0.61.42"});
    cam.set_recording(true, 40);
    watch("127.0.61.42");
    ASSERT_TRUE(eventually([&] { return found.has_message({true, 40}); }));
    cam.silence_websockets();
    ASSERT_TRUE(eventually([&] { return cam.open_websockets() == 0; }));
    cam.set_recording(false);  // nobody hears it yet
    ASSERT_TRUE(cam.wait_for_websocket_connections(2, 10s));
    EXPECT_TRUE(eventually([&] { return found.has_message({false, 0}); }));
}

TEST_F(WatchFixture, AnAnsweringButQuietCameraStaysConnected)
{
    sim::ObsbotCamera cam({.address = "127.0.61.43"});
    watch("127.0.61.43");
    ASSERT_TRUE(cam.wait_for_websocket_connections(1, 5s));
    // Several idle limits pass without a message; the camera answers the pings.
    std::this_thread::sleep_for(app_clock().real(40s));
    EXPECT_EQ(cam.websocket_connections(), 1u);
    EXPECT_EQ(cam.open_websockets(), 1u);
    EXPECT_EQ(found.card_count(), 1u);  // no messages, no further card reads
}

TEST_F(WatchFixture, TheCardIsReadAgainAtMostEveryThirtySecondsWhileMessagesCome)
{
    sim::ObsbotCamera cam({.address = "127.0.61.44"});
    watch("127.0.61.44");
    ASSERT_TRUE(eventually([&] { return found.all_messages().size() == 1; }));
    cam.set_card(sim::ObsbotCard{2, 30000, 100});
    std::uint64_t second = 1;
    const auto start = app_clock().now();
    // A message every 2 s of clock time for 70 s: reads at about 30 s and 60 s.
    while (app_clock().now() - start < 70s) {
        cam.set_record_seconds(second++);
        std::this_thread::sleep_for(app_clock().real(2s));
    }
    ASSERT_TRUE(eventually([&] { return found.card_count() >= 3; }));
    std::this_thread::sleep_for(app_clock().real(2s));
    EXPECT_EQ(found.card_count(), 3u);
    EXPECT_EQ(found.cards.back(), (CardReading{true, 100}));
    EXPECT_EQ(cam.websocket_connections(), 1u);
}

TEST_F(WatchFixture, ACameraThatRefusesOrIsAbsentIsTriedEveryFiveSeconds)
{
    sim::ObsbotCamera cam({.address = "127.0.61.45"});
    cam.set_websocket_refused(true);
    cam.set_answer("GET", "/camera/sdk/setting_info", sim::ObsbotAnswer::json(500, ""));
    watch("127.0.61.45");
    const auto start = app_clock().now();
    ASSERT_TRUE(eventually([&] { return cam.request_count("/camera/sdk/setting_info") >= 3; }));
    EXPECT_GE(app_clock().now() - start, 10s - 1s);
    EXPECT_EQ(found.card_count(), 0u);
    EXPECT_TRUE(found.all_messages().empty());
    // It comes back: first the card reads, then the websocket.
    cam.clear_answers();
    ASSERT_TRUE(eventually([&] { return found.card_count() >= 1; }));
    EXPECT_TRUE(found.all_messages().empty());
    cam.set_websocket_refused(false);
    EXPECT_TRUE(eventually([&] { return found.all_messages().size() == 1; }));
}

// ---- The channel's side ----------------------------------------------------------------

struct ChannelSide : ::testing::Test {
    test_support::RecordingNotifier notes;
    Runtime rt{2, 1};
    ChannelPtr ch = make_camera_channel(3, default_channel_config(4), notes.state_notifier(), notes.stopped_notifier(), rt);

    void hold_record() { set_field_hold(*ch, 3s); }
    static void set_field_hold(CameraChannel& c, Clock::duration d)
    {
        c.with_held_fields([&](HeldFields& h) { h.held_until[ViscaInquiry::Record] = app_clock().now() + d; });
    }
};

TEST_F(ChannelSide, MessagesWriteTheRecordingFieldsAndPublishEachTime)
{
    struct Step {
        RecordMessage message;
        bool held;
        bool recording;        // afterwards
        std::uint32_t seconds;  // afterwards
        bool stopped;          // the notifier fired
    };
    const Step steps[] = {
        {{true, 12}, false, true, 12, false},
        {{true, 13}, false, true, 13, false},
        // The operator's own command holds the field: only the seconds change.
        {{false, 0}, true, true, 0, false},
        {{true, 14}, false, true, 14, false},
        // The camera stopped on its own: reported once.
        {{false, 0}, false, false, 0, true},
        {{false, 0}, false, false, 0, false},
        {{true, 1}, true, false, 1, false},
    };
    std::size_t published = 0;
    for (const auto& s : steps) {
        ch->with_held_fields([](HeldFields& h) { h.held_until.clear(); });
        if (s.held) hold_record();
        notes.clear();
        take_record_message(*ch, s.message);
        const auto st = snapshot_channel_state(*ch);
        EXPECT_EQ(st.is_recording, s.recording) << published;
        EXPECT_EQ(st.record_seconds, s.seconds) << published;
        EXPECT_EQ(notes.stopped(), s.stopped ? std::vector<std::size_t>{3} : std::vector<std::size_t>{}) << published;
        ASSERT_EQ(notes.publish_count(), 1u) << published;
        EXPECT_EQ(notes.states().at(0).second.is_recording, s.recording);
        ++published;
    }
}

TEST_F(ChannelSide, ACardReadingIsStoredAndPublished)
{
    EXPECT_FALSE(snapshot_channel_state(*ch).card);
    store_card_reading(*ch, {true, 3600});
    EXPECT_EQ(snapshot_channel_state(*ch).card, (CardState{true, 3600}));
    ASSERT_EQ(notes.publish_count(), 1u);
    EXPECT_EQ(notes.states().at(0).second.card, (CardState{true, 3600}));
}

// ---- Started by the run loop -------------------------------------------------------------

struct RunLoopWatch : ::testing::Test {
    test_support::RecordingNotifier notes;
    std::unique_ptr<sim::ViscaCamera> visca;
    std::unique_ptr<sim::ObsbotCamera> obsbot;
    Runtime rt{2, 2};
    ChannelPtr ch;

    void SetUp() override { app_clock().set_speed(50); }
    void TearDown() override
    {
        if (ch) block_on(rt.executor(), stop_channel(ch));
        app_clock().set_speed(1);
    }

    void start(const std::string& address, std::size_t index, sim::ObsbotCard card = {})
    {
        visca = std::make_unique<sim::ViscaCamera>(sim::ViscaCameraOptions{.address = address});
        // The websocket alone reports the recording here: the VISCA poll would read it too.
        visca->set_unsupported(ViscaInquiry::Record);
        obsbot = std::make_unique<sim::ObsbotCamera>(sim::ObsbotCameraOptions{.address = address});
        obsbot->set_card(card);
        ChannelConfig c = default_channel_config(index + 1);
        c.host = " " + address + " ";
        c.port = visca->udp_port();
        c.protocol_kind = ProtocolKind::obsbotTail2;
        c.is_enabled = true;
        ch = make_camera_channel(index, c, notes.state_notifier(), notes.stopped_notifier(), rt);
        block_on(rt.executor(), start_channel(ch));
    }
    // The camera's own button.
    void camera_records(bool on, std::uint64_t seconds = 0) { obsbot->set_recording(on, seconds); }
};

TEST_F(RunLoopWatch, AnObsbotTail2ChannelWatchesItsCardAndReportsAnUnexpectedStop)
{
    start("127.0.61.50", 6, sim::ObsbotCard{2, 30000, 1800});
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).card == CardState{true, 1800}; }));
    camera_records(true, 5);
    ASSERT_TRUE(eventually([&] {
        const auto s = snapshot_channel_state(*ch);
        return s.is_recording && s.record_seconds == 5;
    }));
    camera_records(false);
    ASSERT_TRUE(eventually([&] { return !snapshot_channel_state(*ch).is_recording; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notes.stopped(), std::vector<std::size_t>{6});
}

// The camera vanishes from the network while recording and stops; when it is back the
// stop is reported, not hidden behind a frozen connection.
TEST_F(RunLoopWatch, AStopBehindASilentConnectionIsReportedOnceTheCameraIsHeardAgain)
{
    start("127.0.61.51", 2);
    ASSERT_TRUE(obsbot->wait_for_websocket_connections(1, 10s));
    camera_records(true, 30);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).is_recording; }));
    obsbot->silence_websockets();
    obsbot->set_recording(false);
    ASSERT_TRUE(obsbot->wait_for_websocket_connections(2, 10s));
    ASSERT_TRUE(eventually([&] { return !snapshot_channel_state(*ch).is_recording; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notes.stopped(), std::vector<std::size_t>{2});
}

// The operator's record command goes to the camera through the switch; the camera's
// own messages about it neither undo it nor count as an unexpected stop.
TEST_F(RunLoopWatch, TheRecordActionSwitchesTheCameraAndARefusalIsShown)
{
    start("127.0.61.53", 1);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).card == CardState{true, 3600}; }));
    block_on(rt.executor(), run_channel_action(ch, Action::with_bool(ActionKind::setRecording, true)));
    EXPECT_TRUE(obsbot->recording());
    EXPECT_TRUE(snapshot_channel_state(*ch).is_recording);
    obsbot->set_record_seconds(3);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).record_seconds == 3; }));
    EXPECT_TRUE(snapshot_channel_state(*ch).is_recording);

    obsbot->set_answer("PUT", "/camera/sdk/record/control", sim::ObsbotAnswer::json(500, R"({"detail":"busy"})"));
    block_on(rt.executor(), run_channel_action(ch, Action::with_bool(ActionKind::setRecording, false)));
    const auto s = snapshot_channel_state(*ch);
    EXPECT_TRUE(s.is_recording);
    EXPECT_EQ(s.last_error, "The camera would not stop recording (busy).");
    EXPECT_TRUE(obsbot->recording());

    obsbot->clear_answers();
    block_on(rt.executor(), run_channel_action(ch, Action::with_bool(ActionKind::setRecording, false)));
    EXPECT_FALSE(obsbot->recording());
    std::this_thread::sleep_for(app_clock().real(5s));
    EXPECT_FALSE(snapshot_channel_state(*ch).is_recording);
    EXPECT_TRUE(notes.stopped().empty());
}

TEST_F(RunLoopWatch, StoppingTheChannelEndsTheWatcher)
{
    start("127.0.61.52", 0);
    ASSERT_TRUE(obsbot->wait_for_websocket_connections(1, 10s));
    block_on(rt.executor(), stop_channel(ch));
    EXPECT_TRUE(eventually([&] { return obsbot->open_websockets() == 0; }));
    const auto connections = obsbot->websocket_connections();
    std::this_thread::sleep_for(app_clock().real(12s));
    EXPECT_EQ(obsbot->websocket_connections(), connections);
}

}  // namespace
