// The run loop and the channel life cycle against simulated VISCA cameras on loopback,
// with app_clock() sped up for the cadence and the back-off.
#include "channel/aw_connection.hpp"
#include "channel/channel.hpp"
#include "channel/hcrop_connection.hpp"
#include "channel/onvif_connection.hpp"
#include "channel/lifecycle.hpp"
#include "channel/run_loop.hpp"
#include "channel/visca_poll.hpp"
#include "core/credentials.hpp"
#include "eventually.hpp"
#include "recording_notifier.hpp"
#include "visca_camera.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

using namespace kelmar;
using namespace std::chrono_literals;
using kelmar::test_support::eventually;

namespace {

using K = ViscaInquiry;

std::optional<ViscaInquiry> kind_of(const ViscaBytes& packet)
{
    // Matches whole packets against the inquiry of each kind; a sequence reset or a command
    // matches none and is left out of the lists built with it.
    for (unsigned n = 0; n < kViscaInquiryCount; ++n) {
        const auto k = static_cast<ViscaInquiry>(n);
        if (build_visca_inquiry(k) == packet) return k;
    }
    return std::nullopt;
}

// Keeps the fraction, which the timing checks need: 49.5 ms at 50 times speed is 2.475 s of clock
// time.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs real loops on the run time's threads while the test thread watches through snapshots and
// the notifier's record. Checks therefore poll with eventually() unless start() or stop() has
// already settled the matter.
struct RunFixture : ::testing::Test {
    // Declared first so they outlive the run time and the channels.
    test_support::RecordingNotifier notes;
    std::vector<std::unique_ptr<sim::ViscaCamera>> cameras;
    Runtime rt{2, 2};
    std::vector<ChannelPtr> channels;

    // Application clock seconds per real second: a 5 s back-off takes 100 ms. A test that measures
    // in real time has to scale by it.
    static constexpr double kSpeed = 50;

    void SetUp() override { app_clock().set_speed(kSpeed); }

    void TearDown() override
    {
        // A loop may still be sleeping or waiting for a camera, so each one is stopped and waited
        // for before its channel is let go. This happens after a failed ASSERT too, as googletest
        // calls TearDown in that case.
        for (auto& c : channels) block_on(rt.executor(), stop_channel(c));
        channels.clear();
        // The clock is shared by the whole process, so a speed left behind would change the timing
        // of later tests.
        app_clock().set_speed(1);
    }

    sim::ViscaCamera& camera(const std::string& address)
    {
        cameras.push_back(std::make_unique<sim::ViscaCamera>(sim::ViscaCameraOptions{.address = address}));
        return *cameras.back();
    }

    static ChannelConfig config(const std::string& host, ProtocolKind kind, ViscaTransport transport,
                                std::uint16_t port)
    {
        ChannelConfig c = default_channel_config(1);
        c.host = host;
        c.port = port;
        c.protocol_kind = kind;
        c.visca_transport = transport;
        c.is_enabled = true;
        return c;
    }

    // Given to every channel made after they are set.
    ChannelStandIns stand_ins;

    ChannelPtr channel(std::size_t index, ChannelConfig c)
    {
        c.id = index + 1;
        channels.push_back(
            make_camera_channel(index, std::move(c), notes.state_notifier(), notes.stopped_notifier(), rt));
        // Handed over before start() can run the loop; changing the fixture's stand_ins later does
        // not reach this channel.
        channels.back()->stand_ins = stand_ins;
        return channels.back();
    }

    // Starting first stops the channel, and so publishes "offline" even for one that never ran;
    // several tests count on that.
    void start(const ChannelPtr& c) { block_on(rt.executor(), start_channel(c)); }
    void stop(const ChannelPtr& c) { block_on(rt.executor(), stop_channel(c)); }


    // Compares status and detail from one snapshot, since two reads could fall on either side of a
    // change. An online status with leftover detail text does not match.
    static bool status_is(const ChannelPtr& c, ChannelStatus s, const std::string& detail = "")
    {
        const auto st = snapshot_channel_state(*c);
        return st.status == s && st.status_detail == detail;
    }

    // Indices of the published states with this status and detail.
    std::vector<std::size_t> published(ChannelStatus s, const std::string& detail = "") const
    {
        std::vector<std::size_t> out;
        const auto states = notes.states();
        for (std::size_t i = 0; i < states.size(); ++i)
            if (states[i].second.status == s && states[i].second.status_detail == detail) out.push_back(i);
        return out;
    }

