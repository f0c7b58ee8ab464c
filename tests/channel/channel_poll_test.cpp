// VISCA polling: the kinds of a round, one inquiry's bookkeeping, the reply table, and
// rounds against the simulated camera (driven directly, without the run loop).
#include "channel/channel.hpp"
#include "channel/visca_poll.hpp"
#include "recording_notifier.hpp"
#include "transport/resolve.hpp"
#include "transport/visca_link.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

using K = ViscaInquiry;

// Casts raw numbers to inquiry kinds without a range check, so expectations written with it pin
// the enum's numeric values: renumbering a kind breaks these tests even when its name stays the
// same.
std::vector<ViscaInquiry> kinds(std::initializer_list<unsigned> numbers)
{
    std::vector<ViscaInquiry> out;
    for (auto n : numbers) out.push_back(static_cast<ViscaInquiry>(n));
    return out;
}

// Inclusive at both ends: range(4, 22) yields 19 kinds. A first above last yields an empty list.
std::vector<ViscaInquiry> range(unsigned first, unsigned last)
{
    std::vector<ViscaInquiry> out;
    for (unsigned n = first; n <= last; ++n) out.push_back(static_cast<ViscaInquiry>(n));
    return out;
}

std::vector<ViscaInquiry> concat(std::vector<std::vector<ViscaInquiry>> parts)
{
    std::vector<ViscaInquiry> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The inquiry kind of a received packet, if it is one.
std::optional<ViscaInquiry> kind_of(const ViscaBytes& packet)
{
    // Builds the inquiry of each kind and compares whole packets, so it relies on the kinds being
    // numbered from 0 without gaps up to kViscaInquiryCount. A packet that equals none of them
    // ends in nullopt.
    for (unsigned n = 0; n < kViscaInquiryCount; ++n) {
        const auto k = static_cast<ViscaInquiry>(n);
        if (build_visca_inquiry(k) == packet) return k;
    }
    return std::nullopt;
}

ChannelConfig visca_config(ProtocolKind kind, const std::string& host = "127.0.0.1")
{
    ChannelConfig c = default_channel_config(1);
    c.protocol_kind = kind;
    c.host = host;
    c.is_enabled = true;
    return c;
}

}  // namespace

TEST(ViscaRoundKinds, PerProtocolKind)
{
    const auto quick = kinds({4, 5, 6, 17, 20});
    // Two single kinds plus 4 to 22 make 21 inquiries, the figure the loss tests below count with.
    EXPECT_EQ(visca_round_kinds(ProtocolKind::genericVisca, false), concat({kinds({0, 2}), range(4, 22)}));
    EXPECT_EQ(visca_round_kinds(ProtocolKind::obsbotTailAir, false), concat({kinds({0, 2}), range(4, 22)}));
    EXPECT_EQ(visca_round_kinds(ProtocolKind::obsbotTail2, false), concat({kinds({0, 2}), range(4, 27)}));
    // katoVision leaves out 10 and 15 and ends with 28, 29 and 30: 2 + 6 + 4 + 7 + 3 = 22
    // inquiries.
    EXPECT_EQ(visca_round_kinds(ProtocolKind::katoVision, false),
              concat({kinds({0, 2}), range(4, 9), range(11, 14), range(16, 22), kinds({28, 29, 30})}));
    for (auto p : {ProtocolKind::genericVisca, ProtocolKind::obsbotTail2, ProtocolKind::obsbotTailAir,
                   ProtocolKind::katoVision})
        EXPECT_EQ(visca_round_kinds(p, true), quick);
    EXPECT_EQ(visca_round_kinds(ProtocolKind::obsbotTail2, false).size(), 26u);
}

// ---- Reply application table -----------------------------------------------------------

