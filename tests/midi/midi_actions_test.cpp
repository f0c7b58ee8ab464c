// The action task's rules: which commands each event gives, from the motion state and
// the context of the moment; and the catalogue they are looked up in.
#include "midi/midi_actions.hpp"
#include "midi/midi_catalogue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelmar {
namespace {

using K = ActionKind;

// Each helper builds an event on channel 0 and sets its release flag when the value is 0, so
// cc(12, 0) is both the knob's lowest position and a release.
MidiEvent cc(std::uint8_t n, std::uint8_t v) { return MidiEvent{true, 0, n, v == 0, v}; }
// A velocity of 0 makes this a release, so on(2, 0) stands for the note-on form of letting go of a
// key.
MidiEvent on(std::uint8_t n, std::uint8_t v = 100) { return MidiEvent{false, 0, n, v == 0, v}; }
MidiEvent off(std::uint8_t n) { return MidiEvent{false, 0, n, true, 0}; }

MidiBinding note_binding(std::uint8_t n) { return MidiBinding{MidiBindingKind::note, 0, n}; }
MidiBinding cc_binding(std::uint8_t n) { return MidiBinding{MidiBindingKind::controlChange, 0, n}; }

// The pan and tilt speeds stay in the command even for an axis at rest, where the tests expect 1;
// "stop" is therefore written with 1, 1.
AppCommand drive(std::size_t ch, const char* dir, int pan, int tilt)
{
    return AppCommand::Act(ch, Action::drive_pan_tilt(dir, pan, tilt));
}
AppCommand zoom(std::size_t ch, int dir, int speed) { return AppCommand::Act(ch, Action::zoom_drive(dir, speed)); }
AppCommand focus(std::size_t ch, int dir, int speed) { return AppCommand::Act(ch, Action::focus_drive(dir, speed)); }
// The lists are compared as whole vectors, so the order matters: pan/tilt first, then zoom, then
// focus.
std::vector<AppCommand> stops(std::size_t ch) { return {drive(ch, "stop", 1, 1), zoom(ch, 0, 0), focus(ch, 0, 0)}; }

// Holds one motion state and one context per test. The tests feed events through run() and compare
// the commands that come back; what an event gives depends on the events before it, because the
// state carries over until a test resets it.
class MidiActions : public ::testing::Test {
protected:
    MidiActions()
    {
        // Channels are zero-based indexes. Camera 2 is selected and note 2 selects it again, while
        // note 1 selects camera 5, which makes it the control for a camera change.
        context.selected = 2;
        context.channel_bindings.assign(8, std::nullopt);
        context.channel_bindings[5] = note_binding(1);
        context.channel_bindings[2] = note_binding(2);
        // Pan, tilt and zoom limits, in that order: a full pan gives 12, a full tilt 10 and a full
        // zoom 4. Focus does not use them and reaches 7 at full travel.
        context.speeds = Speeds{12, 10, 4};
        context.online = true;
        auto& b = context.bindings;
        b["panAxis"] = cc_binding(10);
        b["zoomAxis"] = cc_binding(12);
        b["focusAxis"] = cc_binding(13);
        b["focusPosition"] = cc_binding(20);
        b["zoomPosition"] = cc_binding(21);
        b["panRight"] = note_binding(30);
        b["tiltUp"] = note_binding(31);
        b["focusNear"] = note_binding(32);
        b["home"] = note_binding(40);
        b["toggleAutoFocus"] = note_binding(41);
        b["preset16"] = note_binding(42);
        b["storePreset3"] = note_binding(43);
        // The key is not in the catalogue, so note 44 must give no command although it is bound.
        b["notAnAction"] = note_binding(44);
        b["onePushAutoFocus"] = note_binding(60);
        b["zoomTele"] = note_binding(60);  // the first in catalogue order wins
    }
    std::vector<AppCommand> run(const MidiEvent& e) { return midi_event_commands(state, context, e); }