    static std::vector<ViscaInquiry> asked(const sim::ViscaCamera& cam)
    {
        std::vector<ViscaInquiry> out;
        for (const auto& r : cam.received())
            if (auto k = kind_of(r.packet)) out.push_back(*k);
        return out;
    }
};

// ---- Connect and the rounds, on each carrier -------------------------------------------

struct Carrier {
    const char* name;
    ProtocolKind kind;
    // What the channel is configured with; for the OBSBOT kinds it differs from what is used,
    // which is why tcp and over_ip are given separately.
    ViscaTransport transport;
    bool tcp;          // the camera is reached on its TCP port
    bool over_ip;      // VISCA over IP with its sequence reset
    const char* address;
};

class CarrierTest : public RunFixture, public ::testing::WithParamInterface<Carrier> {};

TEST_P(CarrierTest, ConnectsPollsFullThenQuickRoundsAndPublishes)
{
    const Carrier& p = GetParam();
    auto& cam = camera(p.address);
    cam.update_settings([](sim::ViscaCameraSettings& s) {
        s.shutter = 27;
        s.gain = 12;
        s.color_temperature = 4300;
        s.exposure_mode = 3;
    });
    const std::uint16_t port = p.tcp ? cam.tcp_port() : cam.udp_port();
    auto ch = channel(0, config(std::string("  ") + p.address + " ", p.kind, p.transport, port));
    start(ch);
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::online); }));

    const auto full = visca_round_kinds(p.kind, false);
    const auto quick = visca_round_kinds(p.kind, true);
    // The first inquiry, one full round, then the quick rounds.
    const std::size_t wanted = 1 + full.size() + 3 * quick.size();
    // The number wanted is 1 + 21 + 3 × 5 = 37 for genericVisca and 42 for obsbotTail2. The loop
    // goes on polling, so the camera may have seen more by now; the order checks below look at the
    // first ones.
    ASSERT_TRUE(eventually([&] { return asked(cam).size() >= wanted; }));
    const auto a = asked(cam);
    // One inquiry before the rounds proves that the camera answers; an error to it ends the
    // attempt, as a later test shows.
    EXPECT_EQ(a[0], K::ExposureMode);
    EXPECT_EQ(std::vector<ViscaInquiry>(a.begin() + 1, a.begin() + 1 + static_cast<std::ptrdiff_t>(full.size())),
              full);
    for (std::size_t r = 0; r < 3; ++r) {
        // Skips the first inquiry, the full round and r quick rounds: for genericVisca the quick
        // rounds begin at 22, 27 and 32.
        const auto at = a.begin() + 1 + static_cast<std::ptrdiff_t>(full.size() + r * quick.size());
        EXPECT_EQ(std::vector<ViscaInquiry>(at, at + static_cast<std::ptrdiff_t>(quick.size())), quick) << r;
    }
    // A connection resets the sequence once and not per round; the raw carriers have no sequence
    // to reset.
    EXPECT_EQ(cam.sequence_resets(), p.over_ip ? 1u : 0u);
    const auto received = cam.received();
    for (const auto& r : received) {
        if (r.payload_type && *r.payload_type == 0x0200) continue;  // the reset itself
        EXPECT_EQ(r.carrier, p.tcp ? sim::ViscaCarrier::rawTcp
                                   : (p.over_ip ? sim::ViscaCarrier::ip : sim::ViscaCarrier::rawUdp));
    }

    const auto s = snapshot_channel_state(*ch);
    EXPECT_FALSE(s.exposure_auto);
    EXPECT_EQ(s.shutter_code, 27);
    EXPECT_EQ(s.iso, 1200);
    EXPECT_EQ(s.color_temperature, 4300);
    // katoVision labels its codes from the slow-shutter table, where 27 has no name.
    EXPECT_EQ(s.diagnostics.feedback.at("Shutter"), p.kind == ProtocolKind::katoVision ? "—" : "1/120");
    EXPECT_EQ(s.diagnostics.feedback.at("ExposureMode"), "MANUAL");
    // The camera has seen the last inquiry; its reply may still be on its way back. The
    // first inquiry is not counted.
    EXPECT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= wanted - 1; }));

    // offline (the stop inside start), connecting, online, then one publish per round.
    const auto statuses = notes.statuses();
    ASSERT_GE(statuses.size(), 5u);
    EXPECT_EQ(statuses[0], ChannelStatus::offline);
    EXPECT_EQ(statuses[1], ChannelStatus::connecting);
    EXPECT_EQ(statuses[2], ChannelStatus::online);
    EXPECT_EQ(statuses[3], ChannelStatus::online);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, CarrierTest,
    ::testing::Values(
        Carrier{"visca_over_ip", ProtocolKind::genericVisca, ViscaTransport::encapsulatedUDP, false, true,
                "127.0.0.110"},
        Carrier{"raw_udp", ProtocolKind::genericVisca, ViscaTransport::rawUDP, false, false, "127.0.0.111"},
        Carrier{"raw_tcp", ProtocolKind::katoVision, ViscaTransport::rawTCP, true, false, "127.0.0.112"},
        // The OBSBOT kinds always use VISCA over IP, whatever the channel says.
        Carrier{"tail2_ignores_tcp", ProtocolKind::obsbotTail2, ViscaTransport::rawTCP, false, true,
                "127.0.0.113"},
        Carrier{"tail_air_ignores_raw_udp", ProtocolKind::obsbotTailAir, ViscaTransport::rawUDP, false, true,
                "127.0.0.114"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunFixture, ObsbotChannelsGetAnOscSocketOthersNone)
{
    auto& tail = camera("127.0.0.115");
    auto& generic = camera("127.0.0.116");
    auto a = channel(0, config("127.0.0.115", ProtocolKind::obsbotTailAir, ViscaTransport::encapsulatedUDP,
                               tail.udp_port()));
    auto b = channel(1, config("127.0.0.116", ProtocolKind::genericVisca, ViscaTransport::encapsulatedUDP,
                               generic.udp_port()));
    start(a);
    start(b);
    ASSERT_TRUE(eventually([&] { return status_is(a, ChannelStatus::online) && status_is(b, ChannelStatus::online); }));
    EXPECT_TRUE(clone_osc_socket(*a));
    EXPECT_FALSE(clone_osc_socket(*b));
    EXPECT_TRUE(clone_visca_link(*b));
    // Stopping takes both the OSC socket and the VISCA link out of the channel, so a later sender
    // finds none instead of a dead one.
    stop(a);
    EXPECT_FALSE(clone_osc_socket(*a));
    EXPECT_FALSE(clone_visca_link(*a));
}

TEST_F(RunFixture, LaterSlotsWaitTheirStaggerBeforeTheCadence)
{
    auto& cam = camera("127.0.0.117");
    // Index 3 gives a stagger of 3 × 225 ms = 675 ms, which spreads the polling of the slots;
    // index 0 would wait none.
    auto ch = channel(3, config("127.0.0.117", ProtocolKind::genericVisca, ViscaTransport::rawUDP, cam.udp_port()));
    start(ch);
    // 1 + 21 = 22 packets belong to the first inquiry and the full round, so r[21] is the last of
    // them and r[22] opens the next round. Raw UDP sends no sequence reset that would shift the
    // count.
    const std::size_t first = 1 + visca_round_kinds(ProtocolKind::genericVisca, false).size();
    ASSERT_TRUE(eventually([&] { return cam.received_count() >= first + 1; }));
    const auto r = cam.received();
    // From the end of the first full round to the next round: 3 × 225 ms + 1.8 s of clock time.
    const double gap = seconds(r[first].at - r[first - 1].at) * kSpeed;
    // 675 ms + 1800 ms = 2.475 s. The camera's times are real ones, so the 0.1 s of slack below is
    // 2 ms and the 3 s above is 60 ms for scheduling delays.
    EXPECT_GE(gap, 2.475 - 0.1);
    EXPECT_LT(gap, 2.475 + 3.0);
}

// ---- Reply application through the loop ------------------------------------------------

TEST_F(RunFixture, RecordingStoppedOnTheCameraIsReportedOnce)
{
    auto& cam = camera("127.0.0.118");
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.record = 1; });
    auto ch = channel(5, config("127.0.0.118", ProtocolKind::genericVisca, ViscaTransport::rawUDP, cam.udp_port()));
    start(ch);
    // The recording must have been seen before the camera stops it, or there would be no change to
    // report.
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).is_recording; }));
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.record = 0; });
    // Record is read by the full round, every eighth.
    ASSERT_TRUE(eventually([&] { return !snapshot_channel_state(*ch).is_recording; }));
    EXPECT_EQ(notes.stopped(), std::vector<std::size_t>{5});
}

