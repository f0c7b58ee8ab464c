// The action executor against simulated VISCA, ONVIF and AW cameras on loopback: what
// reaches each camera for every action kind on each camera kind, the order of drive
// starts and stops from concurrent tasks, and the conversions that must not overflow.
#include "channel/action_paths.hpp"
#include "channel/action_values.hpp"
#include "channel/channel.hpp"
#include "channel/executor.hpp"
#include "channel/executor_rows.hpp"
#include "desk/protocol_kinds.hpp"
#include "aw_camera/aw_camera.hpp"
#include "hcrop_camera/hcrop_camera.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "onvif_camera/onvif_camera.hpp"
#include "recording_notifier.hpp"
#include "transport/aw.hpp"
#include "transport/hcrop.hpp"
#include "transport/onvif.hpp"
#include "transport/osc.hpp"
#include "transport/visca_link.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

using PK = ProtocolKind;
using A = ActionKind;

// The two ends of the 32-bit range. The tests below use them as arguments and as action values,
// because code that subtracts 1, multiplies by 100 or narrows to a byte before limiting would wrap
// there.
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// ---- Pure tables and conversions --------------------------------------------------------

TEST(ActionValues, RowTableHasEveryKindInOrder)
{
    // Casting each index to the enum and back proves that a row sits at the position of its own
    // kind. A kind inserted in the enum without its row in the same place shifts the rows behind
    // it and fails here.
    for (std::size_t i = 0; i < kActionKindCount; ++i)
        EXPECT_EQ(static_cast<std::size_t>(action_row(static_cast<A>(i)).kind), i);
    // The table is made of two groups of rows, and their sizes must add up to the number of kinds.
    // A row left out of both groups shows up as a sum that is too small.
    EXPECT_EQ(exposure_picture_rows().size() + motion_tracking_rows().size(), kActionKindCount);
}

// The arguments are the shutter mode, which picks the table, the current value, and true for one
// step up or false for one step down. The result is a neighbouring entry of that table, not the
// value plus or minus one.
TEST(ActionValues, AwShutterSteps)
{
    // Table B (mode 7): 0 2 4 5 6 7 8 9 10.
    EXPECT_EQ(aw_shutter_step(7, 4, true), 5);
    // Down from 4 gives 2, because the table has no 3.
    EXPECT_EQ(aw_shutter_step(7, 4, false), 2);
    // At either end a further step stays put: 10 has no entry above it and 0 none below.
    EXPECT_EQ(aw_shutter_step(7, 10, true), 10);
    EXPECT_EQ(aw_shutter_step(7, 0, false), 0);
    // A value outside the table goes to the second step either way.
    EXPECT_EQ(aw_shutter_step(7, 1, true), 2);
    // 1 lies between 0 and 2 but is no entry itself, so the direction is ignored. The
    // nudge_shutter_aw_legacy_off_table row sends OSH:2 for the same reason.
    EXPECT_EQ(aw_shutter_step(7, 1, false), 2);
    // Modes 2 and 3 use tables of their own, so the same kind of step can land on another value
    // than in mode 7.
    EXPECT_EQ(aw_shutter_step(2, 2, true), 3);   // table A
    EXPECT_EQ(aw_shutter_step(3, 0, true), 3);   // table C
    // Two fallbacks act together here: mode -5 selects table C, and 99 is not in it, so the answer
    // is the second step of table C, the same 3 that the line above reaches from 0.
    EXPECT_EQ(aw_shutter_step(-5, 99, true), 3); // anything else is table C
}

// Two different conversions: AW takes an index into a list of temperatures and picks the nearest
// entry, while VISCA takes the temperature itself, rounded down to a whole hundred and kept within
// 2000 to 10000.
TEST(ActionValues, ColorTemperatures)
{
    // The index is what the legacy rows send in hexadecimal: 88 is 058, so setting 5250 there
    // gives OSD:B1:058. One step down from 5200 gives 057.
    EXPECT_EQ(aw_color_temperature_index(5250), 88u);  // 5200 wins the tie with 5300
    EXPECT_EQ(aw_color_temperature_index(2005), 0u);
    // Values beyond the list take its last index, 120, which is the 078 in the ct_aw_legacy row.
    EXPECT_EQ(aw_color_temperature_index(20000), 120u);
    // Both ends of the integer range must settle on the first and last entries. A distance to an
    // entry worked out in 32 bits could overflow for these two inputs.
    EXPECT_EQ(aw_color_temperature_index(kMin32), 0u);
    EXPECT_EQ(aw_color_temperature_index(kMax32), 120u);
    // Rounding goes down, not to the nearest: 2050 gives 2000 and 6789 gives 6700. The packet then
    // carries 6700 as 0x1A2C, one hexadecimal digit per byte: 01 0A 02 0C.
    EXPECT_EQ(visca_color_temperature(2050), 2000);
    EXPECT_EQ(visca_color_temperature(6789), 6700);
    EXPECT_EQ(visca_color_temperature(12000), 10000);
    EXPECT_EQ(visca_color_temperature(kMax32), 10000);
    // A nudge lands on a whole hundred even from an uneven start, so 5555 goes up to 5600 and not
    // to 5655. The ct_nudge_up row shows it on the wire as 01 05 0E 00, which is 0x15E0.
    EXPECT_EQ(visca_color_temperature_nudge(5555, true), 5600);
    EXPECT_EQ(visca_color_temperature_nudge(2050, false), 2000);
    // Nudging outward from the extremes must not overflow while adding or subtracting the step;
    // the result is simply the nearer limit.
    EXPECT_EQ(visca_color_temperature_nudge(kMax32, true), 10000);
    EXPECT_EQ(visca_color_temperature_nudge(kMin32, false), 2000);
}

// Maps a picture value of 0 to 100 onto 0 to 15 for ONVIF, rounding to the nearest whole number
// and limiting what lies outside.
TEST(ActionValues, OnvifScales)
{
    // 50 is 7.5 on the smaller scale and rounds up to 8, the value the contrast_onvif row expects
    // in its envelope.
    EXPECT_EQ(onvif_picture_value(50), 8);
    EXPECT_EQ(onvif_picture_value(100), 15);
    EXPECT_EQ(onvif_picture_value(kMax32), 15);
    EXPECT_EQ(onvif_picture_value(kMin32), 0);
}

// The iris range belongs to the protocol kind and is optional. setIris relies on it in the case
// table: 20 becomes 17 on generic VISCA, and 100 becomes 1365 on AW, sent as 555 in hexadecimal.
TEST(ActionValues, IrisLimits)
{
    EXPECT_EQ(protocol_kind_row(PK::genericVisca).iris->highest, 17);
    EXPECT_EQ(protocol_kind_row(PK::panasonicAW).iris->lowest, 1365);
    EXPECT_EQ(protocol_kind_row(PK::onvif).iris->highest, 13);
    EXPECT_EQ(protocol_kind_row(PK::panasonicHcRop).iris->lowest, 1695);
    // No range means the kind has no iris control. The iris_obsbot row checks the result: nothing
    // is sent and the state keeps its initial iris.
    EXPECT_FALSE(protocol_kind_row(PK::obsbotTail2).iris);
    EXPECT_FALSE(protocol_kind_row(PK::obsbotTailAir).iris);
}