    AxisMotionState state;
    MidiActionContext context;
};

// One control after another, each row's commands from the state the rows before left.
TEST_F(MidiActions, Sequences)
{
    struct Step {
        MidiEvent event;
        std::vector<AppCommand> commands;
    };
    // Knob values are centred on 64, with 63 steps above and 64 below: 127 gives 1.0 and 0 gives
    // -1.0. Values 61 to 67 fall in the dead zone, since 3/63 is about 0.048, while 68 (4/63,
    // about 0.063) already moves. An empty list means the step or direction did not change, so
    // nothing is sent again.
    const std::vector<std::pair<const char*, std::vector<Step>>> sequences = {
        {"zoom knob: steps, dead zone, stop once",
         {{cc(12, 90), {zoom(2, 1, 2)}},   // 26/63 → ceil(1.65) = 2
          {cc(12, 95), {}},                // 31/63 → still 2
          {cc(12, 127), {zoom(2, 1, 4)}},
          {cc(12, 0), {zoom(2, -1, 4)}},
          {cc(12, 60), {zoom(2, -1, 1)}},  // just outside the dead zone: −0.0625
          {cc(12, 61), {zoom(2, 0, 0)}},
          {cc(12, 64), {}},
          {cc(12, 67), {}}}},
        {"focus knob: at least 1, at most 7",
         {{cc(13, 68), {focus(2, 1, 1)}}, {cc(13, 127), {focus(2, 1, 7)}}, {cc(13, 64), {focus(2, 0, 0)}}}},
        {"pan knob and held tilt",
         {{cc(10, 127), {drive(2, "right", 12, 1)}},
          {on(31), {drive(2, "upRight", 12, 10)}},
          {off(31), {drive(2, "right", 12, 1)}},
          {cc(10, 64), {drive(2, "stop", 1, 1)}},
          {cc(10, 66), {}}}},
        {"held buttons together",
         {{on(30), {drive(2, "right", 12, 1)}},
          {on(31), {drive(2, "upRight", 12, 10)}},
          {off(31), {drive(2, "right", 12, 1)}},
          {off(30), {drive(2, "stop", 1, 1)}},
          {off(30), {}}}},
        {"a note on a knob's action drives at full step",
         {{on(60), {zoom(2, 1, 4)}}, {off(60), {zoom(2, 0, 0)}}}},
        {"faders on every event, release included",
         {{cc(20, 127), {AppCommand::Act(2, Action::with_i32(K::setFocusPosition, 100))}},
          {cc(20, 0), {AppCommand::Act(2, Action::with_i32(K::setFocusPosition, 0))}},
          {cc(20, 1), {AppCommand::Act(2, Action::with_i32(K::setFocusPosition, 1))}},  // 0.787 → 1
          {cc(21, 127), {AppCommand::Act(2, Action::with_f64(K::setZoom, 12.0))}},
          {cc(21, 0), {AppCommand::Act(2, Action::with_f64(K::setZoom, 1.0))}}}},
        {"buttons act on the press only",
         {{on(40), {AppCommand::Act(2, Action::unit(K::home))}},
          {off(40), {}},
          {on(41), {AppCommand::Act(2, Action::with_bool(K::setFocusAuto, true))}},
          {on(42), {AppCommand::Act(2, Action::with_i32(K::recallPreset, 16))}},
          {on(43), {AppCommand::Act(2, Action::with_i32(K::storePreset, 3))}},
          {off(43), {}},
          {on(44), {}},
          {on(99), {}}}},
        {"selecting the selected camera again sends no stops",
         {{on(60), {zoom(2, 1, 4)}}, {on(2), {AppCommand::Select(2)}}, {on(2, 0), {}}}},
    };
    for (const auto& [what, steps] : sequences) {
        SCOPED_TRACE(what);
        // Each sequence starts at rest; without this a drive left over from the one before would
        // suppress or add commands.
        state = AxisMotionState{};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(fmt::format("step {}", i));
            EXPECT_EQ(run(steps[i].event), steps[i].commands);
        }
    }
}

TEST_F(MidiActions, ZoomStepsFollowTheSpeedLimit)
{
    // 0.2 → 1, 0.3 → 2, 1.0 → 4 with a limit of 4; any limit of 0 or less gives step 1.
    const std::pair<double, int> rows[] = {{0.2, 1}, {0.3, 2}, {0.35, 2}, {1.0, 4}, {-0.3, -2}};
    for (auto [x, step] : rows) {
        // A fresh state per row is needed because an unchanged step sends nothing: 0.35 after 0.3
        // gives step 2 both times (1.4 and 1.2 rounded up) and would return an empty list.
        AxisMotionState s;
        auto out = axis_motion_commands(s, midi_action::zoom_axis, context, x);
        ASSERT_EQ(out.size(), 1u) << x;
        EXPECT_EQ(out[0], zoom(2, step > 0 ? 1 : -1, std::abs(step))) << x;
    }
    // One state serves the three calls below, so tilt is still held down when the NaN pan arrives;
    // it must neither alter that direction nor send anything.
    context.speeds = Speeds{0, -3, 0};
    AxisMotionState s;
    EXPECT_EQ(axis_motion_commands(s, midi_action::zoom_axis, context, 0.5), std::vector{zoom(2, 1, 1)});
    EXPECT_EQ(axis_motion_commands(s, midi_action::tilt_axis, context, -1), std::vector{drive(2, "down", 1, 1)});
    EXPECT_EQ(axis_motion_commands(s, midi_action::pan_axis, context, std::nan("")), std::vector<AppCommand>{});
}