namespace {

// One row of the table. The state and the feedback text are checked apart, because a held or
// invalid value can leave the state alone and still be shown to the operator.
struct ReplyCase {
    const char* name;
    ProtocolKind protocol;
    ViscaInquiry kind;
    ViscaBytes payload;
    // May be nullptr when a row needs no preparation; the loop tests for that, since calling an
    // empty std::function throws.
    std::function<void(CameraChannel&)> setup;
    // Gets the channel as well as the snapshot because wb_rb_mode lives on the channel and not in
    // its state.
    std::function<void(const ChannelState&, const CameraChannel&)> check;
    const char* text;
    bool force = false;
};

void hold(CameraChannel& c, ViscaInquiry k)
{
    c.with_held_fields([&](HeldFields& h) { h.pending.insert(k); });
}

}  // namespace

TEST(ApplyViscaReply, Table)
{
    Runtime rt{1, 1};
    const ReplyCase cases[] = {
        {"gain zero changes nothing", ProtocolKind::genericVisca, K::Gain, {0x00, 0x00}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.gain_raw, 0); EXPECT_EQ(s.iso, 100); }, "ISO 0"},
        {"gain 12", ProtocolKind::genericVisca, K::Gain, {0x00, 0x0C}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.gain_raw, 12); EXPECT_EQ(s.iso, 1200); }, "ISO 1200"},
        {"gain 12 while held", ProtocolKind::genericVisca, K::Gain, {0x00, 0x0C},
         [](CameraChannel& c) { hold(c, K::Gain); },
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.gain_raw, 12); EXPECT_EQ(s.iso, 100); }, "ISO 1200"},
        {"exposure compensation 9", ProtocolKind::genericVisca, K::ExposureCompensation, {0x00, 0x09}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.exposure_compensation, 9); }, "0.0 EV"},
        {"exposure compensation 10", ProtocolKind::genericVisca, K::ExposureCompensation, {0x00, 0x0A}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.exposure_compensation, 10); }, "+0.3 EV"},
        {"exposure compensation 6", ProtocolKind::genericVisca, K::ExposureCompensation, {0x00, 0x06}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.exposure_compensation, 6); }, "-1.0 EV"},
        {"pan and tilt", ProtocolKind::genericVisca, K::PanTiltPosition,
         {0x00, 0x00, 0x06, 0x04, 0x0F, 0x0F, 0x0F, 0x0F}, nullptr,
         [](const ChannelState& s, auto&) {
             // The first four bytes carry one hex digit each: 0, 0, 6, 4 make 0x0064 = 100, and
             // 100 steps of 0.075 give 7.5 degrees.
             EXPECT_DOUBLE_EQ(s.pan_degrees, 7.5);
             // 0xFFFF is read as a signed 16-bit number, so it is -1 and not 65535. One step of
             // -0.075 is kept to two decimals as -0.08, while the text shows one decimal, -0.1.
             EXPECT_DOUBLE_EQ(s.tilt_degrees, -0.08);
         },
         "P 7.5°  T -0.1°"},
        {"pan and tilt ignore holds", ProtocolKind::genericVisca, K::PanTiltPosition,
         {0x0F, 0x0F, 0x0F, 0x0F, 0x00, 0x00, 0x00, 0x01}, [](CameraChannel& c) { hold(c, K::PanTiltPosition); },
         [](const ChannelState& s, auto&) {
             // The kind is pending here, yet both angles are written: this reply passes over holds
             // that would keep other values back.
             EXPECT_DOUBLE_EQ(s.pan_degrees, -0.08);
             EXPECT_DOUBLE_EQ(s.tilt_degrees, 0.08);
         },
         "P -0.1°  T 0.1°"},
        {"short pan and tilt leaves the angles", ProtocolKind::genericVisca, K::PanTiltPosition,
         {0x00, 0x00, 0x06, 0x04},
         [](CameraChannel& c) { c.with_state([](ChannelState& s) { s.pan_degrees = 12.34; }); },
         [](const ChannelState& s, auto&) { EXPECT_DOUBLE_EQ(s.pan_degrees, 12.34); }, "P 12.3°  T 0.0°"},
        {"zoom position", ProtocolKind::genericVisca, K::ZoomPosition, {0x01, 0x02, 0x03, 0x04}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.zoom_ratio, 1.0); }, "4.66×"},
        {"focus mode manual", ProtocolKind::genericVisca, K::FocusMode, {0x03}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_FALSE(s.focus_auto); }, "MANUAL"},
        {"focus mode other", ProtocolKind::genericVisca, K::FocusMode, {0x07}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_FALSE(s.focus_auto); }, "7"},
        {"exposure mode manual", ProtocolKind::genericVisca, K::ExposureMode, {0x03}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_FALSE(s.exposure_auto); }, "MANUAL"},
        {"exposure mode held", ProtocolKind::genericVisca, K::ExposureMode, {0x03},
         [](CameraChannel& c) { hold(c, K::ExposureMode); },
         [](const ChannelState& s, auto&) { EXPECT_TRUE(s.exposure_auto); }, "MANUAL"},
        {"exposure mode held but forced", ProtocolKind::genericVisca, K::ExposureMode, {0x03},
         [](CameraChannel& c) { hold(c, K::ExposureMode); },
         [](const ChannelState& s, auto&) { EXPECT_FALSE(s.exposure_auto); }, "MANUAL", true},
        {"exposure mode held by time", ProtocolKind::genericVisca, K::ExposureMode, {0x03},
         [](CameraChannel& c) {
             c.with_held_fields([](HeldFields& h) { h.held_until[K::ExposureMode] = app_clock().now() + 1h; });
         },
         [](const ChannelState& s, auto&) { EXPECT_TRUE(s.exposure_auto); }, "MANUAL"},
        {"shutter", ProtocolKind::genericVisca, K::Shutter, {0x01, 0x0E}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.shutter_code, 30); }, "1/60"},
        {"shutter slow table on katoVision", ProtocolKind::katoVision, K::Shutter, {0x00, 0x08}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.shutter_code, 8); }, "1/25"},
        {"shutter outside the table", ProtocolKind::genericVisca, K::Shutter, {0x01, 0x00, 0x01, 0x0E}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.shutter_code, 0x101E); }, "—"},
        {"iris", ProtocolKind::genericVisca, K::Iris, {0x00, 0x05}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.iris, 5); }, "5"},
        {"backlight on", ProtocolKind::genericVisca, K::Backlight, {0x02}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_TRUE(s.backlight); }, "ON"},
        {"flicker 60Hz", ProtocolKind::genericVisca, K::Flicker, {0x02}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.flicker, 2); }, "60Hz"},
        {"flicker out of range", ProtocolKind::genericVisca, K::Flicker, {0x05}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.flicker, 1); }, "?"},
        {"kato flicker", ProtocolKind::katoVision, K::FlickerKato, {0x00}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.flicker, 0); }, "OFF"},
        {"image style", ProtocolKind::genericVisca, K::ImageStyle, {0x02}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.image_style, 2); }, "PASTEL"},
        {"image style out of range", ProtocolKind::genericVisca, K::ImageStyle, {0x04}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.image_style, 0); }, "?"},
        {"kato sharpness", ProtocolKind::katoVision, K::SharpnessKato, {0x00, 0x07}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.sharpness, 7); }, "7"},
        {"hue", ProtocolKind::genericVisca, K::Hue, {0x03, 0x02}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.hue, 50); }, "50"},
        {"white balance tungsten", ProtocolKind::genericVisca, K::WhiteBalanceMode, {0x04}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.wb_mode, 4); }, "TUNG"},
        {"white balance unknown", ProtocolKind::genericVisca, K::WhiteBalanceMode, {0x09}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.wb_mode, 0); }, "?"},
        {"red/blue mode keeps reporting ATW", ProtocolKind::obsbotTail2, K::WhiteBalanceMode, {0x00},
         [](CameraChannel& c) { c.wb_rb_mode = true; },
         [](const ChannelState& s, const CameraChannel& c) {
             // The setup sets just the flag, so the 16 has to come from applying the reply: a
             // reported 0 is replaced by 16 while the flag is on.
             EXPECT_EQ(s.wb_mode, 16);
             EXPECT_TRUE(c.wb_rb_mode.load());
         },
         "R/B (reports ATW)"},
        {"red/blue mode left on the camera", ProtocolKind::obsbotTail2, K::WhiteBalanceMode, {0x04},
         [](CameraChannel& c) { c.wb_rb_mode = true; },
         [](const ChannelState& s, const CameraChannel& c) {
             // A report other than 0 tells that the camera has left the mode: the reported 4 is
             // stored as it is and the flag drops.
             EXPECT_EQ(s.wb_mode, 4);
             EXPECT_FALSE(c.wb_rb_mode.load());
         },
         "TUNG"},
        {"red/blue mode is never cleared on genericVisca", ProtocolKind::genericVisca, K::WhiteBalanceMode, {0x04},
         [](CameraChannel& c) { c.wb_rb_mode = true; },
         [](const ChannelState& s, const CameraChannel& c) {
             // The same 4 as in the row before, but on genericVisca the flag wins: the report is
             // overridden with 16 and the flag stays.
             EXPECT_EQ(s.wb_mode, 16);
             EXPECT_TRUE(c.wb_rb_mode.load());
         },
         "R/B (reports ATW)"},
        {"red gain", ProtocolKind::genericVisca, K::RedGain, {0x0A, 0x00}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.red_gain, 160); }, "160"},
        {"blue gain", ProtocolKind::genericVisca, K::BlueGain, {0x06, 0x04}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.blue_gain, 100); }, "100"},
        {"colour temperature", ProtocolKind::genericVisca, K::ColorTemperature, {0x00, 0x0C, 0x0E, 0x04}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.color_temperature, 3300); }, "3300 K"},
        {"colour temperature out of range", ProtocolKind::genericVisca, K::ColorTemperature,
         {0x00, 0x05, 0x0D, 0x0C}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.color_temperature, 5600); }, "1500"},
        {"orientation portrait", ProtocolKind::genericVisca, K::Orientation, {0x01}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.orientation, 1); }, "PORTRAIT"},
        {"orientation out of range", ProtocolKind::genericVisca, K::Orientation, {0x03}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.orientation, 0); }, "LANDSCAPE"},
        {"tracking on", ProtocolKind::obsbotTail2, K::AiTracking, {0x02}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_TRUE(s.ai_tracking); }, "ON"},
        {"kato tracking off", ProtocolKind::katoVision, K::AiTrackingGeneric, {0x03}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_FALSE(s.ai_tracking); }, "OFF"},
        {"track mode group", ProtocolKind::obsbotTail2, K::TrackMode, {0x01}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.track_mode, 1); }, "GROUP"},
        {"track speed block", ProtocolKind::obsbotTail2, K::TrackSpeed, {0x02, 0x01, 0x05, 0x00, 0x03}, nullptr,
         [](const ChannelState& s, auto&) {
             // The five bytes are the speed, then an automatic flag and a speed for pan, then the
             // same pair for pitch. Here 2, 1, 5, 0, 3 read as slow, pan automatic at 5, pitch
             // manual at 3.
             EXPECT_EQ(s.track_speed, 2);
             EXPECT_TRUE(s.track_pan_auto);
             EXPECT_EQ(s.track_pan_speed, 5);
             EXPECT_FALSE(s.track_pitch_auto);
             EXPECT_EQ(s.track_pitch_speed, 3);
         },
         "SLOW  pan A5  tilt M3"},
        {"short track speed block", ProtocolKind::obsbotTail2, K::TrackSpeed, {0x04, 0x00}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.track_speed, 2); }, "SLOW  pan A5  tilt A5"},
        {"auto zoom", ProtocolKind::obsbotTail2, K::AutoZoom, {0x03}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_EQ(s.auto_zoom, 3); }, "KNEES"},
        {"only me", ProtocolKind::obsbotTail2, K::OnlyMe, {0x01}, nullptr,
         [](const ChannelState& s, auto&) { EXPECT_TRUE(s.only_me); }, "ON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel for each row, so that holds, flags and feedback entries cannot carry over
        // into the next. The notifiers are null because nothing in this table looks at
        // notifications.
        auto channel = make_camera_channel(0, visca_config(c.protocol), nullptr, nullptr, rt);
        if (c.setup) c.setup(*channel);
        apply_visca_reply(*channel, c.kind, c.payload, c.force);
        const auto s = snapshot_channel_state(*channel);
        c.check(s, *channel);
        // The text follows the reply even when the state was held: a held gain of 12 leaves iso at
        // 100 but reads "ISO 1200". A missing entry makes at() throw, which also fails the test.
        EXPECT_EQ(s.diagnostics.feedback.at(std::string(visca_inquiry_name(c.kind))), c.text);
        EXPECT_EQ(s.diagnostics.feedback.size(), 1u);
    }
}