// Values at the ends of the 32-bit range, and not-a-number zoom ratios, give the nearest
// value in range instead of wrapping.
TEST(ActionValues, ConversionsSaturate)
{
    // A preset number counts from 1 and a slot from 0, so the slot is the number minus one, held
    // between 0 and the given highest slot. Subtracting first would overflow for the lowest
    // integer, which must give slot 0.
    EXPECT_EQ(preset_slot(kMin32, 255), 0);
    EXPECT_EQ(preset_slot(kMax32, 99), 99);
    // A number in range is only shifted, 150 to 149, which is the 95 in the recall_visca_150
    // packet. With 99 as the highest slot, AW ends at 99 for the same number.
    EXPECT_EQ(preset_slot(150, 255), 149);
    // The slot is the sixth byte of the packet. Here it must be 00 and not the low byte of a
    // wrapped number.
    EXPECT_EQ(visca_preset_recall(kMin32), (ViscaBytes{0x81, 0x01, 0x04, 0x3F, 0x02, 0x00, 0xFF}));
    // Each result is compared with the end of the range on the side where the true result would
    // lie, so the sign is kept when the arithmetic runs out of room.
    EXPECT_EQ(saturating_mul(kMax32, 100), kMax32);
    EXPECT_EQ(saturating_mul(kMin32, 100), kMin32);
    EXPECT_EQ(saturating_add(kMax32, 1), kMax32);
    EXPECT_EQ(saturating_add(kMin32, -1), kMin32);
    // Comparisons with not-a-number are false, so an ordinary clamp would hand it back unchanged.
    // It has to be caught separately, and it becomes the lowest ratio, 1.0.
    EXPECT_EQ(clamp_zoom_ratio(std::numeric_limits<double>::quiet_NaN()), 1.0);
    // The limit must be applied while the value is still a floating-point number, since converting
    // 1e300 to an integer first is undefined in C++.
    EXPECT_EQ(clamp_zoom_ratio(1e300), 12.0);
    EXPECT_EQ(clamp_zoom_ratio(-1e300), 1.0);
    // An AW drive value is 50 for standing still, plus or minus a speed between 1 and 49. The sign
    // of the first argument gives the side, so the lowest inputs give 50 - 1 = 49 and the highest
    // 50 + 49 = 99.
    EXPECT_EQ(aw_drive_value(kMin32, kMin32), 49);
    EXPECT_EQ(aw_drive_value(kMax32, kMax32), 99);
    // A negative number would otherwise bring a minus sign into a command that has room for two
    // digits only.
    EXPECT_EQ(two_digits(-7), "00");
    // The second argument is the width, filled up with zeros on the left: 300 is 12C and fills
    // three places, while 8 needs one zero to fill two.
    EXPECT_EQ(upper_hex(300, 3), "12C");
    EXPECT_EQ(upper_hex(8, 2), "08");
}

// ---- Against simulated cameras ----------------------------------------------------------

std::string hex(const ViscaBytes& b) { return visca_hex(b); }

// The simulated cameras one suite shares. Ports are asked for as 0 and read back through the
// camera objects when a channel is connected, so a test must not assume a fixed port for them.
struct Cameras {
    // Each simulated camera on its own loopback address (127.0.0.240 .. 127.0.0.249 are
    // this file's).
    sim::ViscaCamera visca{sim::ViscaCameraOptions{.address = "127.0.0.240", .udp_port = 0, .tcp_port = std::nullopt}};
    // The plain and the legacy camera exist side by side because the same action is worded
    // differently for each: brightness goes out as OSJ:0F on the plain one and as OTP on the
    // legacy one.
    sim::AwCamera aw_plain{sim::AwCameraOptions{.address = "127.0.0.241", .port = 0}};
    sim::AwCamera aw_legacy{sim::AwCameraOptions{.address = "127.0.0.242", .port = 0, .legacy = true}};
    sim::OnvifCamera onvif{sim::OnvifCameraOptions{.address = "127.0.0.243", .port = 0}};
    sim::ObsbotCamera obsbot{sim::ObsbotCameraOptions{.address = "127.0.0.247", .port = 0}};

    // Runs before each test, because the cameras live for the whole suite and would otherwise
    // still hold the previous test's traffic. It does not reset the VISCA default reaction or the
    // scripted AW answers, so a test that sets one of these must put it back itself.
    void clear()
    {
        visca.clear_received();
        aw_plain.clear_commands();
        aw_legacy.clear_commands();
        onvif.clear_calls();
        obsbot.clear_requests();
        obsbot.clear_answers();
        // Tests start with a card in the OBSBOT camera. The record_tail2_refused row takes it out,
        // and this puts one back for whichever test comes next.
        obsbot.set_card(sim::ObsbotCard{});
        if (obsbot.recording()) obsbot.set_recording(false);
    }
};

// The commands (81 01 ...) the VISCA camera received, in order; inquiries left out.
std::vector<std::string> visca_commands(const sim::ViscaCamera& cam)
{
    // Keeps packets whose second byte is 01 and drops inquiries, so a state read made during an
    // action does not disturb the expected list. The length is tested first, so a packet of one
    // byte is not read past its end.
    std::vector<std::string> out;
    for (const auto& r : cam.received())
        if (r.packet.size() >= 2 && r.packet[1] == 0x01) out.push_back(hex(r.packet));
    return out;
}

// "Operation" or "Operation|fragment of its envelope" for each ONVIF call but the reads.
std::vector<std::string> onvif_calls(const sim::OnvifCamera& cam)
{
    // An operation that begins with "Get" is a read and is left out. The envelope stays attached
    // behind the bar so that a row can look for a fragment of it.
    std::vector<std::string> out;
    for (const auto& c : cam.calls())
        if (c.operation.rfind("Get", 0) != 0) out.push_back(c.operation + "|" + c.envelope);
    return out;
}

// The connection a case's channel holds: none, one of the slots, or (obsbot) only the
// configured host of the camera's HTTP interface.
enum class Link { none, visca, aw, aw_legacy, onvif, obsbot };

// "METHOD path|body" of each request the OBSBOT camera received.
std::vector<std::string> obsbot_requests(const sim::ObsbotCamera& cam)
{
    // Requests are not filtered here: a read made over HTTP during an action would count against
    // the row's expected list as well.
    std::vector<std::string> out;
    for (const auto& r : cam.requests()) out.push_back(r.method + " " + r.path + "|" + r.body);
    return out;
}

// Makes channels that hold a ready connection but are not started, then runs single actions on
// them to the end. A test can therefore tie what a camera receives to the action it ran. The
// cameras are shared by the suite, while the recorder, the run time and the channels are new for
// each test.
struct ExecutorFixture : ::testing::Test {
    // Declared before the run time on purpose: members are destroyed in reverse order, so the run
    // time goes first while the recorder its channels report to still exists.
    test_support::RecordingNotifier notes;
    // Static so that one set of cameras serves the whole suite, and a pointer so that they are
    // made in SetUpTestSuite and not during static initialisation. The suites derived from this
    // fixture share the same variable.
    static inline std::unique_ptr<Cameras> cams;
    Runtime rt{2, 2};

    static void SetUpTestSuite() { cams = std::make_unique<Cameras>(); }
    // Destroys the cameras at the end of the suite, so that their loopback addresses are free
    // before another suite makes its own set.
    static void TearDownTestSuite() { cams.reset(); }
    void SetUp() override
    {
        // Waits measured on this clock pass 50 times as fast, which keeps the reply timeouts and
        // focus step pauses short. Limits taken from steady_clock or from a socket still run in
        // real time.
        app_clock().set_speed(50);
        cams->clear();
    }
    // The clock is reached through a free function and outlives the fixture, so the speed has to
    // go back to 1 or later tests would run on fast time.
    void TearDown() override { app_clock().set_speed(1); }

