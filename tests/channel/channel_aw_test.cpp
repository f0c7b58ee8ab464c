// The AW status poll as the run loop's AW connection, against the simulated AW camera on
// loopback (127.0.0.210 .. 127.0.0.219), with app_clock() sped up.
#include "aw_camera/aw_camera.hpp"
#include "channel/aw_connection.hpp"
#include "connection_fixture.hpp"

#include <algorithm>

using namespace kelmar;
using namespace std::chrono_literals;
using kelmar::test_support::eventually;

namespace {

// Runs the real poll loop against a simulated AW camera. A test creates the camera first, since
// aw_channel reads the address and the port from it.
struct AwFixture : test_support::ConnectionFixture {
    std::unique_ptr<sim::AwCamera> cam;

    sim::AwCamera& camera(const std::string& address, bool legacy = false)
    {
        // Port 0 makes the system pick a free port; aw_channel asks the camera for the actual one.
        cam = std::make_unique<sim::AwCamera>(sim::AwCameraOptions{.address = address, .port = 0, .legacy = legacy});
        return *cam;
    }
    ChannelPtr aw_channel() { return channel(cam->address(), cam->port(), ProtocolKind::panasonicAW); }

    // The commands of the cycles after the opening (from the first "QRS" on).
    std::vector<std::string> cycle_commands() const
    {
        // Cuts off the power query and the probe that open a period. If no "QRS" was received,
        // find returns the end and the result is empty.
        auto all = cam->command_texts();
        const auto first = std::find(all.begin(), all.end(), "QRS");
        return {first, all.end()};
    }
};

// Order matters here, as the tests compare element by element. "QRS" must stay first and "#GI"
// last, because the helpers and the reopening test use them to find where a cycle starts and ends.
const std::vector<std::string> kNewerCycle{"QRS",    "QAF",    "QGU",    "QSJ:06", "QAW", "QSG:39", "QSG:3A",
                                           "QSJ:0F", "QSE:73", "QSL:B6", "#GZ",    "#GF", "#GI"};
// One query longer than the newer set, 14 against 13, and without a tracking query. It shares its
// first three queries and the closing head queries with the newer one.
const std::vector<std::string> kOlderCycle{"QRS", "QAF", "QGU", "QSH", "QSA:87", "QSD:B0", "QSD:B1",
                                           "QAW", "QRI", "QBI", "QTP", "#GZ",    "#GF",    "#GI"};

TEST_F(AwFixture, NewerCameraOpensAndPollsItsSetInOrder)
{
    camera("127.0.0.210");
    // Gains are offset by 0x800, so 80A is read back as a red gain of 10.
    cam->set_setting("SG:39", "80A");
    cam->set_setting("SL:B6", "1");
    // Zoom, focus and iris. 0xFFF is full zoom and reads as 12.0, while 0x555 is the low end of
    // the focus scale and reads as 0.
    cam->set_lens(0xFFF, 0x555, 0x800);
    auto ch = aw_channel();
    start(ch);
    // The counter goes up per finished cycle and not per query, so a value of 2 means two full
    // passes through the list.
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 2; }));
    const auto all = cam->command_texts();
    ASSERT_GE(all.size(), 2 + 2 * kNewerCycle.size());
    // The opening is the power query followed by one newer-set query, whose outcome decides which
    // cycle is used. Cycles therefore start at index 2.
    EXPECT_EQ(all[0], "#O");
    EXPECT_EQ(all[1], "QSG:39");
    EXPECT_TRUE(std::equal(kNewerCycle.begin(), kNewerCycle.end(), all.begin() + 2));
    EXPECT_TRUE(std::equal(kNewerCycle.begin(), kNewerCycle.end(), all.begin() + 2 + kNewerCycle.size()));

    const auto s = snapshot_channel_state(*ch);
    EXPECT_EQ(s.status, ChannelStatus::online);
    EXPECT_FALSE(s.aw_legacy);
    EXPECT_FALSE(ch->aw.aw_legacy.load());
    EXPECT_TRUE(s.exposure_auto);
    EXPECT_EQ(s.gain_raw, 128);
    EXPECT_EQ(s.gain_label, "AGC");
    EXPECT_EQ(s.shutter_label, "1/60");
    // The poll delivers a label; the code is looked up from it, and 1/60 is code 30.
    EXPECT_EQ(s.shutter_code, 30);
    EXPECT_EQ(s.rb_red, 10);
    EXPECT_EQ(s.rb_blue, 0);
    EXPECT_TRUE(s.ai_tracking);
    EXPECT_DOUBLE_EQ(s.zoom_ratio, 12.0);
    EXPECT_EQ(s.diagnostics.feedback.at("Zoom"), "0xfff");
    EXPECT_EQ(s.focus_position, 0);
    EXPECT_EQ(s.iris, 0x800);
    EXPECT_TRUE(clone_aw_client(*ch));
}