// The stop is reported on the change from recording to idle, not on each idle reply, so the test
// sends the idle reply twice and expects one report.
TEST(ApplyViscaReply, RecordingStopsReportOnce)
{
    Runtime rt{1, 1};
    test_support::RecordingNotifier notes;
    auto channel = make_camera_channel(6, visca_config(ProtocolKind::genericVisca), notes.state_notifier(),
                                       notes.stopped_notifier(), rt);
    apply_visca_reply(*channel, K::Record, ViscaBytes{0x01}, false);
    EXPECT_TRUE(snapshot_channel_state(*channel).is_recording);
    apply_visca_reply(*channel, K::Record, ViscaBytes{0x02}, false);
    apply_visca_reply(*channel, K::Record, ViscaBytes{0x02}, false);
    EXPECT_FALSE(snapshot_channel_state(*channel).is_recording);
    EXPECT_EQ(notes.stopped(), std::vector<std::size_t>{6});
    EXPECT_EQ(snapshot_channel_state(*channel).diagnostics.feedback.at("Record"), "IDLE");
    // Held: the flag is left alone and nobody is told.
    apply_visca_reply(*channel, K::Record, ViscaBytes{0x01}, false);
    // The hold is set after the reply that turned recording on again; set earlier, it would have
    // kept that reply out as well.
    hold(*channel, K::Record);
    apply_visca_reply(*channel, K::Record, ViscaBytes{0x00}, false);
    EXPECT_TRUE(snapshot_channel_state(*channel).is_recording);
    // Still the one report from before: a reply held back must not tell of a stop that the state
    // does not show.
    EXPECT_EQ(notes.stopped().size(), 1u);
    // Applying a reply leaves publishing to the caller, which lets a whole round go out as one
    // publish.
    EXPECT_EQ(notes.publish_count(), 0u);
}

