// Channel state record, channel object rules and the pure value functions.
#include "channel/channel.hpp"
#include "channel/channel_state.hpp"
#include "channel/channel_values.hpp"
#include "recording_notifier.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

// Compared as text, so the order of the keys counts as well as the values. nlohmann's default
// object type would sort the keys, so the conversion needs the insertion-ordered one. A new state
// field has to be added here at its place.
constexpr const char* kFreshStateJson =
    R"({"status":"offline","statusDetail":"","lastError":null,"exposureAuto":true,"shutterCode":30,)"
    R"("exposureTime":5,"iris":13,"iso":100,"gainRaw":0,"backlight":false,"exposureCompensation":9,)"
    R"("flicker":1,"wbMode":0,"colorTemperature":5600,"redGain":128,"blueGain":128,"rbRed":18,"rbBlue":18,)"
    R"("focusAuto":true,"focusPosition":50,"brightness":50,"contrast":50,"saturation":50,"sharpness":50,)"
    R"("hue":50,"imageStyle":0,"panDegrees":0.0,"tiltDegrees":0.0,"zoomRatio":1.0,"wbChannel":"",)"
    R"("gainLabel":"","shutterLabel":"","awLegacy":false,"focusLabel":"","isRecording":false,)"
    R"("recordSeconds":0,"card":null,"orientation":0,"aiTracking":false,"trackMode":0,"trackSpeed":2,)"
    R"("trackPanAuto":true,"trackPanSpeed":5,"trackPitchAuto":true,"trackPitchSpeed":5,"autoZoom":0,)"
    R"("onlyMe":false,"convergingShutter":false,"supportsDirectShutter":null,"lastPreset":null,)"
    R"("diagnostics":{"feedback":{},"unsupported":[],"repliesReceived":0,"requestsFailed":0,)"
    R"("staleReplies":0,"roundTripMs":0.0,"lastReplyAt":null,"lastReplyHex":""}})";

// The index is 3 while the default configuration is the one for number 4, which keeps index and
// display number apart in the checks. The runtime and the notifier come first because the channel
// is built from them.
struct ChannelFixture : ::testing::Test {
    Runtime rt{1, 1};
    test_support::RecordingNotifier notes;
    ChannelPtr channel = make_camera_channel(3, default_channel_config(4), notes.state_notifier(),
                                             notes.stopped_notifier(), rt);
};

}  // namespace

// ---- Channel state record --------------------------------------------------------------

TEST(ChannelStateJson, FreshStateIsTheGoldenText)
{
    const auto j = channel_state_to_json(ChannelState{});
    // Counts top-level keys, with the whole diagnostics object as one.
    EXPECT_EQ(j.size(), 51u);
    EXPECT_EQ(j.dump(), kFreshStateJson);
    EXPECT_EQ(channel_state_payload(5, ChannelState{}), std::string(R"({"index":5,"state":)") + kFreshStateJson + "}");
}

TEST(ChannelStateJson, ValuesSignsNullsAndNesting)
{
    ChannelState s;
    s.status = ChannelStatus::failed;
    s.last_error = "No \"reply\"";
    s.exposure_compensation = -3;
    s.pan_degrees = -12.25;
    // JSON has no NaN, so it must come out as null and not as invalid text.
    s.tilt_degrees = std::numeric_limits<double>::quiet_NaN();
    // Larger than a signed 32-bit integer can hold, so a signed conversion on the way would show
    // as a negative number.
    s.record_seconds = 4000000000u;
    s.card = CardState{true, 3600};
    // false and the 0 below must not be confused with the unset state, which is written as null.
    s.supports_direct_shutter = false;
    s.last_preset = 0;
    s.diagnostics.feedback = {{"Shutter", "1/60"}, {"Gain", "ISO 800"}};
    // Kept in insertion order: "Hue" stays ahead of "AutoZoom" in the output.
    s.diagnostics.unsupported = {"Hue", "AutoZoom"};
    s.diagnostics.last_reply_at = 1700000000123u;
    s.diagnostics.round_trip_ms = 1.5;
    const auto j = channel_state_to_json(s);
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["lastError"].dump(), R"("No \"reply\"")");
    EXPECT_EQ(j["exposureCompensation"].dump(), "-3");
    EXPECT_EQ(j["panDegrees"].dump(), "-12.25");
    EXPECT_EQ(j["tiltDegrees"].dump(), "null");
    EXPECT_EQ(j["recordSeconds"].dump(), "4000000000");
    EXPECT_EQ(j["card"].dump(), R"({"present":true,"secondsLeft":3600})");
    EXPECT_EQ(j["supportsDirectShutter"].dump(), "false");
    EXPECT_EQ(j["lastPreset"].dump(), "0");
    EXPECT_EQ(j["diagnostics"]["unsupported"].dump(), R"(["Hue","AutoZoom"])");
    EXPECT_EQ(j["diagnostics"]["feedback"]["Gain"], "ISO 800");
    EXPECT_EQ(j["diagnostics"]["lastReplyAt"].dump(), "1700000000123");
    EXPECT_EQ(j["diagnostics"]["roundTripMs"].dump(), "1.5");
}