    // Builds a channel for one kind, lets the caller prepare its state, then places a connection
    // of the chosen sort straight into its slot. The checks in here are EXPECT and not ASSERT
    // because an ASSERT returns without a value, which a function returning a channel does not
    // allow; hence the extra test of made before each use.
    ChannelPtr channel(PK kind, Link link, const std::function<void(ChannelState&)>& prepare = {})
    {
        ChannelConfig c = default_channel_config(1);
        c.protocol_kind = kind;
        c.is_enabled = true;
        // The OBSBOT recording request goes to the configured host over HTTP, so the host is set
        // and no slot is filled. The other links leave the host at its default.
        if (link == Link::obsbot) c.host = cams->obsbot.host();
        auto ch = make_camera_channel(0, c, notes.state_notifier(), notes.stopped_notifier(), rt);
        // The state is changed directly and not through an action, so the preparation itself
        // publishes nothing and sends nothing.
        if (prepare) ch->with_state(prepare);
        switch (link) {
        case Link::none:
        case Link::obsbot: break;
        case Link::visca: {
            // The camera chose its own UDP port, so it is read back from the camera object here.
            const SocketAddress camera{asio::ip::make_address(cams->visca.address()), cams->visca.udp_port()};
            auto made = block_on(rt.executor(), visca_connect(camera, ViscaCarrierKind::rawUDP));
            EXPECT_TRUE(made.ok());
            // The slot is filled through its accessor, as the channel's own code shares it. The
            // OSC test later adds a second connection to the same slot without disturbing this
            // link.
            if (made.ok()) ch->visca.connection.with([&](CameraChannel::Visca::Connection& c) { c.link = *made; });
            break;
        }
        // Both AW links differ only in the camera they talk to and in the flag set below.
        case Link::aw:
        case Link::aw_legacy: {
            auto& cam = link == Link::aw ? cams->aw_plain : cams->aw_legacy;
            auto made = AwClient::create(cam.address(), cam.port());
            EXPECT_TRUE(made.ok());
            if (made.ok()) ch->aw.client.set(*made);
            // This flag makes the actions use the legacy wording. It must agree with the camera
            // chosen above, or the commands would be recorded by the wrong kind of camera.
            ch->aw.aw_legacy = link == Link::aw_legacy;
            break;
        }
        case Link::onvif: {
            auto made = block_on(rt.executor(), onvif_connect(cams->onvif.address(), cams->onvif.port()));
            EXPECT_TRUE(made.ok());
            // The channel has just been made and nothing else holds its session lock, so trying
            // once is enough.
            if (made.ok()) *ch->onvif.session.try_lock().value() = *made;
            // Connecting has its own conversation with the camera. Dropping it here leaves the
            // recorded calls to the action alone.
            cams->onvif.clear_calls();
            break;
        }
        }
        return ch;
    }

    // Returns when the action has finished, so its requests and state changes can be checked
    // straight away. An effect the action leaves for later, such as the focus stop on AW, still
    // has to be waited for.
    void run(const ChannelPtr& ch, Action a) { block_on(rt.executor(), run_channel_action(ch, std::move(a))); }
};

// One row of the table. Rows are filled in by position, so a row that needs only a later member
// must write {} for those in between; trailing members may be left out.
struct Case {
    const char* name;
    PK kind;
    Link link;
    Action action;
    // VISCA and AW texts must match exactly and in order. For ONVIF and OBSBOT the operation must
    // match, while the fragment may stand anywhere in the call. An empty list means that nothing
    // may be sent.
    std::vector<std::string> sent;  // VISCA packets, AW command texts or ONVIF "Operation|fragment"
    // Changes the state before the action runs, for example gain_raw = 8 so that a nudge has a
    // known starting point.
    std::function<void(ChannelState&)> prepare = {};
    // Looks at the state after the action has finished, for rows where the stored value matters as
    // well as the traffic.
    std::function<void(const ChannelState&)> check = {};
    // Reaches what is outside the state, such as the AW shutter mode and value. It runs after the
    // connection is in place.
    std::function<void(CameraChannel&)> prepare_channel = {};
};

// GoogleTest finds this by argument lookup and prints the row's name in a failure; without it the
// row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Shorthands that keep a row on one line: b builds an action with a bool, i one with a 32-bit
// integer, and u one without a value.
Action b(A k, bool v) { return Action::with_bool(k, v); }
Action i(A k, std::int32_t v) { return Action::with_i32(k, v); }
Action u(A k) { return Action::unit(k); }