// ---- Against the simulated camera ------------------------------------------------------

namespace {

// Members are destroyed in reverse order, so the channel goes first, then the run time, and the
// camera last. A new member that uses the run time belongs below it.
struct PollFixture : ::testing::Test {
    std::unique_ptr<sim::ViscaCamera> camera;
    Runtime rt{2, 2};
    ChannelPtr channel;

    // A channel of `kind` whose slot holds a raw-UDP link to a fresh simulated camera.
    void connect(const std::string& address, ProtocolKind kind,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(800))
    {
        camera = std::make_unique<sim::ViscaCamera>(sim::ViscaCameraOptions{.address = address, .tcp_port = {}});
        channel = make_camera_channel(2, visca_config(kind, address), nullptr, nullptr, rt);
        // The coroutine uses the lambda's captures by reference. The lambda is a temporary that
        // lives to the end of this full expression, and block_on waits inside it, so the
        // references stay valid until the coroutine is done.
        auto link = block_on(rt.executor(), [&]() -> Async<std::shared_ptr<ViscaLink>> {
            auto addr = co_await resolve_camera_host(address, camera->udp_port());
            auto l = co_await visca_connect(*addr, ViscaCarrierKind::rawUDP);
            co_return l.value();
        }());
        // Set before the link reaches the channel, so the first inquiry already runs with it.
        // Tests with a silent camera pass 30 or 40 ms to keep their many timeouts short.
        link->set_exchange_deadline(deadline);
        // Putting the link into the slot by hand stands in for a connect; no run loop is started,
        // so nothing is sent except what a test asks for.
        channel->visca.connection.with([&](CameraChannel::Visca::Connection& c) { c.link = link; });
    }