TEST_F(RunFixture, ANewCameraDoesNotInheritTheOldOnesRecording)
{
    auto& old_cam = camera("127.0.0.131");
    old_cam.update_settings([](sim::ViscaCameraSettings& s) { s.record = 1; });
    auto& new_cam = camera("127.0.0.132");
    auto ch = channel(3, config("127.0.0.131", ProtocolKind::genericVisca, ViscaTransport::rawUDP, old_cam.udp_port()));
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).is_recording; }));
    ch->with_state([](ChannelState& s) { s.record_seconds = 42; });

    // The operator points the channel at another camera, which is not recording.
    Desk desk = default_desk();
    // Configs are matched to channels by position in the list passed, so the lone channel takes
    // entry 0 although its index is 3.
    desk.channels[0] = config("127.0.0.132", ProtocolKind::genericVisca, ViscaTransport::rawUDP, new_cam.udp_port());
    std::vector<ChannelPtr> one{ch};
    block_on(rt.executor(), apply_channel_configs(one, desk, false, DeskApplyHooks{}));
    // The flag must be gone once the apply returns. If it stayed true, the new camera's idle reply
    // would look like a recording that had just stopped and be reported.
    EXPECT_FALSE(snapshot_channel_state(*ch).is_recording);
    EXPECT_EQ(snapshot_channel_state(*ch).record_seconds, 0u);
    // Its first (full) round reads the recording state: nothing stopped.
    ASSERT_TRUE(eventually([&] {
        const auto k = asked(new_cam);
        return std::count(k.begin(), k.end(), K::Record) > 0 && status_is(ch, ChannelStatus::online);
    }));
    // The inquiry has arrived at the camera, but its reply may still be under way; 20 ms gives a
    // wrong report time to show.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(notes.stopped().empty());
}