// One table over the action kinds and camera kinds: what each camera receives. Rows whose
// work belongs to the per-action paths (ISO, gains, focus mode, shutter stepper, the red/
// blue mode, AW colour temperature) are checked with those paths' own tests.
std::vector<Case> cases()
{
    // Expected texts hold the value after limiting and encoding. Red gain 200 on AW is limited to
    // 150 and sent as 2048 + 150 = 2198, hexadecimal 896; blue gain -150 gives 2048 - 150, or 76A.
    // The legacy camera adds 150 instead, so 300 is 12C. Legacy saturation -120 is limited to -99
    // and sent as 128 - 99 = 29, or 1D. VISCA spreads a value over one hexadecimal digit per byte:
    // iris 17 ends in 01 01, focus position 150 is limited to 100 and ends in 06 04.
    return {
        // 0 setExposureAuto
        {"ae_visca", PK::genericVisca, Link::visca, b(A::setExposureAuto, false), {"81 01 04 39 03 FF"},
         {}, [](const ChannelState& s) { EXPECT_FALSE(s.exposure_auto); }},
        {"ae_aw", PK::panasonicAW, Link::aw, b(A::setExposureAuto, true), {"ORS:1"}},
        {"ae_onvif_manual", PK::onvif, Link::onvif, b(A::setExposureAuto, false),
         {"SetImagingSettings|<tt:Mode>MANUAL</tt:Mode>", "SetImagingSettings|<tt:Gain>8</tt:Gain>"},
         [](ChannelState& s) { s.iso = 800; }},
        // 1 setBacklight
        {"backlight_visca", PK::obsbotTail2, Link::visca, b(A::setBacklight, true), {"81 01 04 33 02 FF"}},
        {"backlight_aw", PK::panasonicAW, Link::aw, b(A::setBacklight, false), {"OSE:73:0"}},
        {"backlight_onvif", PK::onvif, Link::onvif, b(A::setBacklight, true),
         {"SetImagingSettings|<tt:Mode>ON</tt:Mode></tt:BacklightCompensation>"}},
        // 2 setFlicker
        {"flicker_kato", PK::katoVision, Link::visca, i(A::setFlicker, 1), {"81 01 04 32 01 FF"}},
        {"flicker_generic", PK::genericVisca, Link::visca, i(A::setFlicker, 2), {"81 01 04 23 02 FF"}},
        {"flicker_out_of_range", PK::genericVisca, Link::visca, i(A::setFlicker, 3), {}},
        {"flicker_onvif", PK::onvif, Link::onvif, i(A::setFlicker, 1), {}},
        // 3 setExposureCompensation
        {"ec_visca", PK::genericVisca, Link::visca, i(A::setExposureCompensation, 40), {"81 01 04 4E 00 00 01 02 FF"},
         {}, [](const ChannelState& s) { EXPECT_EQ(s.exposure_compensation, 18); }},
        // 4 setShutter, 5 nudgeShutter
        {"shutter_aw", PK::panasonicAW, Link::aw, i(A::setShutter, 20), {}},
        {"nudge_shutter_aw_legacy", PK::panasonicAW, Link::aw_legacy, b(A::nudgeShutter, true), {"OSH:5"}, {}, {},
         [](CameraChannel& c) { c.aw.aw_shutter_mode = 7; c.aw.aw_shutter_value = 4; }},
        {"nudge_shutter_aw_legacy_off_table", PK::panasonicAW, Link::aw_legacy, b(A::nudgeShutter, false), {"OSH:2"},
         {}, {}, [](CameraChannel& c) { c.aw.aw_shutter_mode = 7; c.aw.aw_shutter_value = 1; }},
        {"nudge_shutter_aw", PK::panasonicAW, Link::aw, b(A::nudgeShutter, false), {"OSJ:05:01"}},
        {"shutter_kato", PK::katoVision, Link::none, i(A::setShutter, 40), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.shutter_code, 11); }},
        {"shutter_generic", PK::genericVisca, Link::none, i(A::setShutter, 5), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.shutter_code, 9); }},
        {"nudge_shutter_visca_up", PK::genericVisca, Link::none, b(A::nudgeShutter, true), {},
         [](ChannelState& s) { s.shutter_code = 30; }, [](const ChannelState& s) { EXPECT_EQ(s.shutter_code, 29); }},
        {"nudge_shutter_visca_saturates", PK::genericVisca, Link::none, b(A::nudgeShutter, false), {},
         [](ChannelState& s) { s.shutter_code = kMax32; }, [](const ChannelState& s) { EXPECT_EQ(s.shutter_code, 34); }},
        // 6 setExposureTime
        {"exposure_time_onvif", PK::onvif, Link::onvif, i(A::setExposureTime, 30),
         {"SetImagingSettings|<tt:ExposureTime>21</tt:ExposureTime>"}},
        {"exposure_time_visca", PK::genericVisca, Link::visca, i(A::setExposureTime, 30), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.exposure_time, 21); }},
        // 7 setIris
        {"iris_visca", PK::genericVisca, Link::visca, i(A::setIris, 20), {"81 01 04 4B 00 00 01 01 FF"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.iris, 17); }},
        {"iris_aw", PK::panasonicAW, Link::aw, i(A::setIris, 100), {"#AXI555"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.iris, 1365); }},
        {"iris_onvif", PK::onvif, Link::onvif, i(A::setIris, 50), {"SetImagingSettings|<tt:Iris>13</tt:Iris>"}},
        {"iris_obsbot", PK::obsbotTail2, Link::visca, i(A::setIris, 5), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.iris, ChannelState{}.iris); }},
        // 8 setIso, 9 nudgeIso: the ISO path rounds and limits; the extremes neither wrap
        // nor overflow on the way there.
        {"iso_round", PK::genericVisca, Link::none, i(A::setIso, 150), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.iso, 200); }},
        {"iso_highest", PK::genericVisca, Link::none, i(A::setIso, kMax32), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.iso, 6400); }},
        {"iso_lowest", PK::genericVisca, Link::none, i(A::setIso, kMin32), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.iso, 100); }},
        {"iso_onvif", PK::onvif, Link::onvif, i(A::setIso, 1600), {"SetImagingSettings|<tt:Gain>10</tt:Gain>"}},
        {"nudge_iso_visca", PK::genericVisca, Link::none, b(A::nudgeIso, true), {},
         [](ChannelState& s) { s.gain_raw = 8; }, [](const ChannelState& s) { EXPECT_EQ(s.iso, 1000); }},
        {"nudge_iso_visca_huge_gain", PK::genericVisca, Link::none, b(A::nudgeIso, true), {},
         [](ChannelState& s) { s.gain_raw = kMax32; }, [](const ChannelState& s) { EXPECT_EQ(s.iso, 6400); }},
        // 9 nudgeIso, 10 setGainAuto (AW)
        {"nudge_iso_aw_auto", PK::panasonicAW, Link::aw, b(A::nudgeIso, true), {"OGU:08"},
         [](ChannelState& s) { s.gain_raw = 128; }},
        {"nudge_iso_aw_top", PK::panasonicAW, Link::aw, b(A::nudgeIso, true), {"OGU:32"},
         [](ChannelState& s) { s.gain_raw = 50; }},
        {"nudge_iso_aw_legacy_top", PK::panasonicAW, Link::aw_legacy, b(A::nudgeIso, true), {"OGU:2C"},
         [](ChannelState& s) { s.gain_raw = 44; }},
        {"gain_auto_aw", PK::panasonicAW, Link::aw, b(A::setGainAuto, true), {"OGU:80"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.gain_label, "AGC"); }},
        {"gain_auto_visca", PK::genericVisca, Link::visca, b(A::setGainAuto, true), {}},
        // 11 setWbMode
        {"wb_aw_9", PK::panasonicAW, Link::aw, i(A::setWbMode, 9), {"OAW:9"}},
        {"wb_aw_3", PK::panasonicAW, Link::aw, i(A::setWbMode, 3), {}},
        {"wb_aw_16", PK::panasonicAW, Link::aw, i(A::setWbMode, 16), {}},
        {"wb_generic_7", PK::genericVisca, Link::visca, i(A::setWbMode, 7), {}},
        {"wb_generic_1", PK::genericVisca, Link::visca, i(A::setWbMode, 1), {"81 01 04 35 01 FF"}},
        {"wb_tail_air_3", PK::obsbotTailAir, Link::visca, i(A::setWbMode, 3), {}},
        {"wb_onvif_2", PK::onvif, Link::onvif, i(A::setWbMode, 2), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.wb_mode, 2); }},
        {"wb_onvif_0", PK::onvif, Link::onvif, i(A::setWbMode, 0),
         {"SetImagingSettings|<tt:WhiteBalance><tt:Mode>AUTO</tt:Mode>"}},
        {"wb_generic_16", PK::genericVisca, Link::visca, i(A::setWbMode, 16),
         {"81 01 04 35 05 FF", "81 01 04 43 00 00 08 00 FF", "81 01 04 44 00 00 08 00 FF"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.wb_mode, 16); }},
        // 14 setRedGain, 15 setBlueGain
        {"red_gain_aw", PK::panasonicAW, Link::aw, i(A::setRedGain, 200), {"OSG:39:896"}},
        {"red_gain_aw_legacy", PK::panasonicAW, Link::aw_legacy, i(A::setRedGain, 200), {"ORI:12C"}},
        {"blue_gain_aw", PK::panasonicAW, Link::aw, i(A::setBlueGain, -150), {"OSG:3A:76A"}},
        {"red_gain_generic_outside_rb", PK::genericVisca, Link::visca, i(A::setRedGain, 20), {}},
        // 16, 17 on AW
        {"ct_aw_legacy", PK::panasonicAW, Link::aw_legacy, i(A::setColorTemperature, 20000), {"OSD:B1:078"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.color_temperature, 15000); }},
        {"ct_aw_legacy_nearest", PK::panasonicAW, Link::aw_legacy, i(A::setColorTemperature, 5250), {"OSD:B1:058"}},
        {"ct_aw", PK::panasonicAW, Link::aw, i(A::setColorTemperature, 5250), {}},
        {"ct_nudge_aw_legacy", PK::panasonicAW, Link::aw_legacy, b(A::nudgeColorTemperature, false), {"OSD:B1:057"},
         [](ChannelState& s) { s.color_temperature = 5200; }},
        // 18 setFocusAuto
        {"focus_auto_visca", PK::genericVisca, Link::visca, b(A::setFocusAuto, false), {"81 01 04 38 03 FF"}},
        {"focus_auto_aw", PK::panasonicAW, Link::aw, b(A::setFocusAuto, true), {"OAF:1"}},
        // 12 setWbChannel
        {"wb_channel", PK::genericVisca, Link::visca, Action::with_text(A::setWbChannel, "A"), {}},
        // 13 onePushWb, 21 onePushAf
        {"one_push_wb_visca", PK::genericVisca, Link::visca, u(A::onePushWb), {"81 01 04 10 05 FF"}},
        {"one_push_wb_tail_air", PK::obsbotTailAir, Link::visca, u(A::onePushWb), {}},
        {"one_push_wb_aw", PK::panasonicAW, Link::aw, u(A::onePushWb), {"OWS"}},
        {"one_push_af_visca", PK::katoVision, Link::visca, u(A::onePushAf), {"81 01 04 18 01 FF"}},
        {"one_push_af_aw", PK::panasonicAW, Link::aw, u(A::onePushAf), {"OSE:69:1"}},
        // 16 setColorTemperature, 17 nudgeColorTemperature (VISCA)
        {"ct_generic", PK::genericVisca, Link::visca, i(A::setColorTemperature, 6789), {"81 01 04 20 01 0A 02 0C FF"}},
        {"ct_kato", PK::katoVision, Link::visca, i(A::setColorTemperature, 6789), {}},
        {"ct_nudge_up", PK::obsbotTail2, Link::visca, b(A::nudgeColorTemperature, true), {"81 01 04 20 01 05 0E 00 FF"},
         [](ChannelState& s) { s.color_temperature = 5555; }},
        // 19 setFocusPosition, 20 stepFocus
        {"focus_position", PK::genericVisca, Link::visca, i(A::setFocusPosition, 150), {"81 01 04 48 00 00 06 04 FF"}},
        {"step_focus_auto", PK::genericVisca, Link::visca, b(A::stepFocus, true), {}},
        {"step_focus_manual", PK::genericVisca, Link::visca, b(A::stepFocus, false), {"81 01 04 48 00 00 03 01 FF"},
         [](ChannelState& s) { s.focus_auto = false; }},
        // 22..27 picture
        {"brightness_onvif", PK::onvif, Link::onvif, i(A::setBrightness, 200),
         {"SetImagingSettings|<tt:Brightness>15</tt:Brightness>"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.brightness, 100); }},
        {"brightness_aw_legacy", PK::panasonicAW, Link::aw_legacy, i(A::setBrightness, 200), {"OTP:12C"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.brightness, 150); }},
        {"brightness_aw", PK::panasonicAW, Link::aw, i(A::setBrightness, -150), {"OSJ:0F:76A"}},
        {"brightness_visca", PK::obsbotTail2, Link::visca, i(A::setBrightness, 60), {"81 01 04 4D 00 00 03 0C FF"}},
        {"contrast_aw", PK::panasonicAW, Link::aw, i(A::setContrast, 60), {}},
        {"contrast_onvif", PK::onvif, Link::onvif, i(A::setContrast, 50),
         {"SetImagingSettings|<tt:Contrast>8</tt:Contrast>"}},
        {"contrast_kato", PK::katoVision, Link::visca, i(A::setContrast, 20), {"81 01 04 A2 00 00 01 04 FF"}},
        {"saturation_aw_legacy", PK::panasonicAW, Link::aw_legacy, i(A::setSaturation, -120), {"OSD:B0:1D"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.saturation, -99); }},
        {"saturation_aw", PK::panasonicAW, Link::aw, i(A::setSaturation, -120), {}},
        {"saturation_kato", PK::katoVision, Link::visca, i(A::setSaturation, 20), {}},
        {"sharpness_kato", PK::katoVision, Link::visca, i(A::setSharpness, 20), {"81 01 04 42 00 00 01 04 FF"}},
        {"sharpness_generic", PK::genericVisca, Link::visca, i(A::setSharpness, 20), {"81 01 04 A4 00 00 01 04 FF"}},
        {"hue_tail_air", PK::obsbotTailAir, Link::visca, i(A::setHue, 33), {"81 01 04 A5 00 00 02 01 FF"}},
        {"image_style", PK::genericVisca, Link::visca, i(A::setImageStyle, 9), {"81 01 04 40 03 FF"}},
        // 28 setZoom
        {"zoom_tail_air", PK::obsbotTailAir, Link::visca, Action::with_f64(A::setZoom, 0.5), {"81 01 04 47 00 00 06 04 FF"},
         {}, [](const ChannelState& s) { EXPECT_EQ(s.zoom_ratio, 1.0); }},
        {"zoom_generic", PK::genericVisca, Link::visca, Action::with_f64(A::setZoom, 12.0), {"81 01 04 47 02 0E 0E 00 FF"}},
        {"zoom_huge", PK::genericVisca, Link::visca, Action::with_f64(A::setZoom, 1e300), {"81 01 04 47 02 0E 0E 00 FF"}},
        {"zoom_onvif", PK::onvif, Link::onvif, Action::with_f64(A::setZoom, 12.0), {"AbsoluteMove|<tt:Zoom x=\"1\""}},
        // 29 zoomDrive, 30 focusDrive
        {"zoom_drive_visca", PK::genericVisca, Link::visca, Action::zoom_drive(3, 9), {"81 01 04 07 27 FF"}},
        {"zoom_drive_visca_wide", PK::genericVisca, Link::visca, Action::zoom_drive(-1, 2), {"81 01 04 07 32 FF"}},
        {"zoom_drive_visca_stop", PK::genericVisca, Link::visca, Action::zoom_drive(0, 2), {"81 01 04 07 00 FF"}},
        {"zoom_drive_aw", PK::panasonicAW, Link::aw, Action::zoom_drive(3, 9), {"#Z59"}},
        {"zoom_drive_aw_stop", PK::panasonicAW, Link::aw, Action::zoom_drive(0, 9), {"#Z50"}},
        {"zoom_drive_onvif", PK::onvif, Link::onvif, Action::zoom_drive(-1, 7), {"ContinuousMove|<tt:Zoom x=\"-1\""}},
        {"zoom_drive_onvif_stop", PK::onvif, Link::onvif, Action::zoom_drive(0, 7), {"Stop|"}},
        {"focus_drive_visca", PK::genericVisca, Link::visca, Action::focus_drive(1, 3), {"81 01 04 08 23 FF"}},
        {"focus_drive_visca_stop", PK::genericVisca, Link::visca, Action::focus_drive(0, 3), {"81 01 04 08 00 FF"}},
        {"focus_drive_aw", PK::panasonicAW, Link::aw, Action::focus_drive(-1, 60), {"#F01"}},
        // 31 drivePanTilt
        {"pan_tilt_visca", PK::genericVisca, Link::visca, Action::drive_pan_tilt("upLeft", 30, 0),
         {"81 01 06 01 18 01 01 01 FF"}},
        {"pan_tilt_visca_stop", PK::genericVisca, Link::visca, Action::drive_pan_tilt("stop", 10, 10),
         {"81 01 06 01 0A 0A 03 03 FF"}},
        {"pan_tilt_onvif", PK::onvif, Link::onvif, Action::drive_pan_tilt("upLeft", 30, 30),
         {"ContinuousMove|<tt:PanTilt x=\"-1\" y=\"1\""}},
        {"pan_tilt_onvif_stop", PK::onvif, Link::onvif, Action::drive_pan_tilt("stop", 30, 30), {"Stop|"}},
        // 32 confirmPtzSpeed, 33 home
        {"confirm_onvif", PK::onvif, Link::onvif, u(A::confirmPtzSpeed), {}},
        {"confirm_aw", PK::panasonicAW, Link::aw, u(A::confirmPtzSpeed), {}},
        {"home_visca", PK::genericVisca, Link::visca, u(A::home), {"81 01 06 04 FF"}},
        {"home_aw", PK::panasonicAW, Link::aw, u(A::home), {"#APC80008000"}},
        {"home_onvif", PK::onvif, Link::onvif, u(A::home), {"GotoHomePosition|"}},
        // 34..36 presets
        {"recall_visca_1", PK::genericVisca, Link::visca, i(A::recallPreset, 1), {"81 01 04 3F 02 00 FF"}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.last_preset, 1); }},
        {"recall_visca_150", PK::genericVisca, Link::visca, i(A::recallPreset, 150), {"81 01 04 3F 02 95 FF"}},
        {"recall_visca_lowest", PK::genericVisca, Link::visca, i(A::recallPreset, kMin32), {"81 01 04 3F 02 00 FF"}},
        {"recall_aw_0", PK::panasonicAW, Link::aw, i(A::recallPreset, 0), {"#R00"}},
        {"recall_aw_150", PK::panasonicAW, Link::aw, i(A::recallPreset, 150), {"#R99"}},
        {"recall_aw_lowest", PK::panasonicAW, Link::aw, i(A::recallPreset, kMin32), {"#R00"}},
        {"recall_onvif", PK::onvif, Link::onvif, i(A::recallPreset, 3), {"GotoPreset|<tptz:PresetToken>3<"}},
        {"store_visca", PK::katoVision, Link::visca, i(A::storePreset, 5), {"81 01 04 3F 01 04 FF"}},
        {"store_aw", PK::panasonicAW, Link::aw, i(A::storePreset, 5), {"#M04"}},
        {"clear_visca", PK::genericVisca, Link::visca, i(A::clearPreset, 5), {"81 01 04 3F 00 04 FF"},
         [](ChannelState& s) { s.last_preset = 5; }, [](const ChannelState& s) { EXPECT_FALSE(s.last_preset); }},
        {"clear_other", PK::genericVisca, Link::visca, i(A::clearPreset, 5), {"81 01 04 3F 00 04 FF"},
         [](ChannelState& s) { s.last_preset = 4; }, [](const ChannelState& s) { EXPECT_EQ(s.last_preset, 4); }},
        {"clear_aw", PK::panasonicAW, Link::aw, i(A::clearPreset, 5), {}},
        // 37 setRecording
        {"record_generic", PK::genericVisca, Link::visca, b(A::setRecording, true), {"81 01 04 66 01 FF"}, {},
         [](const ChannelState& s) { EXPECT_TRUE(s.is_recording); }},
        {"record_kato", PK::katoVision, Link::visca, b(A::setRecording, true), {}, {},
         [](const ChannelState& s) { EXPECT_FALSE(s.is_recording); }},
        {"record_tail2_no_card", PK::obsbotTail2, Link::visca, b(A::setRecording, true), {},
         [](ChannelState& s) { s.card = CardState{.present = false}; },
         [](const ChannelState& s) {
             // The state already says that there is no card, so the action stops before sending
             // anything and reports the reason in last_error. The recording flag must not be left
             // switched on.
             EXPECT_FALSE(s.is_recording);
             EXPECT_EQ(s.last_error, "There is no card in this camera.");
         }},
        {"record_tail2", PK::obsbotTail2, Link::obsbot, b(A::setRecording, true),
         {"PUT /camera/sdk/record/control|{\"recording\":\"on\"}"}, {},
         [](const ChannelState& s) {
             // The camera accepts the request, so the flag stays on and no error is left behind.
             EXPECT_TRUE(s.is_recording);
             EXPECT_FALSE(s.last_error);
         }},
        {"record_tail2_refused", PK::obsbotTail2, Link::obsbot, b(A::setRecording, true),
         {"PUT /camera/sdk/record/control|on"}, {},
         [](const ChannelState& s) {
             // Here the state does not know of the missing card; the camera itself refuses. The
             // flag must then return to false although the request was sent.
             EXPECT_FALSE(s.is_recording);
             // An ASSERT, because the next line dereferences the optional. It leaves only this
             // lambda, not the whole test.
             ASSERT_TRUE(s.last_error);
             // Searching from position 0 for a match at 0 is a prefix test. What follows the
             // opening bracket is left unchecked.
             EXPECT_EQ(s.last_error->rfind("The camera would not start recording (", 0), 0u) << *s.last_error;
             // A refusal the camera answered is not counted as a failed request, unlike the AW
             // error answer in FailedRequestsLandInTheState, which is.
             EXPECT_EQ(s.diagnostics.requests_failed, 0u);
         },
         [](CameraChannel&) { ExecutorFixture::cams->obsbot.set_card(std::nullopt); }},
        // 38..43
        {"orientation", PK::obsbotTail2, Link::visca, i(A::setOrientation, 2), {"81 01 04 67 01 FF"}},
        {"orientation_aw", PK::panasonicAW, Link::aw, i(A::setOrientation, 2), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.orientation, 0); }},
        {"ai_tracking_tail2", PK::obsbotTail2, Link::visca, b(A::setAiTracking, true), {"81 01 8E 00 02 FF"}},
        {"ai_tracking_tail_air", PK::obsbotTailAir, Link::visca, b(A::setAiTracking, true), {"81 01 8E 01 01 FF"}},
        {"ai_tracking_kato", PK::katoVision, Link::visca, b(A::setAiTracking, false), {"81 01 7E 04 3A 03 FF"}},
        {"ai_tracking_aw", PK::panasonicAW, Link::aw, b(A::setAiTracking, true), {"OSL:B6:1"}},
        {"track_mode_tail_air", PK::obsbotTailAir, Link::visca, i(A::setTrackMode, 9), {"81 01 8E 01 03 FF"}},
        {"track_mode_tail2", PK::obsbotTail2, Link::visca, i(A::setTrackMode, 2), {"81 01 8E 01 01 FF"}},
        {"track_speed_tail_air", PK::obsbotTailAir, Link::visca, i(A::setTrackSpeed, 9), {"81 01 8E 02 02 FF"}},
        {"track_speed_tail2", PK::obsbotTail2, Link::visca, i(A::setTrackSpeed, 3), {"81 01 8E 02 03 01 0A 00 01 FF"},
         [](ChannelState& s) {
             // Speeds outside the range are limited on the way out. Automatic pan gives 01 and
             // speed 40 becomes 0A, then manual pitch gives 00 and speed -3 becomes 01, which are
             // the four bytes before FF.
             s.track_pan_auto = true;
             s.track_pan_speed = 40;
             s.track_pitch_auto = false;
             s.track_pitch_speed = -3;
         }},
        {"auto_zoom_tail2", PK::obsbotTail2, Link::visca, i(A::setAutoZoom, 9), {"81 01 8E 03 07 FF"}},
        {"auto_zoom_generic", PK::genericVisca, Link::visca, i(A::setAutoZoom, 3), {}, {},
         [](const ChannelState& s) { EXPECT_EQ(s.auto_zoom, 0); }},
        {"only_me_tail2", PK::obsbotTail2, Link::visca, b(A::setOnlyMe, true), {"81 01 8E 04 01 FF"}},
        {"only_me_kato", PK::katoVision, Link::visca, b(A::setOnlyMe, true), {}},
    };
}