    InquiryOutcome inquire(ViscaInquiry k) { return block_on(rt.executor(), send_visca_inquiry(channel, k, false)); }
    // False means that the camera counts as lost. A round that is cut short or has no link still
    // returns true.
    bool round(bool quick) { return block_on(rt.executor(), visca_poll_round(channel, quick)); }

    // Kinds in order of arrival since the last clear_received(), so tests clear before the round
    // they look at. Packets that are not inquiries are skipped.
    std::vector<ViscaInquiry> asked()
    {
        std::vector<ViscaInquiry> out;
        for (const auto& r : camera->received())
            if (auto k = kind_of(r.packet)) out.push_back(*k);
        return out;
    }
};

}  // namespace

TEST_F(PollFixture, AnsweredInquiryUpdatesTheDiagnostics)
{
    connect("127.0.0.100", ProtocolKind::genericVisca);
    // 0x1A is split into hex digits for the wire, so the reply reads 00 00 01 0A, and 1 × 16 + 10
    // = 26.
    camera->update_settings([](sim::ViscaCameraSettings& s) { s.red_gain = 0x1A; });
    // Both counters start above zero so that the reset by an answer can be seen; from zero the
    // checks at the end would pass without it.
    channel->visca.inquiry_failures = 7;
    channel->visca.no_reply_counts.with([](auto& counts) { counts[K::RedGain] = 2; });
    EXPECT_EQ(inquire(K::RedGain), InquiryOutcome::answered);
    const auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.red_gain, 0x1A);
    EXPECT_EQ(s.diagnostics.replies_received, 1u);
    EXPECT_EQ(s.diagnostics.last_reply_hex, "00 00 01 0A");
    EXPECT_TRUE(s.diagnostics.last_reply_at.has_value());
    EXPECT_GT(s.diagnostics.round_trip_ms, 0.0);
    EXPECT_EQ(channel->visca.inquiry_failures.load(), 0u);
    EXPECT_FALSE(channel->visca.no_reply_counts.get().contains(K::RedGain));
}

