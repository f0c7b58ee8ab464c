// The HC ROP action path against the simulated HC ROP camcorder on loopback
// (127.0.0.226 .. 127.0.0.229).
#include "channel/hcrop_action.hpp"
#include "hcrop_channel_fixture.hpp"

#include <algorithm>
#include <functional>
#include <thread>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

using K = ViscaInquiry;
using test_support::HcRopChannelFixture;

// ---- The action path -------------------------------------------------------------------

struct HcRopActionFixture : HcRopChannelFixture {
    double speed() const override { return 1; }
    ChannelPtr ch;
    HcRopSessionPtr session;

    void open(const std::string& address)
    {
        camera(address);
        cam->configure([](sim::HcRopCameraOptions& o) {
            o.ranges = {{"Irs", "i1695,4000"}, {"MPed", "i-99,99"}, {"RGain", "i-10,10"}};
        });
        ch = hcrop_channel(cam->control_port());
        session = HcRopSession::create(rt.executor(), cam->address(), cam->control_port(), "admin", "secret");
        ASSERT_TRUE(block_on(rt.executor(), hcrop_connect(session)).ok());
        *ch->hcrop.session.try_lock().value() = session;
    }
    void TearDown() override
    {
        if (session) block_on(rt.executor(), hcrop_disconnect(session));
        HcRopChannelFixture::TearDown();
    }
    void apply(Action a) { block_on(rt.executor(), hcrop_apply_action(ch, session, std::move(a))); }
    // The control texts the camera received since `from`, without the session's own.
    std::vector<std::string> sent(std::size_t from) const
    {
        std::vector<std::string> out;
        const auto all = cam->record().controls;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i] != "$KpAlive:?") out.push_back(all[i]);
        return out;
    }
};

struct ActionRow {
    Action action;
    std::vector<std::string> controls;
    std::function<void(const ChannelState&)> check;
    std::optional<K> held;
};

TEST_F(HcRopActionFixture, ControlTextsStateAndHolds)
{
    open("127.0.0.226");
    using A = ActionKind;
    const ActionRow rows[] = {
        {Action::with_bool(A::setExposureAuto, false), {"$AIrsSw:=Off"}, [](auto& s) { EXPECT_FALSE(s.exposure_auto); }, {}},
        {Action::with_bool(A::nudgeShutter, true), {"$ShtFix:+1"}, {}, {}},
        {Action::with_bool(A::nudgeShutter, false), {"$ShtFix:-1"}, {}, {}},
        {Action::with_i32(A::setIris, 100), {"$Irs:=1695"}, [](auto& s) { EXPECT_EQ(s.iris, 1695); }, {}},
        {Action::with_i32(A::setIris, 9000), {"$Irs:=4000"}, [](auto& s) { EXPECT_EQ(s.iris, 4000); }, {}},
        {Action::with_bool(A::nudgeIso, false), {"$MGain:-1"}, {}, {}},
        {Action::with_i32(A::setWbMode, 4), {"$WBalSel:=P3200K"}, [](auto& s) { EXPECT_EQ(s.wb_mode, 4); }, {}},
        {Action::with_i32(A::setWbMode, 16), {}, [](auto& s) { EXPECT_EQ(s.wb_mode, 16); }, {}},
        {Action::with_i32(A::setWbMode, -1), {}, [](auto& s) { EXPECT_EQ(s.wb_mode, -1); }, {}},
        {Action::with_text(A::setWbChannel, "B"), {"$WBalSel:=B"}, {}, {}},
        {Action::with_text(A::setWbChannel, "a"), {"$WBalSel:=Preset"}, {}, {}},
        {Action::with_text(A::setWbChannel, "AB"), {"$WBalSel:=Preset"}, {}, {}},
        {Action::with_text(A::setWbChannel, ""), {"$WBalSel:=Preset"}, {}, {}},
        {Action::unit(A::onePushWb), {"$Awb:?"}, {}, {}},
        {Action::with_i32(A::setRedGain, 25), {"$RGain:=10"},
         [](auto& s) { EXPECT_EQ(s.red_gain, 10); EXPECT_EQ(s.rb_red, 10); }, K::RedGain},
        {Action::with_i32(A::setBlueGain, -50), {"$BGain:=-30"},
         [](auto& s) { EXPECT_EQ(s.blue_gain, -30); EXPECT_EQ(s.rb_blue, -30); }, K::BlueGain},
        {Action::with_bool(A::setFocusAuto, false), {"$AFcSw:=Off"}, [](auto& s) { EXPECT_FALSE(s.focus_auto); }, K::FocusMode},
        {Action::unit(A::onePushAf), {"$AFcSw:=On"}, [](auto& s) { EXPECT_TRUE(s.focus_auto); }, {}},
        {Action::with_i32(A::setBrightness, -100), {"$MPed:=-70"}, [](auto& s) { EXPECT_EQ(s.brightness, -70); }, K::Brightness},
        {Action::zoom_drive(5, 0), {"$ZmSpd:=1"}, {}, {}},
        {Action::zoom_drive(-1, 20), {"$ZmSpd:=-8"}, {}, {}},
        {Action::zoom_drive(0, 7), {"$ZmSpd:=0"}, {}, {}},
        {Action::focus_drive(1, 9), {"$FcSpd:=6"}, {}, {}},
        {Action::with_bool(A::setRecording, true), {"$MedOpeRecSs:t"},
         [](auto& s) { EXPECT_FALSE(s.is_recording); }, {}},
        {Action::with_f64(A::setZoom, 4.0), {}, [](auto& s) { EXPECT_DOUBLE_EQ(s.zoom_ratio, 1.0); }, {}},
        {Action::with_i32(A::recallPreset, 2), {}, {}, {}},
        {Action::with_i32(A::setContrast, 80), {}, [](auto& s) { EXPECT_EQ(s.contrast, 50); }, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(action_kind_name(row.action.kind)));
        ch->with_held_fields([](HeldFields& h) { h = HeldFields{}; });
        const auto from = cam->record().controls.size();
        const auto published_before = notes.publish_count();
        apply(row.action);
        if (!row.controls.empty())
            ASSERT_TRUE(cam->wait_until([&](const sim::HcRopCameraRecord& r) { return r.controls.size() >= from + row.controls.size(); }));
        else
            std::this_thread::sleep_for(30ms);
        EXPECT_EQ(sent(from), row.controls);
        EXPECT_EQ(notes.publish_count(), published_before + 1);
        if (row.check) row.check(notes.states().back().second);
        for (auto kind : {K::RedGain, K::BlueGain, K::FocusMode, K::Brightness})
            EXPECT_EQ(channel_field_is_held(*ch, kind), row.held == kind) << static_cast<int>(kind);
    }
    EXPECT_FALSE(ch->wb_rb_mode.load());
    apply(Action::with_i32(ActionKind::setWbMode, 16));
    EXPECT_TRUE(ch->wb_rb_mode.load());
}