// Joins the shared fixture with a table row, so each row runs as a test of its own with cleared
// cameras and a new channel.
class ExecutorTable : public ExecutorFixture, public ::testing::WithParamInterface<Case> {};

// Prepares the channel, runs the row's action once, then compares what the matching camera
// recorded and finally the state.
TEST_P(ExecutorTable, WhatReachesTheCamera)
{
    const Case& c = GetParam();
    auto ch = channel(c.kind, c.link, c.prepare);
    // Has to come after the channel is connected, since it may change fields beside the
    // connection, and before the action that reads them.
    if (c.prepare_channel) c.prepare_channel(*ch);
    run(ch, c.action);

    std::vector<std::string> got;
    // Only the camera behind the row's link is read. With no link the VISCA camera is read all the
    // same, which shows that nothing went out without a connection.
    switch (c.link) {
    case Link::none:
    case Link::visca: got = visca_commands(cams->visca); break;
    case Link::obsbot: got = obsbot_requests(cams->obsbot); break;
    case Link::aw: got = cams->aw_plain.command_texts(); break;
    case Link::aw_legacy: got = cams->aw_legacy.command_texts(); break;
    case Link::onvif: got = onvif_calls(cams->onvif); break;
    }
    if (c.link == Link::onvif || c.link == Link::obsbot) {
        // An ASSERT, because the loop below indexes both lists with the same number.
        ASSERT_EQ(got.size(), c.sent.size()) << ::testing::PrintToString(got);
        for (std::size_t n = 0; n < got.size(); ++n) {
            // Splits the expected text at its first bar. Rows for these two links must contain
            // one; a row that ends at the bar, such as "Stop|", checks the operation alone.
            const auto bar = c.sent[n].find('|');
            const auto op = c.sent[n].substr(0, bar);
            const auto fragment = c.sent[n].substr(bar + 1);
            EXPECT_EQ(got[n].substr(0, got[n].find('|')), op);
            // The fragment is looked for in the whole call, so a row can name the one element it
            // cares about and leave out the rest of the envelope.
            EXPECT_NE(got[n].find(fragment), std::string::npos) << got[n];
        }
    } else {
        // A full comparison: an extra, missing or reordered command fails the row.
        EXPECT_EQ(got, c.sent);
    }
    if (c.check) c.check(snapshot_channel_state(*ch));
}

