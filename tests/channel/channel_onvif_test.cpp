// The ONVIF connection of the run loop against the simulated ONVIF camera on loopback
// (127.0.0.200 .. 127.0.0.209), with app_clock() sped up.
#include "channel/onvif_connection.hpp"
#include "connection_fixture.hpp"
#include "onvif_camera/onvif_camera.hpp"

#include <algorithm>
#include <ostream>

using namespace kelmar;
using namespace std::chrono_literals;
using kelmar::test_support::eventually;

namespace {

struct OnvifFixture : test_support::ConnectionFixture {
    std::unique_ptr<sim::OnvifCamera> cam;

    sim::OnvifCamera& camera(sim::OnvifCameraOptions o)
    {
        o.port = 0;
        cam = std::make_unique<sim::OnvifCamera>(std::move(o));
        return *cam;
    }
    ChannelPtr onvif_channel() { return channel(cam->address(), cam->port(), ProtocolKind::onvif); }

    std::shared_ptr<OnvifSession> slot(const ChannelPtr& c)
    {
        return block_on(rt.executor(), [](ChannelPtr ch) -> Async<std::shared_ptr<OnvifSession>> {
            auto slot = co_await ch->onvif.session.lock();
            co_return *slot;
        }(c));
    }
};

sim::OnvifCameraOptions at(const char* address)
{
    sim::OnvifCameraOptions o;
    o.address = address;
    return o;
}

template <class F>
sim::OnvifCameraOptions at(const char* address, F change)
{
    auto o = at(address);
    change(o);
    return o;
}

TEST_F(OnvifFixture, ConnectsAndAppliesPositionAndPictureSettings)
{
    sim::OnvifCameraOptions o;
    o.address = "127.0.0.200";
    o.pan = 0.5;
    o.tilt = -0.25;
    o.zoom = 0;
    o.imaging.exposure_auto = false;
    o.imaging.gain = 8;
    o.imaging.exposure_time = 30;
    o.imaging.iris = 2;
    o.imaging.brightness = 7;
    o.imaging.wb_auto = false;
    o.imaging.cr_gain = 300;
    o.imaging.cb_gain = 90;
    o.imaging.backlight = true;
    camera(o);
    auto ch = onvif_channel();
    // The camera's own report replaces values the operator holds.
    ch->with_held_fields([](HeldFields& h) { h.pending.insert(ViscaInquiry::Brightness); });
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1 &&
                                        snapshot_channel_state(*ch).wb_mode == 16; }));
    const auto s = snapshot_channel_state(*ch);
    EXPECT_EQ(s.status, ChannelStatus::online);
    EXPECT_EQ(s.status_detail, "");
    EXPECT_DOUBLE_EQ(s.pan_degrees, 90);
    EXPECT_DOUBLE_EQ(s.tilt_degrees, -45);
    EXPECT_DOUBLE_EQ(s.zoom_ratio, 1);
    EXPECT_FALSE(s.exposure_auto);
    EXPECT_EQ(s.iso, 900);
    EXPECT_EQ(s.exposure_time, 21);
    EXPECT_EQ(s.iris, 2);
    EXPECT_TRUE(s.backlight);
    EXPECT_EQ(s.brightness, 47);
    EXPECT_EQ(s.contrast, 53);
    EXPECT_EQ(s.rb_red, 255);
    EXPECT_EQ(s.rb_blue, 90);
    EXPECT_TRUE(ch->wb_rb_mode.load());
    EXPECT_TRUE(s.diagnostics.last_reply_at.has_value());
    EXPECT_EQ(s.diagnostics.feedback.at("Pan/tilt"), "x 0.500  y -0.250");
    EXPECT_EQ(s.diagnostics.feedback.at("Zoom"), "0.000");
    EXPECT_EQ(s.diagnostics.feedback.at("Exposure"), "MANUAL gain 8");
    EXPECT_EQ(s.diagnostics.feedback.at("White balance"), "MANUAL Cr 300 Cb 90");
    EXPECT_TRUE(slot(ch));

    // The order of the requests: capabilities, profiles, then position and picture
    // settings in every round.
    ASSERT_TRUE(eventually([&] { return cam->operations().size() >= 8; }));
    const auto ops = cam->operations();
    const std::vector<std::string> want{"GetCapabilities", "GetProfiles",  "GetStatus", "GetImagingSettings",
                                        "GetStatus",       "GetImagingSettings"};
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ops.begin()));
}

TEST_F(OnvifFixture, RoundsComeEveryTwoSecondsAndPublishEvenWhenNothingChanged)
{
    camera(at("127.0.0.201"));
    auto ch = onvif_channel();
    start(ch);
    ASSERT_TRUE(eventually([&] { return publish_times(ChannelStatus::online).size() >= 5; }));
    const auto t = publish_times(ChannelStatus::online);
    // The first is the status change itself; the rounds publish after it.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_GE(seconds(t[i] - t[i - 1]), 1.95) << i;
        EXPECT_LT(seconds(t[i] - t[i - 1]), 6) << i;
    }
}