// ---- Failure, loss, back-off and coming back -------------------------------------------

TEST_F(RunFixture, SilentCameraEndsFailedNoReplyThenComesBackAfterFiveSeconds)
{
    // Must be set before channel() hands it over. A loss takes 45 failures in a row, about 1.1 s
    // at 25 ms each.
    stand_ins.visca_exchange_deadline = 25ms;
    auto& cam = camera("127.0.0.120");
    std::atomic<int> watches{0}, watches_ended{0};
    stand_ins.card_record_watch = [&](std::string host, ChannelPtr) -> Async<void> {
        EXPECT_EQ(host, "127.0.0.120");
        ++watches;
        // Counts in its destructor, so an end by cancellation is seen as well as a normal return:
        // destroying the coroutine frame runs it.
        struct Ended {
            std::atomic<int>& n;
            ~Ended() { ++n; }
        } ended{watches_ended};
        // Even at 50 times speed this takes almost 29 minutes, so the watch can end within the
        // test only by being cancelled.
        co_await app_clock().sleep(std::chrono::hours(24));
    };
    auto ch = channel(0, config("127.0.0.120", ProtocolKind::obsbotTail2, ViscaTransport::encapsulatedUDP,
                                cam.udp_port()));
    start(ch);
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::online); }));
    ASSERT_TRUE(eventually([&] { return watches.load() == 1; }));
    ch->with_state([](ChannelState& s) {
        s.card = CardState{true, 100};
        s.record_seconds = 12;
    });

    cam.set_default_reaction(sim::ViscaReaction::silence());
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::failed, "No reply"); }));
    auto s = snapshot_channel_state(*ch);
    EXPECT_EQ(s.last_error, "No reply");
    EXPECT_FALSE(s.card.has_value());
    EXPECT_EQ(s.record_seconds, 0u);
    EXPECT_TRUE(s.diagnostics.unsupported.empty());
    EXPECT_FALSE(clone_visca_link(*ch));
    EXPECT_TRUE(eventually([&] { return watches_ended.load() == 1; }));

    cam.set_default_reaction(sim::ViscaReaction::normal());
    // Counts the earlier online publishes, so the wait below is met by a new one and not by those
    // from before the loss.
    const std::size_t online_before = published(ChannelStatus::online).size();
    ASSERT_TRUE(eventually([&] { return published(ChannelStatus::online).size() > online_before; }));
    EXPECT_TRUE(eventually([&] { return watches.load() == 2; }));

    // The wait between the loss and the next attempt was the first back-off again.
    const auto lost = published(ChannelStatus::failed, "No reply").at(0);
    const auto again = published(ChannelStatus::connecting);
    // The first "connecting" after the loss; the one of the first attempt lies before it and is
    // skipped.
    const auto next = *std::find_if(again.begin(), again.end(), [&](auto i) { return i > lost; });
    // Notification times are taken from the application clock, so no factor of kSpeed is needed.
    const double wait = seconds(notes.times()[next] - notes.times()[lost]);
    EXPECT_GE(wait, 5.0 - 0.1);
    EXPECT_LT(wait, 9.0);  // the grown back-off would be 10 s or more

    // Stopping ends the watch too (before the counters it uses go away).
    stop(ch);
    EXPECT_TRUE(eventually([&] { return watches_ended.load() == watches.load(); }));
}