TEST_F(AwFixture, OlderCameraGetsTheOlderSetForTheWholePeriod)
{
    camera("127.0.0.211", true);
    auto ch = aw_channel();
    // Set beforehand so that the check for false below proves the older set clears tracking, and
    // does not just see the default.
    ch->with_state([](ChannelState& s) { s.ai_tracking = true; });
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 2; }));
    const auto cycles = cycle_commands();
    ASSERT_GE(cycles.size(), 2 * kOlderCycle.size());
    EXPECT_TRUE(std::equal(kOlderCycle.begin(), kOlderCycle.end(), cycles.begin()));
    // The opening probe does send "QSG:39" once, but cycle_commands starts after it, so the count
    // must be zero even for that query.
    for (const char* newer : {"QSJ:06", "QSG:39", "QSE:73", "QSL:B6"})
        EXPECT_EQ(std::count(cycles.begin(), cycles.end(), newer), 0) << newer;
    const auto s = snapshot_channel_state(*ch);
    EXPECT_TRUE(s.aw_legacy);
    EXPECT_TRUE(ch->aw.aw_legacy.load());
    EXPECT_FALSE(s.ai_tracking);
    EXPECT_EQ(s.color_temperature, 3200);  // table entry 0x38
    EXPECT_EQ(s.rb_red, 0);                // 0x96 - 150
    EXPECT_EQ(s.saturation, 0);            // 0x80 - 128
    EXPECT_EQ(s.shutter_label, "Off");
}

TEST_F(AwFixture, ACameraThatTimesOutOnTheProbeGetsTheNewerSet)
{
    camera("127.0.0.212");
    cam->set_answer("QSG:39", {.body = "", .status = 200, .silent = true});
    auto ch = channel(cam->address(), cam->port(), ProtocolKind::panasonicAW);
    // Replaces the connection for this kind with the same aw_poll given 300 ms, so the unanswered
    // probe is over quickly.
    ch->stand_ins.connections[ProtocolKind::panasonicAW] = [](ChannelPtr c, ChannelConfig cfg) {
        return aw_poll(std::move(c), std::move(cfg), std::chrono::milliseconds(300));
    };
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1; }));
    // Silence on the probe is not taken as a sign of the older set; the poll goes on with the
    // newer queries.
    EXPECT_FALSE(snapshot_channel_state(*ch).aw_legacy);
    const auto cycles = cycle_commands();
    EXPECT_GE(std::count(cycles.begin(), cycles.end(), "QSJ:06"), 1);
}

TEST_F(AwFixture, CyclesArePausedOnePointEightSecondsApart)
{
    camera("127.0.0.213");
    auto ch = aw_channel();
    start(ch);
    ASSERT_TRUE(eventually([&] { return publish_times(ChannelStatus::online).size() >= 5; }));
    const auto t = publish_times(ChannelStatus::online);
    // The gap between the first two publishes is left out. From there on 1.75 s leaves a little
    // slack below the 1.8 s pause, and the wide upper limit allows for a slow machine.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_GE(seconds(t[i] - t[i - 1]), 1.75) << i;
        EXPECT_LT(seconds(t[i] - t[i - 1]), 6) << i;
    }
}

TEST_F(AwFixture, AFailedPowerQueryFailsWithItsTextAndTheBackOffGrows)
{
    camera("127.0.0.214");
    cam->set_login_required(true);
    auto ch = aw_channel();
    start(ch);
    // Three failures are needed to measure two waits, the first one and the longer one after it.
    ASSERT_TRUE(eventually([&] { return published(ChannelStatus::failed, "HTTP 401") >= 3; }, 20s));
    EXPECT_FALSE(clone_aw_client(*ch));
    const auto t = publish_times(ChannelStatus::failed);
    // 5 s, then 10 s between attempts.
    EXPECT_GE(seconds(t[1] - t[0]), 4.9);
    EXPECT_GE(seconds(t[2] - t[1]), 9.9);
    const auto texts = cam->command_texts();
    // A failed power query ends the attempt at once: neither the probe nor a cycle query follows
    // it.
    EXPECT_TRUE(std::all_of(texts.begin(), texts.end(), [](const std::string& c) { return c == "#O"; }));
}