TEST(ChannelStateJson, InvalidUtf8FromACameraStillGivesAPayload)
{
    ChannelState s;
    // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it by default, so the
    // payload has to be written with a more lenient error handler. The space after \xff ends the
    // hex escape.
    s.status_detail = std::string("bad \xff text");
    const std::string payload = channel_state_payload(0, s);
    EXPECT_NE(payload.find("bad "), std::string::npos);
}

// ---- Channel object --------------------------------------------------------------------

TEST_F(ChannelFixture, StartsOfflineWithTheValuesAtCreation)
{
    EXPECT_EQ(snapshot_channel_state(*channel), ChannelState{});
    EXPECT_EQ(channel->index, 3u);
    EXPECT_EQ(clone_channel_config(*channel).name, "CAM 4");
    // Starting points for stepping: 8 is 0dB in the AW gain numbering, and 30 below is the 1/60
    // shutter code that a fresh state also has.
    EXPECT_EQ(channel->aw.aw_gain.load(), 8);
    EXPECT_EQ(channel->osc.osc_iso_target.load(), 800);
    EXPECT_EQ(channel->shutter_stepper.target(), 30);
    EXPECT_FALSE(clone_visca_link(*channel));
    EXPECT_FALSE(clone_aw_client(*channel));
    EXPECT_FALSE(poll_holdoff_active(*channel));
}

TEST_F(ChannelFixture, StatusPublishesOnlyOnChange)
{
    // The return value tells whether anything changed. Status and detail are compared together, so
    // a new detail under the same status counts, and so does a new status with the same detail.
    EXPECT_TRUE(set_channel_status(*channel, ChannelStatus::connecting, ""));
    EXPECT_FALSE(set_channel_status(*channel, ChannelStatus::connecting, ""));
    EXPECT_TRUE(set_channel_status(*channel, ChannelStatus::connecting, "Logging in…"));
    EXPECT_FALSE(set_channel_status(*channel, ChannelStatus::connecting, "Logging in…"));
    EXPECT_TRUE(set_channel_status(*channel, ChannelStatus::online, "Logging in…"));
    const auto states = notes.states();
    // Five calls, two of them repeats, leave three published states.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].first, 3u);
    EXPECT_EQ(states[1].second.status_detail, "Logging in…");
    EXPECT_EQ(states[2].second.status, ChannelStatus::online);
}

TEST_F(ChannelFixture, FailedWithDetailBecomesLastErrorAndEmptyDetailKeepsIt)
{
    set_channel_status(*channel, ChannelStatus::failed, "Cannot reach cam.local");
    EXPECT_EQ(snapshot_channel_state(*channel).last_error, "Cannot reach cam.local");
    // An empty detail clears the visible text but not the last error, so the reason for a failure
    // is not lost when a later failure has no text.
    set_channel_status(*channel, ChannelStatus::failed, "");
    auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.status_detail, "");
    EXPECT_EQ(s.last_error, "Cannot reach cam.local");
    // Other statuses never touch lastError.
    set_channel_status(*channel, ChannelStatus::online, "");
    EXPECT_EQ(snapshot_channel_state(*channel).last_error, "Cannot reach cam.local");
    EXPECT_EQ(notes.publish_count(), 3u);
}

TEST_F(ChannelFixture, PublishAlwaysSendsASnapshot)
{
    // Unlike set_channel_status, this does not compare with the previous state: two identical
    // calls publish twice.
    publish_channel_state(*channel);
    publish_channel_state(*channel);
    EXPECT_EQ(notes.publish_count(), 2u);
}

TEST_F(ChannelFixture, SnapshotShowsTheRunningShutterStepper)
{
    channel->shutter_stepper.set_running(true);
    // The flag is filled in from the stepper when the snapshot is made. The stored state stays
    // false, so code that reads the state directly does not see it.
    EXPECT_TRUE(snapshot_channel_state(*channel).converging_shutter);
    EXPECT_FALSE(channel->with_state([](const ChannelState& s) { return s.converging_shutter; }));
    channel->shutter_stepper.set_running(false);
    EXPECT_FALSE(snapshot_channel_state(*channel).converging_shutter);
}