TEST_F(HcRopActionFixture, HoldsLastTwoPointTwoSeconds)
{
    open("127.0.0.227");
    app_clock().set_speed(5);
    const auto start = app_clock().now();
    apply(Action::with_i32(ActionKind::setBrightness, 5));
    const auto until = ch->with_held_fields([](HeldFields& h) { return h.held_until.at(K::Brightness); });
    EXPECT_GE(seconds(until - start), 2.2);
    EXPECT_LT(seconds(until - start), 2.5);
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(app_clock().real(1500ms)));
    EXPECT_TRUE(channel_field_is_held(*ch, K::Brightness));
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(app_clock().real(1500ms)));
    EXPECT_FALSE(channel_field_is_held(*ch, K::Brightness));
}

TEST_F(HcRopActionFixture, RecordingToggleOnlyWhenTheStateDiffers)
{
    open("127.0.0.228");
    ch->with_state([](ChannelState& s) { s.is_recording = true; });
    const auto from = cam->record().controls.size();
    apply(Action::with_bool(ActionKind::setRecording, true));
    apply(Action::with_bool(ActionKind::setRecording, false));
    ASSERT_TRUE(cam->wait_until([&](const sim::HcRopCameraRecord& r) { return r.controls.size() > from; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent(from), std::vector<std::string>{"$MedOpeRecSs:t"});
    EXPECT_TRUE(snapshot_channel_state(*ch).is_recording);  // the camera's report changes it
}

TEST_F(HcRopActionFixture, StepFocusStopsAQuarterSecondLater)
{
    open("127.0.0.229");
    const auto from = cam->record().controls.size();
    const auto before = std::chrono::steady_clock::now();
    apply(Action::with_bool(ActionKind::stepFocus, false));
    ASSERT_TRUE(cam->wait_until([&](const sim::HcRopCameraRecord& r) { return r.controls.size() >= from + 2; }));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(sent(from), (std::vector<std::string>{"$FcSpd:=-2", "$FcSpd:=0"}));
    EXPECT_GE(took, 240ms);
}

TEST_F(HcRopActionFixture, ABrokenSessionStillWritesHoldsAndPublishes)
{
    open("127.0.0.229");
    block_on(rt.executor(), hcrop_disconnect(session));
    notes.clear();
    apply(Action::with_bool(ActionKind::setFocusAuto, false));
    const auto s = snapshot_channel_state(*ch);
    EXPECT_FALSE(s.focus_auto);
    EXPECT_EQ(s.diagnostics.requests_failed, 0u);
    EXPECT_FALSE(s.last_error.has_value());
    EXPECT_TRUE(channel_field_is_held(*ch, K::FocusMode));
    EXPECT_EQ(notes.publish_count(), 1u);
}

TEST_F(HcRopActionFixture, InteractionsAreCounted)
{
    open("127.0.0.228");
    apply(Action::with_bool(ActionKind::setInteracting, true));
    apply(Action::with_bool(ActionKind::setInteracting, true));
    apply(Action::with_bool(ActionKind::setInteracting, false));
    EXPECT_EQ(ch->with_held_fields([](HeldFields& h) { return h.interactions; }), 1u);
    apply(Action::with_bool(ActionKind::setInteracting, false));
    apply(Action::with_bool(ActionKind::setInteracting, false));
    EXPECT_EQ(ch->with_held_fields([](HeldFields& h) { return h.interactions; }), 0u);
}

}  // namespace