// The row's name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ExecutorTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Whether a row publishes: "publish only" rows do, "nothing" rows leave no trace at all.
struct PublishCase {
    const char* name;
    PK kind;
    Link link;
    Action action;
    // True when the action must publish at least one state, false when it must publish none.
    bool publishes;
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class ExecutorPublishes : public ExecutorFixture, public ::testing::WithParamInterface<PublishCase> {};

TEST_P(ExecutorPublishes, OnlyWhereTheRowSaysSo)
{
    const auto& c = GetParam();
    // No preparation is given, so these rows start from the channel's initial state.
    auto ch = channel(c.kind, c.link);
    run(ch, c.action);
    // Only whether something was published is compared, not how often or with which values.
    EXPECT_EQ(!notes.states().empty(), c.publishes);
}

// Publishing is independent of sending. Flicker 3 on generic VISCA and clearing a preset on AW
// send nothing and still publish, while white balance 3 on AW does neither. The same value can
// also differ by kind: white balance 16 publishes on the Tail Air but not on AW.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExecutorPublishes,
    ::testing::Values(PublishCase{"flicker_out_of_range", PK::genericVisca, Link::visca, i(A::setFlicker, 3), true},
                      PublishCase{"flicker_onvif", PK::onvif, Link::onvif, i(A::setFlicker, 1), false},
                      PublishCase{"shutter_aw", PK::panasonicAW, Link::aw, i(A::setShutter, 20), false},
                      PublishCase{"gain_auto_visca", PK::genericVisca, Link::visca, b(A::setGainAuto, true), true},
                      PublishCase{"wb_generic_7", PK::genericVisca, Link::visca, i(A::setWbMode, 7), true},
                      PublishCase{"wb_aw_3", PK::panasonicAW, Link::aw, i(A::setWbMode, 3), false},
                      PublishCase{"wb_aw_16", PK::panasonicAW, Link::aw, i(A::setWbMode, 16), false},
                      PublishCase{"wb_tail_air_3", PK::obsbotTailAir, Link::visca, i(A::setWbMode, 3), false},
                      PublishCase{"wb_tail_air_16", PK::obsbotTailAir, Link::visca, i(A::setWbMode, 16), true},
                      PublishCase{"wb_onvif_2", PK::onvif, Link::onvif, i(A::setWbMode, 2), false},
                      PublishCase{"wb_channel", PK::genericVisca, Link::visca, Action::with_text(A::setWbChannel, "B"), true},
                      PublishCase{"ct_kato", PK::katoVision, Link::visca, i(A::setColorTemperature, 5000), false},
                      PublishCase{"contrast_aw", PK::panasonicAW, Link::aw, i(A::setContrast, 5), false},
                      PublishCase{"saturation_aw", PK::panasonicAW, Link::aw, i(A::setSaturation, 5), false},
                      PublishCase{"iris_obsbot", PK::obsbotTail2, Link::visca, i(A::setIris, 5), false},
                      PublishCase{"confirm_onvif", PK::onvif, Link::onvif, u(A::confirmPtzSpeed), false},
                      PublishCase{"clear_aw", PK::panasonicAW, Link::aw, i(A::clearPreset, 2), true},
                      PublishCase{"record_onvif", PK::onvif, Link::onvif, b(A::setRecording, true), false},
                      PublishCase{"auto_zoom_generic", PK::genericVisca, Link::visca, i(A::setAutoZoom, 3), false},
                      PublishCase{"only_me_aw", PK::panasonicAW, Link::aw, b(A::setOnlyMe, true), false},
                      PublishCase{"interacting", PK::genericVisca, Link::none, b(A::setInteracting, true), true}),
    [](const ::testing::TestParamInfo<PublishCase>& p) { return std::string(p.param.name); });