TEST_F(AwFixture, ThreeFailedFirstQueriesEndThePeriodAndItReopensAfterFiveSeconds)
{
    camera("127.0.0.215");
    auto ch = aw_channel();
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1; }));
    // Set after one good cycle, so the errors hit a running period and not its opening. An "er2"
    // answer to the first query counts as a failure just as silence would.
    cam->set_answer("QRS", {.body = "er2", .status = 200, .silent = false});
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::failed, "No reply"); }));
    // Restores normal answers during the wait of five seconds, so the next opening can succeed.
    cam->clear_answers();
    EXPECT_FALSE(clone_aw_client(*ch));
    // The failures before it skipped their cycles: nothing more was asked or published.
    const auto texts = cam->command_texts();
    // base() of the reverse iterator points just past the last "#GI", the end of the last complete
    // cycle.
    const auto last_ok = std::find(texts.rbegin(), texts.rend(), "#GI").base();
    // If the poll has not reopened yet, this is the end of the list and the range below is still
    // valid.
    const auto reopened = std::find(last_ok, texts.end(), "#O");
    EXPECT_EQ(std::vector<std::string>(last_ok, reopened), (std::vector<std::string>{"QRS", "QRS", "QRS"}));

    // The measured time turns positive once an online publish follows the failure, so this waits
    // for the reopening itself.
    ASSERT_TRUE(eventually([&] { return seconds_between(ChannelStatus::failed, "No reply", ChannelStatus::online) > 0; }));
    const double waited = seconds_between(ChannelStatus::failed, "No reply", ChannelStatus::online);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 9);
}

// ---- Decoding a cycle ------------------------------------------------------------------

struct AwDecodeFixture : ::testing::Test {
    // Declared before the channel, which is made from it; members are destroyed in reverse order,
    // so the runtime outlives the channel.
    Runtime rt{1, 1};
    ChannelPtr ch = make_camera_channel(0, default_channel_config(1), {}, {}, rt);

    // The state is passed by value, so each call starts from defaults unless a test hands one in.
    // The channel is shared between calls, and what decoding stores there carries over.
    ChannelState decode(const AwReplies& replies, bool legacy = false, AwHeld held = {}, ChannelState s = {})
    {
        apply_aw_replies(*ch, s, replies, legacy, held);
        return s;
    }
};

TEST_F(AwDecodeFixture, GainLabels)
{
    // Replies are hex: 0x08 is 0dB and 0x32 is 50, which gives 50 - 8 = 42dB. 0x33 lies past the
    // last label and is shown as it is.
    const std::pair<const char*, const char*> rows[] = {
        {"OGU:80", "AGC"}, {"OGU:08", "0dB"}, {"OGU:32", "42dB"}, {"OGU:33", "0x33"}};
    for (const auto& [reply, label] : rows) EXPECT_EQ(decode({{"QGU", reply}}).gain_label, label) << reply;
    decode({{"QGU", "OGU:10"}});
    EXPECT_EQ(ch->aw.aw_gain.load(), 0x10);
    decode({{"QGU", "OGU:80"}});
    EXPECT_EQ(ch->aw.aw_gain.load(), 0x10);  // automatic gain is not a manual gain
}