TEST_F(RunFixture, CameraErrorOnTheFirstInquiryFailsWithItsText)
{
    auto& cam = camera("127.0.0.121");
    cam.set_unsupported(K::ExposureMode);
    auto ch = channel(0, config("127.0.0.121", ProtocolKind::genericVisca, ViscaTransport::rawUDP, cam.udp_port()));
    start(ch);
    // At least two, so the loop is seen to retry after a camera error and to fail again with the
    // same text.
    ASSERT_TRUE(eventually([&] { return published(ChannelStatus::failed, "Syntax error — command not supported").size() >= 2; }));
    EXPECT_FALSE(clone_visca_link(*ch));
    EXPECT_EQ(snapshot_channel_state(*ch).last_error, "Syntax error — command not supported");
}

TEST_F(RunFixture, UnreachableHostShowsTheTrimmedHost)
{
    // Nothing listens on this TCP port: the connection is refused at once.
    auto ch = channel(0, config(" \t127.0.0.122  ", ProtocolKind::genericVisca, ViscaTransport::rawTCP, 5999));
    start(ch);
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::failed, "Cannot reach 127.0.0.122"); }));
    EXPECT_EQ(snapshot_channel_state(*ch).last_error, "Cannot reach 127.0.0.122");
}

TEST_F(RunFixture, OscLookupFailureNamesTheHost)
{
    // The VISCA lookup answers a loopback address; the OSC endpoint's lookup fails with the
    // resolver's own text, which the operator must not see in its place.
    std::atomic<int> calls{0};
    // Call 0 is the VISCA lookup of the first attempt and succeeds; call 1 is the lookup for the
    // OSC endpoint and fails, as do the calls of later attempts.
    stand_ins.resolver = [&](const std::string&) -> Result<std::vector<asio::ip::address>> {
        if (calls++ == 0) return std::vector{asio::ip::make_address("127.0.0.123")};
        return make_error("Name or service not known");
    };
    auto ch = channel(0, config(" tail.example ", ProtocolKind::obsbotTailAir, ViscaTransport::encapsulatedUDP, 52381));
    start(ch);
    // Searches the published history rather than the current state: on a retry the VISCA lookup
    // fails already, and its message may replace this one.
    ASSERT_TRUE(eventually([&] { return !published(ChannelStatus::failed, "cannot resolve tail.example").empty(); }));
    EXPECT_TRUE(published(ChannelStatus::failed, "Name or service not known").empty());
}

TEST_F(RunFixture, TcpConnectGivesUpAfterTwoSeconds)
{
    // A listener that never accepts, its queue filled, so further connections hang.
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io);
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.123"), 0);
    listener.open(at.protocol());
    listener.bind(at);
    listener.listen(0);
    const auto port = listener.local_endpoint().port();
    // Non-blocking connects that are never waited for.
    std::vector<int> fillers;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(0x7F00007B);  // 127.0.0.123
    // With a backlog of 0 a single pending connection already fills the queue on Linux; three make
    // sure that it is full.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(20ms);

    auto ch = channel(0, config("127.0.0.123", ProtocolKind::genericVisca, ViscaTransport::rawTCP, port));
    // Measured on the steady clock because the two-second limit runs in real time: on the
    // application clock at 50 times speed it would be over after 40 ms.
    const auto started = std::chrono::steady_clock::now();
    start(ch);
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::failed, "Cannot reach 127.0.0.123"); }, 5s));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    for (int fd : fillers) ::close(fd);
}

TEST_F(RunFixture, BackoffGrowsToSixtySecondsAndResetsAfterOnline)
{
    // Waits of 210 s in total take 2.1 s at this speed. TearDown sets the clock back.
    app_clock().set_speed(100);
    std::mutex m;
    std::vector<Clock::time_point> attempts;
    std::atomic<int> online_at{-1};
    stand_ins.connections[ProtocolKind::onvif] = [&](ChannelPtr c, ChannelConfig) -> Async<bool> {
        std::size_t n;
        {
            std::lock_guard lk(m);
            attempts.push_back(app_clock().now());
            n = attempts.size();
        }
        // Attempt 7 goes online and then fails, and returns true; this is what sends the back-off
        // to its start. The other attempts return false and let it grow.
        if (static_cast<int>(n) == online_at.load()) {
            set_channel_status(*c, ChannelStatus::online, "");
            set_channel_status(*c, ChannelStatus::failed, "No reply");
            co_return true;
        }
        set_channel_status(*c, ChannelStatus::failed, "Camera has no PTZ service");
        co_return false;
    };
    online_at = 7;
    auto ch = channel(0, config("127.0.0.124", ProtocolKind::onvif, ViscaTransport::encapsulatedUDP, 80));
    start(ch);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return attempts.size() >= 9;
    }, 20s));
    stop(ch);
    std::lock_guard lk(m);
    // Waits after attempts 1..8: 5 10 20 40 60 60, then 5 after the one that was online,
    // then 10 again.
    const double want[] = {5, 10, 20, 40, 60, 60, 5, 10};
    // Nine attempts give eight waits. Doubling 40 would give 80, which is cut to 60; the wait
    // after attempt 7 starts over at 5.
    for (std::size_t i = 0; i < 8; ++i) {
        const double got = seconds(attempts[i + 1] - attempts[i]);
        EXPECT_GE(got, want[i] - 0.1) << i;
        // For a wait of 5 s the limit is 8.5 s and for 40 s it is 57.5 s, so the next step of 10
        // or 60 would fail.
        EXPECT_LT(got, want[i] * 1.4 + 1.5) << i;  // well below the next step
    }
    EXPECT_EQ(snapshot_channel_state(*ch).status, ChannelStatus::offline);
}