TEST_F(OnvifFixture, ImagingValueScales)
{
    struct Row {
        bool exposure_auto;
        int gain;
        int want_iso;
    } rows[] = {{false, 0, 100}, {false, 8, 900}, {false, 15, 6400}, {false, 20, 6400}, {true, 15, 100}};
    for (const auto& r : rows) {
        ChannelState s;
        OnvifImagingSettings v;
        v.exposure_auto = r.exposure_auto;
        v.gain = r.gain;
        v.exposure_time = 30;
        v.iris = -3;
        v.wb_auto = true;
        v.brightness = 15;
        apply_onvif_imaging(s, v);
        EXPECT_EQ(s.iso, r.want_iso) << r.gain;
        // Exposure time and iris follow only a manual exposure.
        EXPECT_EQ(s.exposure_time, r.exposure_auto ? 5 : 21) << r.gain;
        EXPECT_EQ(s.iris, r.exposure_auto ? 13 : 0) << r.gain;
        EXPECT_EQ(s.wb_mode, 0);
        EXPECT_EQ(s.rb_red, 18);  // left alone under automatic white balance
        EXPECT_EQ(s.brightness, 100);
    }
}

struct ConnectFailure {
    const char* name;
    sim::OnvifCameraOptions options;
    const char* operation;  // faulted, or nothing
    const char* detail;
};

void PrintTo(const ConnectFailure& f, std::ostream* os) { *os << f.name; }

class OnvifConnectFailure : public OnvifFixture, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(OnvifConnectFailure, FailsWithItsTextAndTriesAgainAfterTheBackOff)
{
    const auto& p = GetParam();
    camera(p.options);
    if (p.operation) cam->set_fault(p.operation, sim::OnvifFault::soap_fault_500, "Not authorized");
    auto ch = onvif_channel();
    start(ch);
    ASSERT_TRUE(eventually([&] { return published(ChannelStatus::failed, p.detail) >= 2; }, 15s));
    EXPECT_EQ(published(ChannelStatus::online), 0u);
    EXPECT_FALSE(slot(ch));
    EXPECT_EQ(snapshot_channel_state(*ch).last_error, p.detail);
    // No poll request went out.
    const auto ops = cam->operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetStatus"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnvifConnectFailure,
    ::testing::Values(ConnectFailure{"NoMedia", at("127.0.0.202", [](auto& o) { o.media_service = false; }), nullptr,
                                     "Camera has no Media service"},
                      ConnectFailure{"NoPtz", at("127.0.0.203", [](auto& o) { o.ptz_service = false; }), nullptr,
                                     "Camera has no PTZ service"},
                      ConnectFailure{"ProfilesRefused", at("127.0.0.204"), "GetProfiles",
                                     "Camera refused: Not authorized"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnvifFixture, ProfilesWithoutVideoSourceComeOnlineWithoutPictureSettings)
{
    camera(at("127.0.0.205", [](auto& o) { o.pan = 0.1; }));
    cam->set_answer_body("GetProfiles",
                         "<trt:GetProfilesResponse><trt:Profiles token=\"Profile_1\" fixed=\"true\"><tt:Name>Main</tt:Name>"
                         "</trt:Profiles></trt:GetProfilesResponse>");
    auto ch = onvif_channel();
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 3; }));
    EXPECT_EQ(snapshot_channel_state(*ch).status, ChannelStatus::online);
    EXPECT_DOUBLE_EQ(snapshot_channel_state(*ch).pan_degrees, 18);
    const auto ops = cam->operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetImagingSettings"), 0);
}

TEST_F(OnvifFixture, FourFailedPositionReadsLoseTheCameraAndItReconnectsAfterFiveSeconds)
{
    camera(at("127.0.0.206"));
    auto ch = onvif_channel();
    start(ch);
    ASSERT_TRUE(eventually([&] { return snapshot_channel_state(*ch).diagnostics.replies_received >= 1; }));
    // A failed picture-settings read counts nowhere.
    cam->set_fault("GetImagingSettings", sim::OnvifFault::not_xml_200);
    const auto before = snapshot_channel_state(*ch).diagnostics.requests_failed;
    const auto asked = cam->operations().size();
    ASSERT_TRUE(eventually([&] { return cam->operations().size() >= asked + 6; }));
    EXPECT_EQ(snapshot_channel_state(*ch).diagnostics.requests_failed, before);
    EXPECT_EQ(snapshot_channel_state(*ch).status, ChannelStatus::online);

    cam->set_fault("GetStatus", sim::OnvifFault::soap_fault_500, "Busy");
    ASSERT_TRUE(eventually([&] { return status_is(ch, ChannelStatus::failed, "No reply"); }));
    const auto lost = snapshot_channel_state(*ch);
    EXPECT_EQ(lost.diagnostics.requests_failed, before + 4);
    EXPECT_EQ(lost.last_error, "No reply");
    EXPECT_FALSE(slot(ch));
    // Every failed read was published with its own text first.
    bool saw_text = false;
    for (const auto& [i, st] : notes.states()) saw_text = saw_text || st.last_error == "Camera refused: Busy";
    EXPECT_TRUE(saw_text);

    cam->clear_faults();
    ASSERT_TRUE(eventually([&] { return seconds_between(ChannelStatus::failed, "No reply", ChannelStatus::online) > 0; }));
    const double waited = seconds_between(ChannelStatus::failed, "No reply", ChannelStatus::online);
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 9);
}

}  // namespace