TEST_F(ExecutorFixture, ConfirmPtzSpeedReadsPositionThenZoom)
{
    auto ch = channel(PK::genericVisca, Link::visca);
    run(ch, u(A::confirmPtzSpeed));
    // Reads the raw packets and not visca_commands(), because that helper leaves out inquiries,
    // and inquiries are all this action sends.
    std::vector<ViscaBytes> got;
    for (const auto& r : cams->visca.received()) got.push_back(r.packet);
    // The order counts: pan and tilt position first, then zoom.
    EXPECT_EQ(got, (std::vector<ViscaBytes>{build_visca_inquiry(ViscaInquiry::PanTiltPosition),
                                            build_visca_inquiry(ViscaInquiry::ZoomPosition)}));
    // What was read is published too, in contrast to the confirm_onvif row, where the action
    // leaves no trace.
    EXPECT_FALSE(notes.states().empty());
}

// ---- Dispatch and publishing ------------------------------------------------------------

TEST_F(ExecutorFixture, ExpectedValueIsPublishedBeforeTheCameraAnswers)
{
    // With the camera silent the action has to wait for its reply timeout. That opens a gap in
    // which a state can only have been published ahead of an answer.
    cams->visca.set_default_reaction(sim::ViscaReaction::silence());
    auto ch = channel(PK::genericVisca, Link::visca);
    // Started as a task and not through run(), so this thread can look at the recorder while the
    // action is still waiting.
    auto task = spawn_task(rt.executor(), run_channel_action(ch, b(A::setBacklight, true)));
    // Measured in real time, so the limit is not shortened by the fast application clock.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (notes.states().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(notes.states().empty());
    // The first published state must already carry the new value, not just some later one.
    EXPECT_TRUE(notes.states().front().second.backlight);
    // Proves that the state above came out while the request was still open.
    EXPECT_FALSE(task.finished());
    // The action must end before the camera answers again, otherwise a reply could replace the
    // timeout this test expects.
    block_on(rt.executor(), task.join());
    // Put back by hand, as the camera is shared and clear() does not touch its default reaction.
    cams->visca.set_default_reaction(sim::ViscaReaction::normal());
    // The expected value was published early, and the missing reply is still reported once the
    // wait is over.
    EXPECT_EQ(snapshot_channel_state(*ch).last_error, "No reply from camera");
}

TEST_F(ExecutorFixture, UnsupportedActionsPublishNothing)
{
    // A kind test after the state write leaves the value unpublished.
    auto aw = channel(PK::panasonicAW, Link::aw);
    (void)aw->aw.client.take();
    // The client has been taken out of its slot, so this AW channel has nothing to send the
    // request with.
    run(aw, b(A::setBacklight, true));
    EXPECT_TRUE(notes.states().empty());
    // The value is written to the state even so. A snapshot therefore shows it although no
    // notification was sent.
    EXPECT_TRUE(snapshot_channel_state(*aw).backlight);
    // These two kinds are not supported on AW at all, and they must not publish the backlight
    // value still waiting in the state either.
    run(aw, i(A::setAutoZoom, 3));
    run(aw, i(A::setFlicker, 1));
    EXPECT_TRUE(notes.states().empty());
}

TEST_F(ExecutorFixture, FailedRequestsLandInTheState)
{
    // The scripted answer is tied to this exact command text, so only switching the backlight on
    // is rejected.
    cams->aw_plain.set_answer("OSE:73:1", {.body = "er3"});
    auto ch = channel(PK::panasonicAW, Link::aw);
    run(ch, b(A::setBacklight, true));
    auto s = snapshot_channel_state(*ch);
    // An error answer counts as one failed request, and its meaning is put into last_error as
    // readable text.
    EXPECT_EQ(s.diagnostics.requests_failed, 1u);
    ASSERT_TRUE(s.last_error);
    EXPECT_NE(s.last_error->find("Value rejected"), std::string::npos);
    // With the scripted answer gone the same command succeeds, which must also remove the earlier
    // error from the state.
    cams->aw_plain.clear_answers();
    run(ch, b(A::setBacklight, true));
    EXPECT_FALSE(snapshot_channel_state(*ch).last_error);
}

// VISCA steps the focus by sending a new position. AW sets the lens moving at 50 + 10 = 60 and
// halts it with 50, so one step takes two commands.
TEST_F(ExecutorFixture, StepFocusOnAwStopsTheLensAfterwards)
{
    auto ch = channel(PK::panasonicAW, Link::aw);
    run(ch, b(A::stepFocus, true));
    // The stop is sent after a pause and may arrive once run() has returned, so the test waits for
    // the second command before comparing.
    ASSERT_TRUE(cams->aw_plain.wait_for_commands(2, 5s));
    EXPECT_EQ(cams->aw_plain.command_texts(), (std::vector<std::string>{"#F60", "#F50"}));
}

// AW has separate commands for the two axes, and one drive action sends both. This doubling
// explains the larger total in the AW ordering test further down.
TEST_F(ExecutorFixture, AwPanTiltSendsPanThenTilt)
{
    auto ch = channel(PK::panasonicAW, Link::aw);
    run(ch, Action::drive_pan_tilt("stop", 5, 5));
    EXPECT_EQ(cams->aw_plain.command_texts(), (std::vector<std::string>{"#P50", "#T50"}));
}

TEST_F(ExecutorFixture, AnHcRopSessionTakesEveryAction)
{
    // The channel also gets a working VISCA link. If an action passed the session by, it would
    // reach the VISCA camera and be noticed below.
    auto ch = channel(PK::panasonicHcRop, Link::visca);
    *ch->hcrop.session.try_lock().value() = HcRopSession::create(rt.executor(), "127.0.0.245", 0, "", "");
    // The session has been created but not connected. Its mere presence must claim the action, so
    // nothing falls through to the VISCA path.
    run(ch, Action::with_f64(A::setZoom, 4.0));
    run(ch, b(A::setRecording, true));
    EXPECT_TRUE(visca_commands(cams->visca).empty());
    // The zoom of 4.0 must not reach the state through the VISCA path, so the ratio keeps its
    // initial 1.0.
    EXPECT_EQ(snapshot_channel_state(*ch).zoom_ratio, 1.0);
}