TEST_F(PollFixture, SyntaxErrorMarksUnsupportedAndCountsNothing)
{
    connect("127.0.0.101", ProtocolKind::genericVisca);
    camera->set_unsupported(K::Hue);
    // A start value of 3 shows both directions: a syntax error is an answer that neither clears
    // the count of failures in a row nor adds to it.
    channel->visca.inquiry_failures = 3;
    EXPECT_EQ(inquire(K::Hue), InquiryOutcome::unsupported);
    EXPECT_EQ(inquire(K::Hue), InquiryOutcome::unsupported);
    const auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.diagnostics.unsupported, std::vector<std::string>{"Hue"});
    EXPECT_EQ(s.diagnostics.requests_failed, 0u);
    EXPECT_FALSE(s.last_error.has_value());
    EXPECT_EQ(channel->visca.inquiry_failures.load(), 3u);

    // Later rounds leave it out.
    camera->clear_received();
    EXPECT_TRUE(round(false));
    const auto a = asked();
    EXPECT_EQ(std::count(a.begin(), a.end(), K::Hue), 0);
    EXPECT_EQ(a.size(), 20u);
}

TEST_F(PollFixture, FailuresCountAndShowTheErrorText)
{
    connect("127.0.0.102", ProtocolKind::genericVisca, 40ms);
    // The script gives one reaction per packet in order: the first inquiry gets silence and runs
    // into the 40 ms deadline, the second gets an error reply.
    camera->script({sim::ViscaReaction::silence(), sim::ViscaReaction::not_executable()});
    EXPECT_EQ(inquire(K::Iris), InquiryOutcome::no_reply);
    EXPECT_EQ(snapshot_channel_state(*channel).last_error, "No reply from camera");
    EXPECT_EQ(inquire(K::Iris), InquiryOutcome::failed);
    const auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.last_error, "Command not executable in this mode");
    EXPECT_EQ(s.diagnostics.requests_failed, 2u);
    // Unlike a syntax error, a refusal for the current mode adds to the failures in a row, just as
    // a missing reply does.
    EXPECT_EQ(channel->visca.inquiry_failures.load(), 2u);
    EXPECT_TRUE(s.diagnostics.unsupported.empty());
}