TEST_F(MidiActions, CameraSelectionStopsTheCameraBeingLeft)
{
    // Starts a zoom on camera 2, so that there is motion to end when the selection changes.
    run(on(60));
    // The stops go to camera 2, the one being left, and come before the selection of camera 5.
    EXPECT_EQ(run(on(1)), [] {
        auto v = stops(2);
        v.push_back(AppCommand::Select(5));
        return v;
    }());
    EXPECT_EQ(state, AxisMotionState{});

    // Offline or locked: the selection still happens, without stops for an offline one.
    context.locked = true;
    EXPECT_EQ(run(on(40)), std::vector<AppCommand>{});
    // The state is already at rest here, so no stops are due. The context still says camera 2, as
    // run() hands back commands without the test applying them.
    EXPECT_EQ(run(on(1)), std::vector{AppCommand::Select(5)});
    context.locked = false;
    context.online = false;
    // Motion is set by hand to show that an offline camera gets no stops, yet the state is cleared
    // all the same.
    state.zoom = 1;
    EXPECT_EQ(run(on(1)), std::vector{AppCommand::Select(5)});
    EXPECT_EQ(state, AxisMotionState{});
    // A matched action with the camera offline leaves the motion state alone.
    state.last_zoom_step = 3;
    EXPECT_EQ(run(off(60)), std::vector<AppCommand>{});
    EXPECT_EQ(state.last_zoom_step, 3);
}

TEST_F(MidiActions, ReleaseSendsStopsOnlyWhenSomethingMoved)
{
    AxisMotionState s;
    EXPECT_TRUE(axis_release_commands(s, 4, true).empty());
    // A last step of 0 differs from the initial state, which gave no stops just above.
    s.last_focus_step = 0;  // a stop was the last drive: still counts as motion
    EXPECT_EQ(axis_release_commands(s, 4, true), stops(4));
    // The first release has reset the state, so a second one finds nothing to stop.
    EXPECT_TRUE(axis_release_commands(s, 4, true).empty());
    // With false as the last argument no stops come back, but the motion is forgotten.
    s.pan = -0.5;
    EXPECT_TRUE(axis_release_commands(s, 4, false).empty());
    EXPECT_EQ(s, AxisMotionState{});
}

TEST(MidiDirection, Words)
{
    // The first argument is positive to the right, the second positive upwards. The size does not
    // matter, so -0.1 gives "down" just as -1 would, and NaN counts as no movement.
    EXPECT_EQ(direction_word(-1, 1), "upLeft");
    EXPECT_EQ(direction_word(0, 1), "up");
    EXPECT_EQ(direction_word(1, 1), "upRight");
    EXPECT_EQ(direction_word(-1, 0), "left");
    EXPECT_EQ(direction_word(std::nan(""), std::nan("")), "stop");
    EXPECT_EQ(direction_word(1, 0), "right");
    EXPECT_EQ(direction_word(-1, -1), "downLeft");
    EXPECT_EQ(direction_word(0, -0.1), "down");
    EXPECT_EQ(direction_word(1, -1), "downRight");
}

TEST(MidiCatalogue, FortyNineEntriesInOrder)
{
    // Order is part of the contract, since the first entry wins when two actions share a control.
    // The 17 named actions are followed by 16 presets and 16 stores, 49 in all, which puts preset1
    // at index 17 and storePreset16 at 48.
    const auto& c = midi_action_catalogue();
    std::vector<std::string> keys;
    for (const auto& e : c) keys.push_back(e.key);
    std::string expected_keys =
        "panAxis tiltAxis zoomAxis focusAxis focusPosition zoomPosition panLeft panRight tiltUp tiltDown zoomTele "
        "zoomWide focusNear focusFar home onePushAutoFocus toggleAutoFocus";
    for (int n = 1; n <= 16; ++n) expected_keys += fmt::format(" preset{}", n);
    for (int n = 1; n <= 16; ++n) expected_keys += fmt::format(" storePreset{}", n);
    EXPECT_EQ(fmt::format("{}", fmt::join(keys, " ")), expected_keys);
    auto v = midi_catalogue_to_value();
    // Comparing the dumped text also fixes the order of the fields within an entry.
    EXPECT_EQ(v[15].dump(), R"({"key":"onePushAutoFocus","label":"One-push AF","group":"Focus","hint":"button"})");
    EXPECT_EQ(v[17].dump(), R"({"key":"preset1","label":"Preset 1","group":"Presets","hint":"button"})");
    EXPECT_EQ(v[48].dump(), R"({"key":"storePreset16","label":"Store 16","group":"Store Presets","hint":"button — overwrites"})");
    EXPECT_EQ(v[6]["hint"], "button — held");
    EXPECT_EQ(v[4]["hint"], "fader — full travel");
}

}  // namespace
}  // namespace kelmar