TEST_F(ChannelFixture, SnapshotIsAnIndependentCopy)
{
    mark_inquiry_unsupported(*channel, ViscaInquiry::Hue);
    auto snap = snapshot_channel_state(*channel);
    // Changes the copy's list and text; the channel must still know Hue as unsupported afterwards.
    snap.diagnostics.unsupported.clear();
    snap.status_detail = "changed";
    EXPECT_TRUE(inquiry_unsupported(*channel, ViscaInquiry::Hue));
    EXPECT_EQ(snapshot_channel_state(*channel).status_detail, "");
}

TEST_F(ChannelFixture, ActionOutcomeCountsFailuresAndClearsOnSuccess)
{
    record_action_outcome(*channel, std::string("Camera busy: OSJ:04:01"));
    record_action_outcome(*channel, std::string("HTTP 500"));
    auto s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.diagnostics.requests_failed, 2u);
    EXPECT_EQ(s.last_error, "HTTP 500");
    // nullopt means success: it clears the last error, while the failure count keeps its total of
    // 2.
    record_action_outcome(*channel, std::nullopt);
    s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.diagnostics.requests_failed, 2u);
    EXPECT_FALSE(s.last_error.has_value());
    // Recording an outcome does not publish, so the caller has to do so if clients are to see it.
    EXPECT_EQ(notes.publish_count(), 0u);
}

// A stop that comes between a stepper's flag and the keeping of its task ends that task:
// no stepper drives the camera after the stop.
TEST_F(ChannelFixture, AStopBetweenAStepperStartAndItsTaskEndsTheTask)
{
    // A run starts with begin, which hands out a ticket, and continues with keep, which stores the
    // task under that ticket. A stop uses take_task. The test puts the stop between the two.
    StepperSlot& slot = channel->gain_stepper;
    const auto sleeper = [&] {
        // Sleeps for an hour, so within the test it ends just by being aborted.
        return spawn_fn(rt.executor(), []() -> Async<void> { co_await app_clock().sleep(std::chrono::hours(1)); });
    };
    const auto ticket = slot.begin();
    ASSERT_TRUE(ticket.has_value());
    EXPECT_FALSE(slot.begin().has_value());  // one run at a time
    // There is no task to hand out yet, but the call still voids the ticket from begin.
    EXPECT_FALSE(slot.take_task().has_value());
    const TaskHandle late = sleeper();
    // The ticket is void by now, so keep aborts the task instead of storing it. Without that the
    // join below would block.
    slot.keep(*ticket, late);
    block_on(rt.executor(), late.join());
    EXPECT_FALSE(slot.task().has_value());

    // Without a stop the task is kept for the next one.
    slot.set_running(false);
    // A new run can begin once the running flag has been cleared, and it gets a fresh ticket.
    const auto next = slot.begin();
    ASSERT_TRUE(next.has_value());
    const TaskHandle kept = sleeper();
    slot.keep(*next, kept);
    EXPECT_EQ(slot.task(), kept);
    // task() above looks without removing, while take_task hands the task over. The caller then
    // has to end it, hence the abort before the join.
    EXPECT_EQ(slot.take_task(), kept);
    kept.abort();
    block_on(rt.executor(), kept.join());
}

TEST_F(ChannelFixture, CommandSerialsPerKind)
{
    // Serials start at 1 and are counted per inquiry kind, so commands for Iris do not outdate one
    // for Hue.
    const auto a = next_command_serial(*channel, ViscaInquiry::Iris);
    const auto b = next_command_serial(*channel, ViscaInquiry::Iris);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_FALSE(command_is_latest(*channel, ViscaInquiry::Iris, a));
    EXPECT_TRUE(command_is_latest(*channel, ViscaInquiry::Iris, b));
    // 0 is not a valid serial: a kind without commands has no latest one.
    EXPECT_FALSE(command_is_latest(*channel, ViscaInquiry::Hue, 0));
    EXPECT_EQ(next_command_serial(*channel, ViscaInquiry::Hue), 1u);
}

TEST_F(ChannelFixture, ShorterHoldOffReplacesALongerOne)
{
    set_poll_holdoff(*channel, std::chrono::hours(1));
    EXPECT_TRUE(poll_holdoff_active(*channel));
    // The new time simply replaces the old one; the later of the two is not kept.
    set_poll_holdoff(*channel, 0s);
    EXPECT_FALSE(poll_holdoff_active(*channel));
}