// With a connected HC ROP session the action goes to the camcorder as a control text.
TEST_F(ExecutorFixture, HcRopActionsReachTheCamcorder)
{
    // Set before the session connects, with port 0 so that the system picks a free one and the
    // test does not depend on a fixed port.
    hcrop_set_telemetry_bind("127.0.0.1", 0);
    sim::HcRopCameraOptions o;
    o.address = "127.0.0.248";
    // The test is about control texts only, so the simulated camcorder sends no telemetry.
    o.telemetry = false;
    sim::HcRopCamera cam(o);
    auto ch = channel(PK::panasonicHcRop, Link::visca);
    auto session = HcRopSession::create(rt.executor(), cam.address(), cam.control_port(), "admin", "secret");
    // The connection is complete before the session is handed to the channel, so the action below
    // finds it ready.
    ASSERT_TRUE(block_on(rt.executor(), hcrop_connect(session)).ok());
    *ch->hcrop.session.try_lock().value() = session;
    // 2000 lies above the lowest iris of 1695 for this kind and is expected on the camera
    // unchanged.
    run(ch, i(A::setIris, 2000));
    // The control text may be recorded after run() has returned, hence the wait of up to five
    // seconds.
    EXPECT_TRUE(cam.wait_until(
        [](const sim::HcRopCameraRecord& r) {
            // Searches the whole list and not just its first entry, as other controls may have
            // been recorded too.
            return std::find(r.controls.begin(), r.controls.end(), "$Irs:=2000") != r.controls.end();
        },
        5s));
    EXPECT_TRUE(visca_commands(cams->visca).empty());
    // Ends the session while the camcorder and the run time it uses both still exist.
    block_on(rt.executor(), hcrop_disconnect(session));
}

// Recording on the Tail Air is one OSC datagram to the camera; nothing is published.
TEST_F(ExecutorFixture, TailAirRecordsOverOsc)
{
    // A plain UDP socket plays the camera here, since the test needs just the bytes of one
    // datagram.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Has to be the same port as the one given to osc_connect() below.
    at.sin_port = htons(57110);
    ::inet_pton(AF_INET, "127.0.0.246", &at.sin_addr);
    // Bound before the action runs, because a datagram sent to a port nobody has opened is lost.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Limits recv() to five seconds of real time, so a datagram that never comes fails the test
    // and does not hang it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    auto ch = channel(PK::obsbotTailAir, Link::visca);
    auto osc = osc_connect(rt.executor(), SocketAddress{asio::ip::make_address("127.0.0.246"), 57110});
    ASSERT_TRUE(osc.ok());
    // Adds OSC next to the VISCA link already in the slot, so the action has both to choose from
    // and the last check shows that VISCA was left alone.
    ch->visca.connection.with([&](CameraChannel::Visca::Connection& c) { c.osc = *osc; });
    run(ch, b(A::setRecording, false));

    std::uint8_t buf[256];
    // The action has ended by now; the datagram waits in the socket's buffer until it is read
    // here.
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // An ASSERT, because recv() gives -1 on a timeout and the next line uses the length to mark
    // the end of the data.
    ASSERT_GT(n, 0);
    EXPECT_EQ(ViscaBytes(buf, buf + n), osc_encode_message(osc_camera_address(false)));
    EXPECT_TRUE(notes.states().empty());
    EXPECT_TRUE(visca_commands(cams->visca).empty());
}

// 200 drive starts and their stops from concurrent tasks: every stop reaches the camera
// after its own start, so no axis is left moving. Over VISCA the channel's command lock
// orders the exchanges; AW requests have no such lock, so without the motion order a
// stop's request could overtake its start's.
Async<void> drive_pair(ChannelPtr ch, int n)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The remainder of n by 3 picks the axis: 0 zoom, 1 focus, 2 pan. The speeds are fixed, so all
    // starts on one axis give the same packet, which the counting below depends on.
    Action start = n % 3 == 0   ? Action::zoom_drive(1, 3)
                   : n % 3 == 1 ? Action::focus_drive(-1, 2)
                                : Action::drive_pan_tilt("left", 5, 5);
    // Must choose its axis by the same remainder as the start, or the pair would leave one axis
    // moving and stop another.
    Action stop = n % 3 == 0   ? Action::zoom_drive(0, 3)
                  : n % 3 == 1 ? Action::focus_drive(0, 2)
                               : Action::drive_pan_tilt("stop", 5, 5);
    // Both asked for at once, the start first.
    auto first = run_channel_action(ch, std::move(start));
    // The stop is requested without waiting for the start to finish. Awaiting one after the other
    // would order them in the test and prove nothing about the channel.
    auto second = run_channel_action(ch, std::move(stop));
    // Ends when both actions have ended, so joining the pair's task covers both.
    co_await (std::move(first) && std::move(second));
}

// Starts all pairs before joining the first, so that they compete for the same channel. The
// camera's record is complete only after this returns.
void run_pairs(Runtime& rt, const ChannelPtr& ch, int pairs)
{
    std::vector<TaskHandle> tasks;
    for (int n = 0; n < pairs; ++n) tasks.push_back(spawn_task(rt.executor(), drive_pair(ch, n)));
    for (auto& t : tasks) block_on(rt.executor(), t.join());
}

// Per axis, counts starts and stops in arrival order: a stop never comes before a start
// that is still open, and every axis ends stopped.
void expect_stopped(const std::vector<std::string>& sent, const std::map<std::string, std::pair<std::string, std::string>>& axes)
{
    // Each axis maps to its start text and its stop text, and is counted over the whole record on
    // its own.
    for (const auto& [axis, packets] : axes) {
        // The number of starts not yet stopped. Start, start, stop, stop gives 1, 2, 1, 0 and
        // passes; a stop in first place finds 0 and fails. Packets of one axis look alike, so this
        // checks the count and not which stop belongs to which start.
        int moving = 0;
        for (const auto& p : sent) {
            if (p == packets.first) ++moving;
            if (p == packets.second) {
                EXPECT_GT(moving, 0) << axis << ": a stop before its start";
                --moving;
            }
        }
        // Anything above 0 here is a start whose stop was lost or came too early to count.
        EXPECT_EQ(moving, 0) << axis << " left moving";
    }
}

// With n from 0 to 199 this makes 67 zoom, 67 focus and 66 pan pairs.
constexpr int kPairs = 200;

TEST_F(ExecutorFixture, DriveStopsAreNeverOvertakenOnVisca)
{
    auto ch = channel(PK::genericVisca, Link::visca);
    run_pairs(rt, ch, kPairs);
    const auto sent = visca_commands(cams->visca);
    // One packet per action, so 400 in all. This catches a lost or repeated command before the
    // order is examined.
    EXPECT_EQ(sent.size(), 2u * kPairs);
    expect_stopped(sent, {{"zoom", {"81 01 04 07 23 FF", "81 01 04 07 00 FF"}},
                          {"focus", {"81 01 04 08 32 FF", "81 01 04 08 00 FF"}},
                          {"pan", {"81 01 06 01 05 05 01 03 FF", "81 01 06 01 05 05 03 03 FF"}}});
}

TEST_F(ExecutorFixture, DriveStopsAreNeverOvertakenOnAw)
{
    auto ch = channel(PK::panasonicAW, Link::aw);
    run_pairs(rt, ch, kPairs);
    const auto sent = cams->aw_plain.command_texts();
    // Zoom and focus actions send one command each, but a pan action sends two. The 66 pan pairs
    // therefore add 2 x 66 to the 400, which makes 532.
    EXPECT_EQ(sent.size(), 2u * kPairs + 2u * (kPairs / 3));
    // The values follow from 50 plus or minus the speed: zoom in at 3 is 53, focus at -2 is 48 and
    // left at 5 is 45, with 50 as the stop on each axis. Tilt commands are part of the total above
    // but are not followed as an axis.
    expect_stopped(sent, {{"zoom", {"#Z53", "#Z50"}}, {"focus", {"#F48", "#F50"}}, {"pan", {"#P45", "#P50"}}});
}

}  // namespace