// The engine's table has a connection for every protocol kind: the VISCA kinds all use the
// VISCA connection, the others their own.
TEST(ConnectionTable, EveryProtocolKindHasItsConnection)
{
    // Goes through the numbers and not a list of names, so a protocol kind added without a table
    // entry fails here.
    for (std::size_t n = 0; n < kProtocolKindCount; ++n) {
        const auto kind = static_cast<ProtocolKind>(n);
        const ChannelConnectionFn connect = channel_connection_for(kind);
        ASSERT_NE(connect, nullptr) << n;
        const bool visca = kind == ProtocolKind::obsbotTail2 || kind == ProtocolKind::genericVisca ||
                           kind == ProtocolKind::katoVision || kind == ProtocolKind::obsbotTailAir;
        EXPECT_EQ(connect == &run_visca_connection, visca) << n;
    }
    EXPECT_EQ(channel_connection_for(ProtocolKind::onvif), &run_onvif_connection);
    EXPECT_EQ(channel_connection_for(ProtocolKind::panasonicHcRop), &run_hcrop_connection);
    EXPECT_EQ(channel_connection_for(ProtocolKind::panasonicAW),
              static_cast<ChannelConnectionFn>(&aw_poll));
}

// ---- Life cycle ------------------------------------------------------------------------

TEST_F(RunFixture, StopKeepsValuesAndErrorsAndPublishesOffline)
{
    auto& cam = camera("127.0.0.126");
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.iris = 7; });
    auto ch = channel(0, config("127.0.0.126", ProtocolKind::genericVisca, ViscaTransport::rawUDP, cam.udp_port()));
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).iris == 7; }));
    // State of two sorts is prepared: an error text that the stop has to keep, and a hold and a
    // running stepper that it has to clear.
    ch->with_state([](ChannelState& s) { s.last_error = "Camera busy"; });
    ch->with_held_fields([](HeldFields& h) { h.pending.insert(K::Iris); });
    ch->shutter_stepper.set_running(true);
    notes.clear();
    stop(ch);
    const auto s = snapshot_channel_state(*ch);
    EXPECT_EQ(s.status, ChannelStatus::offline);
    EXPECT_EQ(s.status_detail, "");
    EXPECT_EQ(s.iris, 7);
    EXPECT_EQ(s.last_error, "Camera busy");
    EXPECT_FALSE(ch->shutter_stepper.running());
    EXPECT_FALSE(channel_field_is_held(*ch, K::Iris));
    EXPECT_FALSE(clone_visca_link(*ch));
    // A round may have published just before the stop; "offline" is the last word.
    auto statuses = notes.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), ChannelStatus::offline);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ChannelStatus::offline), 1);
    // Nothing polls or publishes any more.
    const auto count = cam.received_count();
    const auto published_count = notes.publish_count();
    std::this_thread::sleep_for(100ms);  // several cadences at this clock speed
    EXPECT_EQ(cam.received_count(), count);
    EXPECT_EQ(notes.publish_count(), published_count);
    // Stopping an offline channel publishes again.
    stop(ch);
    EXPECT_EQ(notes.publish_count(), published_count + 1);
    EXPECT_EQ(notes.statuses().back(), ChannelStatus::offline);
}