TEST_F(ChannelFixture, HeldFields)
{
    const auto now = app_clock().now();
    // Three kinds of hold: pending with no end time, held until a time ahead, and held until a
    // time already past. The last no longer counts, even though its entry is still in the map.
    channel->with_held_fields([&](HeldFields& h) {
        h.pending.insert(ViscaInquiry::Backlight);
        h.held_until[ViscaInquiry::Record] = now + std::chrono::hours(1);
        h.held_until[ViscaInquiry::Iris] = now - 1s;
    });
    EXPECT_TRUE(channel_field_is_held(*channel, ViscaInquiry::Backlight));
    EXPECT_TRUE(channel_field_is_held(*channel, ViscaInquiry::Record));
    EXPECT_FALSE(channel_field_is_held(*channel, ViscaInquiry::Iris));
    EXPECT_FALSE(channel_field_is_held(*channel, ViscaInquiry::Hue));
}

TEST_F(ChannelFixture, UnsupportedIsMarkedOnceInOrder)
{
    // Hue is marked twice but listed once, at the place of its first marking.
    mark_inquiry_unsupported(*channel, ViscaInquiry::Hue);
    mark_inquiry_unsupported(*channel, ViscaInquiry::AutoZoom);
    mark_inquiry_unsupported(*channel, ViscaInquiry::Hue);
    EXPECT_TRUE(inquiry_unsupported(*channel, ViscaInquiry::AutoZoom));
    EXPECT_FALSE(inquiry_unsupported(*channel, ViscaInquiry::Gain));
    EXPECT_EQ(snapshot_channel_state(*channel).diagnostics.unsupported,
              (std::vector<std::string>{"Hue", "AutoZoom"}));
}

TEST_F(ChannelFixture, PictureSetterClampsAndWritesWithoutALink)
{
    // Without a link nothing is sent; the clamped value is in the state all the same.
    auto build = [](std::int32_t v) { return visca_direct_value(kViscaBrightness, static_cast<std::uint8_t>(v)); };
    // Both values fall outside the 0..100 range, so 200 is stored as 100 and -4 as 0.
    block_on(rt.executor(), apply_picture_setting(channel, PictureSetting::brightness, 200, build, ViscaInquiry::Brightness));
    block_on(rt.executor(), apply_picture_setting(channel, PictureSetting::hue, -4, build, ViscaInquiry::Hue));
    const ChannelState s = snapshot_channel_state(*channel);
    EXPECT_EQ(s.brightness, 100);
    EXPECT_EQ(s.hue, 0);
    // Nothing was sent, so there is no camera answer to wait for and the field must not stay held.
    EXPECT_FALSE(channel_field_is_held(*channel, ViscaInquiry::Brightness));
}

// ---- Pure value functions --------------------------------------------------------------

TEST(ChannelValues, EvText)
{
    // The code counts thirds of a stop around 9: 12 is (12 - 9) / 3 = +1.0 and 8 is -0.3. Zero is
    // written without a sign.
    const std::pair<std::int32_t, const char*> cases[] = {
        {9, "0.0"}, {12, "+1.0"}, {8, "-0.3"}, {0, "-3.0"}, {10, "+0.3"}, {11, "+0.7"}, {18, "+3.0"},
    };
    for (auto [code, text] : cases) EXPECT_EQ(ev_text(code), text) << code;
}

TEST(ChannelValues, OffsetCodes)
{
    // Both codes limit the value to -150..150 and write three hex digits. The first adds 0x800 and
    // the second adds 150: -1 gives 7FF and 149, which is 095.
    const std::tuple<std::int32_t, const char*, const char*> cases[] = {
        {-200, "76A", "000"}, {0, "800", "096"}, {150, "896", "12C"}, {200, "896", "12C"}, {-150, "76A", "000"},
        {-1, "7FF", "095"},
    };
    for (auto [v, code, zero] : cases) {
        EXPECT_EQ(offset_code_text(v), code) << v;
        EXPECT_EQ(offset_code_text_zero_based(v), zero) << v;
    }
}