TEST_F(PollFixture, NoLinkSendsAndCountsNothing)
{
    connect("127.0.0.103", ProtocolKind::genericVisca);
    channel->visca.connection.with([](CameraChannel::Visca::Connection& c) { c.link.reset(); });
    EXPECT_EQ(inquire(K::Iris), InquiryOutcome::no_link);
    EXPECT_TRUE(round(false));
    // Comparing with a default state covers the diagnostics and last_error as well as the values,
    // so a count or an error text left behind fails here.
    EXPECT_EQ(snapshot_channel_state(*channel), ChannelState{});
}

TEST_F(PollFixture, RoundsAskTheirKindsInOrder)
{
    connect("127.0.0.104", ProtocolKind::katoVision);
    EXPECT_TRUE(round(false));
    EXPECT_EQ(asked(), visca_round_kinds(ProtocolKind::katoVision, false));
    // Clears the camera's list only; the channel's reply count runs on, which is why the last
    // check expects 22 + 5 = 27.
    camera->clear_received();
    EXPECT_TRUE(round(true));
    EXPECT_EQ(asked(), kinds({4, 5, 6, 17, 20}));
    EXPECT_EQ(snapshot_channel_state(*channel).diagnostics.replies_received, 22u + 5u);
}

TEST_F(PollFixture, StepperOrHoldOffEndsTheRoundBeforeItsNextInquiry)
{
    connect("127.0.0.105", ProtocolKind::genericVisca);
    // The shutter stepper is tried with a full round and the gain stepper with a quick one. A
    // running stepper ends the round before its first packet, and since an ended round is not a
    // loss, it returns true.
    channel->shutter_stepper.set_running(true);
    EXPECT_TRUE(round(false));
    channel->shutter_stepper.set_running(false);
    channel->gain_stepper.set_running(true);
    EXPECT_TRUE(round(true));
    channel->gain_stepper.set_running(false);
    set_poll_holdoff(*channel, 1h);
    EXPECT_TRUE(round(false));
    EXPECT_EQ(camera->received_count(), 0u);
    set_poll_holdoff(*channel, 0s);
    EXPECT_TRUE(round(true));
    EXPECT_EQ(camera->received_count(), 5u);
}

TEST_F(PollFixture, SilentCameraIsLostAfter45FailuresInARow)
{
    connect("127.0.0.106", ProtocolKind::genericVisca, 30ms);
    camera->set_default_reaction(sim::ViscaReaction::silence());
    EXPECT_TRUE(round(false));   // 21 failures
    EXPECT_TRUE(round(false));   // 42
    // Two rounds bring 42 failures, so the third sends three more and returns false, leaving its
    // other 18 kinds unsent.
    EXPECT_FALSE(round(false));  // stops at the 45th
    EXPECT_EQ(camera->received_count(), 45u);
    const auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.diagnostics.requests_failed, 45u);
    // Nothing answered, so nothing was written off as unsupported.
    EXPECT_TRUE(s.diagnostics.unsupported.empty());
}