TEST_F(RunFixture, StopDuringASlowLookupStaysOffline)
{
    // A lookup that outlasts the stop's wait: the loop it belongs to was aborted and must
    // publish nothing when the lookup finally fails.
    std::atomic<bool> release{false};
    std::atomic<int> entered{0}, returned{0};
    stand_ins.resolver = [&](const std::string&) -> Result<std::vector<asio::ip::address>> {
        ++entered;
        // A blocking sleep, which cancelling a coroutine cannot interrupt, just as with a real
        // lookup. The bound of 5000 × 2 ms = 10 s lets the thread finish even if the test fails
        // before setting release.
        for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
        ++returned;
        return make_error("Temporary failure in name resolution");
    };
    auto ch = channel(0, config("slow.example", ProtocolKind::genericVisca, ViscaTransport::rawUDP, 52381));
    start(ch);
    // Without this the stop could come before the lookup begins, and the test would pass without
    // trying the case.
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    stop(ch);
    EXPECT_TRUE(status_is(ch, ChannelStatus::offline));
    const auto after_stop = notes.publish_count();
    release = true;
    ASSERT_TRUE(eventually([&] { return returned.load() == 1; }));
    // Lets the aborted loop act on the failure if it still could; without the wait a late publish
    // would be missed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(notes.publish_count(), after_stop);
    EXPECT_TRUE(status_is(ch, ChannelStatus::offline));
    EXPECT_TRUE(published(ChannelStatus::failed, "Cannot reach slow.example").empty());
}

TEST_F(RunFixture, ChannelsThatMayNotRunStayOffline)
{
    auto disabled = config("127.0.0.127", ProtocolKind::genericVisca, ViscaTransport::rawUDP, 52381);
    disabled.is_enabled = false;
    // U+3000 is the full-width space; a host made of such blanks must count as empty.
    auto blank = config(" \u3000 ", ProtocolKind::genericVisca, ViscaTransport::rawUDP, 52381);
    auto a = channel(0, disabled);
    auto b = channel(1, blank);
    start(a);
    start(b);
    std::this_thread::sleep_for(50ms);
    // The two entries come from the stop inside start(); a "connecting" among them would mean that
    // a loop had run.
    EXPECT_EQ(notes.statuses(), (std::vector<ChannelStatus>{ChannelStatus::offline, ChannelStatus::offline}));
    EXPECT_FALSE(a->run_task.get().has_value());
    EXPECT_FALSE(b->run_task.get().has_value());
}

TEST_F(RunFixture, OverlappingStartsLeaveOneRunLoop)
{
    std::atomic<int> running{0}, most{0};
    stand_ins.connections[ProtocolKind::onvif] = [&](ChannelPtr c, ChannelConfig) -> Async<bool> {
        // Raised on entry and lowered whenever the coroutine frame goes, cancelled or not, so
        // running counts live connections.
        struct Count {
            std::atomic<int>& r;
            explicit Count(std::atomic<int>& r_, std::atomic<int>& m) : r(r_)
            {
                const int now = ++r;
                int prev = m.load();
                // Raises m to this call's count if that is higher. On failure
                // compare_exchange_weak loads the current m into prev, so a larger value set by
                // another thread is not overwritten by a smaller one.
                while (now > prev && !m.compare_exchange_weak(prev, now)) {}
            }
            ~Count() { --r; }
        } count(running, most);
        set_channel_status(*c, ChannelStatus::online, "");
        // Keeps the connection open so that a second loop, if one started, would overlap with it
        // and push most to 2.
        co_await app_clock().sleep(std::chrono::hours(24));
        co_return true;
    };
    auto ch = channel(2, config("127.0.0.128", ProtocolKind::onvif, ViscaTransport::encapsulatedUDP, 80));
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            // Eight threads with five calls each make 40 calls: 30 starts and 10 stops, shifted by
            // i so that both kinds meet.
            for (int k = 0; k < 5; ++k) {
                if ((i + k) % 4 == 3) stop(ch);
                else start(ch);
            }
        });
    for (auto& t : callers) t.join();
    // The last of the mixed calls may have been a stop, so one more start settles that a loop has
    // to be running.
    start(ch);
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), 1);
    EXPECT_EQ(most.load(), 1);
    stop(ch);
    EXPECT_TRUE(eventually([&] { return running.load() == 0; }));
}