TEST(ChannelValues, ClampParameter)
{
    // Each row is protocol kind, input and expected result. Kind 0 returns positive values one
    // higher (253 to 254) and leaves zero or less at 0. Kind 2 limits to -150..150 and kind 6 to
    // -30..30. The kinds are given as numbers, so reordering the enum breaks this table.
    const std::tuple<std::uint8_t, std::int32_t, std::int32_t> cases[] = {
        {0, 253, 254}, {0, 254, 255}, {0, 0, 0}, {0, -5, 0}, {0, 1, 2},
        {2, -200, -150}, {2, 200, 150}, {2, 10, 10},
        {6, -31, -30}, {6, 31, 30},
        {1, -1, 0}, {1, 300, 255}, {3, 128, 128}, {4, 256, 255}, {5, 17, 17},
    };
    for (auto [kind, v, want] : cases)
        EXPECT_EQ(clamp_parameter(static_cast<ProtocolKind>(kind), v), want) << int(kind) << " " << v;
}

TEST(ChannelValues, AwValueName)
{
    // The first argument selects the label table and the second the entry in it: entry 3 is 1/120
    // for 2 and 21 but 1/100 for 0 and 7.
    EXPECT_EQ(aw_value_name(2, 3), "1/120");
    EXPECT_EQ(aw_value_name(0, 3), "1/100");
    // 15 is the last entry, as the final check shows, so 16 falls back to "?" and does not read
    // past the table.
    EXPECT_EQ(aw_value_name(0, 16), "?");
    EXPECT_EQ(aw_value_name(21, 3), "1/120");
    EXPECT_EQ(aw_value_name(7, 3), "1/100");
    EXPECT_EQ(aw_value_name(5, 10), "1/10000");
    EXPECT_EQ(aw_value_name(0, 0), "Off");
    EXPECT_EQ(aw_value_name(0, 15), "1/30");
}

TEST(ChannelValues, ShutterTextToCode)
{
    // The text must match a label exactly: a trailing space fails, and so does 1/10000, which
    // exists as an AW label but has no code here. 1/8000 and 1/25 are the two ends, codes 9 and
    // 34.
    EXPECT_EQ(shutter_text_to_code("1/60"), 30);
    EXPECT_EQ(shutter_text_to_code("1/8000"), 9);
    EXPECT_EQ(shutter_text_to_code("1/25"), 34);
    EXPECT_EQ(shutter_text_to_code("1/120"), 27);
    EXPECT_FALSE(shutter_text_to_code("1/60 "));
    EXPECT_FALSE(shutter_text_to_code("1/10000"));
    EXPECT_FALSE(shutter_text_to_code(""));
    // Every code of the table reads back to the VISCA label of the same code.
    for (std::int32_t code = 9; code <= 34; ++code)
        EXPECT_EQ(shutter_text_to_code(visca_shutter_label(static_cast<std::uint8_t>(code))), code);
}

TEST(ChannelValues, Directions)
{
    // `vec` is horizontal then vertical, with right and up positive. `code` is the VISCA number
    // and `aw` the pair of AW speeds, where 50 stands still.
    struct Row {
        const char* name;
        std::pair<std::int32_t, std::int32_t> vec;
        std::uint8_t code;
        std::pair<std::int32_t, std::int32_t> aw;  // speeds 60, 7
    };
    // Speeds are added to or taken from 50 and limited to 49: 60 to the left gives 1 and to the
    // right 99, while 7 gives 57 or 43. Names are case-sensitive, and an unknown or empty one
    // means stop.
    const Row rows[] = {
        {"up", {0, 1}, 0, {50, 57}},
        {"down", {0, -1}, 1, {50, 43}},
        {"left", {-1, 0}, 2, {1, 50}},
        {"right", {1, 0}, 3, {99, 50}},
        {"upLeft", {-1, 1}, 4, {1, 57}},
        {"upRight", {1, 1}, 5, {99, 57}},
        {"downLeft", {-1, -1}, 6, {1, 43}},
        {"downRight", {1, -1}, 7, {99, 43}},
        {"stop", {0, 0}, 8, {50, 50}},
        {"Up", {0, 0}, 8, {50, 50}},
        {"", {0, 0}, 8, {50, 50}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(direction_vector(r.name), r.vec) << r.name;
        EXPECT_EQ(visca_direction_code(r.name), r.code) << r.name;
        EXPECT_EQ(aw_speed_pair(r.name, 60, 7), r.aw) << r.name;
        // The enum values double as the VISCA codes, so their order must not change.
        EXPECT_EQ(static_cast<std::uint8_t>(pan_tilt_direction_from_name(r.name)), r.code) << r.name;
    }
    // An axis that the direction does not use stays at 50, whatever its speed.
    EXPECT_EQ(aw_speed_pair("left", 60, 60), std::make_pair(1, 50));
    // A speed of zero or less is raised to 1, so a requested move still moves: -3 upwards gives
    // 51.
    EXPECT_EQ(aw_speed_pair("up", 0, -3), std::make_pair(50, 51));
}