TEST_F(PollFixture, OneAnswerResetsTheLossCount)
{
    connect("127.0.0.107", ProtocolKind::genericVisca, 30ms);
    // 42 silent reactions cover two full rounds of 21, and the normal one after them meets the
    // first inquiry of round three.
    std::vector<sim::ViscaReaction> script(42, sim::ViscaReaction::silence());
    script.push_back(sim::ViscaReaction::normal());
    camera->script(script);
    camera->set_default_reaction(sim::ViscaReaction::silence());
    EXPECT_TRUE(round(false));  // 21 failures
    EXPECT_TRUE(round(false));  // 42
    EXPECT_TRUE(round(false));  // the 43rd answers; 20 more fail
    // Round three fails 21 - 1 = 20 times after the answer. The total is 62, past 45, yet the
    // camera is not lost because the count starts over with the answer.
    EXPECT_EQ(channel->visca.inquiry_failures.load(), 20u);
}

TEST_F(PollFixture, AKindMissingWhileOthersAnswerBecomesUnsupportedAfterThreeRounds)
{
    connect("127.0.0.108", ProtocolKind::obsbotTail2, 40ms);
    const auto order = visca_round_kinds(ProtocolKind::obsbotTail2, false);
    // The place of AutoZoom in the round is looked up, not written down, so the script still hits
    // it if the order changes.
    const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), K::AutoZoom) - order.begin());
    std::vector<sim::ViscaReaction> one_round(order.size(), sim::ViscaReaction::normal());
    one_round[at] = sim::ViscaReaction::silence();
    std::vector<sim::ViscaReaction> script;
    // Three rounds of 26 reactions, 78 in all, silent just at AutoZoom. The script stays in step
    // because an inquiry takes exactly one reaction from it.
    for (int i = 0; i < 3; ++i) script.insert(script.end(), one_round.begin(), one_round.end());
    camera->script(script);
    EXPECT_TRUE(round(false));
    EXPECT_TRUE(round(false));
    // Two misses are not enough; the kind is still asked in the third round.
    EXPECT_FALSE(inquiry_unsupported(*channel, K::AutoZoom));
    EXPECT_TRUE(round(false));
    auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.diagnostics.unsupported, std::vector<std::string>{"AutoZoom"});
    EXPECT_EQ(s.diagnostics.requests_failed, 3u);
    EXPECT_EQ(s.last_error, "No reply from camera");

    camera->clear_received();
    EXPECT_TRUE(round(false));
    EXPECT_EQ(asked().size(), order.size() - 1);

    // A new connection asks again.
    clear_unsupported_inquiries(*channel);
    EXPECT_FALSE(inquiry_unsupported(*channel, K::AutoZoom));
}

TEST_F(PollFixture, SilentRoundsWriteNothingOff)
{
    connect("127.0.0.109", ProtocolKind::genericVisca, 30ms);
    camera->set_default_reaction(sim::ViscaReaction::silence());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(round(true));
    // The five kinds have missed four times by now, more than the three that wrote AutoZoom off,
    // but no other kind answered in those rounds.
    EXPECT_TRUE(snapshot_channel_state(*channel).diagnostics.unsupported.empty());
    EXPECT_EQ(channel->visca.inquiry_failures.load(), 20u);
    // The camera comes back: the misses of the silent rounds do not count.
    camera->set_default_reaction(sim::ViscaReaction::normal());
    EXPECT_TRUE(round(true));
    EXPECT_TRUE(channel->visca.no_reply_counts.get().empty());
}