TEST_F(RunFixture, ApplyRestartsOnlyOnConnectionFields)
{
    auto& cam = camera("127.0.0.130");
    std::vector<Desk> stored, saved;
    DeskApplyHooks hooks{
        .normalize = [](Desk d) { d.channels.resize(8, default_channel_config(8)); return d; },
        .store = [&](const Desk& d) -> Async<void> { stored.push_back(d); co_return; },
        .save = [&](const Desk& d) -> Async<void> { saved.push_back(d); co_return; },
    };
    Desk desk = default_desk();
    desk.channels[0] = config("127.0.0.130", ProtocolKind::genericVisca, ViscaTransport::rawUDP, cam.udp_port());
    std::vector<ChannelPtr> all;
    for (std::size_t i = 0; i < 8; ++i) all.push_back(channel(i, desk.channels[i]));
    block_on(rt.executor(), start_channels(all));
    ASSERT_TRUE(eventually([&] { return status_is(all[0], ChannelStatus::online); }));

    auto apply = [&](Desk d, bool force) {
        // Cleared first, so restarted() and the checks on notes.states() see just what came after
        // this apply began.
        notes.clear();
        return block_on(rt.executor(), apply_channel_configs(all, std::move(d), force, hooks));
    };
    // A restart begins with a stop, and a stop publishes "offline", so one such state is the sign
    // of a restart.
    auto restarted = [&] { return !published(ChannelStatus::offline).empty(); };

    // Name, user, password and white space around the host: no restart, new values kept.
    Desk renamed = desk;
    renamed.channels[0].name = "Wide";
    renamed.channels[0].username = "op";
    renamed.channels[0].password = "secret";
    renamed.channels[0].host = "  127.0.0.130\t";
    renamed.channels[0].record_armed = true;
    apply(renamed, false);
    EXPECT_FALSE(restarted());
    EXPECT_TRUE(status_is(all[0], ChannelStatus::online));
    EXPECT_EQ(clone_channel_config(*all[0]).name, "Wide");
    EXPECT_EQ(clone_channel_config(*all[0]).password, "secret");

    // A new transport restarts that channel only.
    Desk moved = renamed;
    moved.channels[0].visca_transport = ViscaTransport::encapsulatedUDP;
    apply(moved, false);
    EXPECT_TRUE(restarted());
    // A publish from an index other than 0 would mean that a channel with unchanged connection
    // fields had been touched.
    for (const auto& [index, s] : notes.states()) EXPECT_EQ(index, 0u);
    ASSERT_TRUE(eventually([&] { return status_is(all[0], ChannelStatus::online); }));
    // The first connection was raw UDP, which sends no reset, so the one reset belongs to the new
    // transport.
    EXPECT_EQ(cam.sequence_resets(), 1u);

    // Forced: every channel restarts; the one that may run comes back.
    const Desk result = apply(moved, true);
    std::set<std::size_t> offline;
    for (const auto& [index, s] : notes.states())
        if (s.status == ChannelStatus::offline) offline.insert(index);
    EXPECT_EQ(offline.size(), 8u);
    ASSERT_TRUE(eventually([&] { return status_is(all[0], ChannelStatus::online); }));
    EXPECT_EQ(result, moved);

    // Disabled: stopped and not started again.
    Desk off = moved;
    off.channels[0].is_enabled = false;
    apply(off, false);
    EXPECT_TRUE(status_is(all[0], ChannelStatus::offline));
    EXPECT_FALSE(all[0]->run_task.get().has_value());

    // A short desk is normalised before it is applied, stored and saved.
    Desk shorter = off;
    shorter.channels.resize(3);
    const Desk normalised = apply(shorter, false);
    EXPECT_EQ(normalised.channels.size(), 8u);
    // Five applies so far: renamed, moved, moved by force, off and shorter. Storing and saving
    // happen in each, with or without a restart.
    ASSERT_EQ(stored.size(), 5u);
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(stored.back(), normalised);
    EXPECT_EQ(saved.back(), normalised);
}

TEST_F(RunFixture, ApplyWithTheDeskStoreNormalisesStoresAndSaves)
{
    const auto dir = std::filesystem::temp_directory_path() / ("kelmar-channel-apply-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DeskStore store(dir / "desk.json", std::make_shared<MemoryCredentialStore>(), rt.blocking_pool());
    std::vector<ChannelPtr> all;
    for (std::size_t i = 0; i < 8; ++i) all.push_back(channel(i, default_channel_config(i + 1)));

    Desk desk = default_desk();
    desk.channels.resize(2);
    desk.channels[1].name = "Close-up";
    desk.view_mode = "sideways";
    const Desk result = block_on(rt.executor(), apply_channel_configs(all, store, desk, false));
    EXPECT_EQ(result.channels.size(), 8u);
    EXPECT_EQ(result.view_mode, "four");
    EXPECT_EQ(result.channels[1].name, "Close-up");
    // The store's own copy has to match what the apply returned, normalised and not as it was
    // passed in.
    EXPECT_EQ(block_on(rt.executor(), store.desk().copy()), result);
    EXPECT_EQ(clone_channel_config(*all[1]).name, "Close-up");
    // The file is read directly after the apply returns, so the save must be finished by then and
    // not merely under way.
    std::ifstream file(dir / "desk.json");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Close-up"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