TEST_F(AwDecodeFixture, ValuesAndTheirLimits)
{
    // A shutter label outside the code table leaves the code.
    auto s = decode({{"QSJ:06", "OSJ:06:7D"}});
    // 0x7D is 125 and gives the label 1/125, which has no code.
    EXPECT_EQ(s.shutter_label, "1/125");
    EXPECT_EQ(s.shutter_code, ChannelState{}.shutter_code);
    // Older set: colour temperature by table index; 121 is outside it.
    EXPECT_EQ(decode({{"QSD:B1", "OSD:B1:00"}}, true).color_temperature, 2000);
    EXPECT_EQ(decode({{"QSD:B1", "OSD:B1:79"}}, true).color_temperature, ChannelState{}.color_temperature);
    // The offset is 128 and the result is limited to -99..40: 0x00 would be -128 and becomes -99,
    // while 0xFF would be 127 and becomes 40.
    EXPECT_EQ(decode({{"QSD:B0", "OSD:B0:00"}}, true).saturation, -99);
    EXPECT_EQ(decode({{"QSD:B0", "OSD:B0:FF"}}, true).saturation, 40);
    // Older white-balance numbers.
    EXPECT_EQ(decode({{"QAW", "OAW:3"}}, true).wb_mode, 2);
    // The older numbers from 2 up are one higher than the state's: 3 is mode 2 there, but mode 3
    // in the newer set.
    EXPECT_EQ(decode({{"QAW", "OAW:2"}}, true).wb_mode, 1);
    EXPECT_EQ(decode({{"QAW", "OAW:3"}}).wb_mode, 3);
    // Gains around their offsets.
    EXPECT_EQ(decode({{"QSG:39", "OSG:39:FFF"}}).rb_red, 150);
    // The older levels are offset by 150, so a reply of 000 means -150.
    EXPECT_EQ(decode({{"QTP", "OTP:000"}}, true).brightness, -150);
    // Signed hex at the ends of the 32-bit range neither wraps nor overflows.
    EXPECT_EQ(decode({{"QSG:39", "OSG:39:-80000000"}}).rb_red, -150);
    EXPECT_EQ(decode({{"QSJ:0F", "OSJ:0F:7FFFFFFF"}}).brightness, 150);
    // The lowest 32-bit number minus 128 does not fit in 32 bits, so the offset has to be taken
    // off without overflow before the limit is applied.
    EXPECT_EQ(decode({{"QSD:B0", "OSD:B0:-80000000"}}, true).saturation, -99);
    // Head positions.
    EXPECT_EQ(decode({{"GF", "gfFFF"}}).focus_position, 100);
    EXPECT_EQ(decode({{"GF", "gf555"}}).focus_position, 0);
    // Three of the four digits count: FFF0 is read as FFF, or 4095. In the last iris case 000 is
    // raised to the low end of the scale, 0x555 or 1365.
    EXPECT_EQ(decode({{"GI", "giFFF0"}}).iris, 4095);
    EXPECT_EQ(decode({{"GI", "gi10"}}).iris, ChannelState{}.iris);  // too short
    EXPECT_EQ(decode({{"GI", "gi0000"}}).iris, 1365);
    // Unreadable numbers change nothing.
    EXPECT_EQ(decode({{"QGU", "OGU:zz"}}).gain_label, "");
    ChannelState manual;
    // The default is true, so starting from false is what makes a decoded "1" visible. The space
    // in "ORS: 1" makes that number unreadable, and the false stays.
    manual.exposure_auto = false;
    EXPECT_FALSE(decode({{"QRS", "ORS: 1"}}, false, {}, manual).exposure_auto);
    EXPECT_TRUE(decode({{"QRS", "ORS:1"}}, false, {}, manual).exposure_auto);
}

TEST_F(AwDecodeFixture, TrackingKeepsItsLastValueWhenItsQueryFailsOrIsUnreadable)
{
    ChannelState tracking;
    tracking.ai_tracking = true;
    // An empty reply map is how a failed query looks to the decoder.
    EXPECT_TRUE(decode({}, false, {}, tracking).ai_tracking);
    EXPECT_TRUE(decode({{"QSL:B6", "OSL:B6:x"}}, false, {}, tracking).ai_tracking);
    EXPECT_FALSE(decode({{"QSL:B6", "OSL:B6:0"}}, false, {}, tracking).ai_tracking);
    // The older set has no tracking at all.
    EXPECT_FALSE(decode({}, true, {}, tracking).ai_tracking);
}

TEST_F(AwDecodeFixture, DraggingHoldsThePictureLevelsButNotTheWhiteBalanceMode)
{
    ch->with_held_fields([](HeldFields& h) { h.interactions = 1; });
    // A snapshot of the holds; it has to be taken again after the held fields change, as is done
    // further down.
    const AwHeld held = aw_held_fields(*ch);
    ChannelState mine;
    mine.rb_red = 12;
    // 820 would decode to 0x820 - 0x800 = 32. While dragging, the user's 12 stays, but the mode
    // and the gain are still taken from the camera.
    const auto s = decode({{"QSG:39", "OSG:39:820"}, {"QAW", "OAW:2"}, {"QGU", "OGU:10"}}, false, held, mine);
    EXPECT_EQ(s.rb_red, 12);
    EXPECT_EQ(s.wb_mode, 2);
    EXPECT_EQ(s.gain_raw, 0x10);
    // Its own hold keeps the mode, and the gain.
    ch->with_held_fields([](HeldFields& h) {
        h.interactions = 0;
        h.pending = {ViscaInquiry::WhiteBalanceMode, ViscaInquiry::Gain};
    });
    // The same replies with the opposite result: with the drag over, red takes 32, and the two
    // pending fields keep the values they had in `mine`.
    const auto t = decode({{"QSG:39", "OSG:39:820"}, {"QAW", "OAW:2"}, {"QGU", "OGU:10"}}, false, aw_held_fields(*ch), mine);
    EXPECT_EQ(t.rb_red, 32);
    EXPECT_EQ(t.wb_mode, 0);
    EXPECT_EQ(t.gain_raw, 0);
}

}  // namespace
