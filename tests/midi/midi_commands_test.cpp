// The MIDI commands through the router, and MIDI input driving simulated VISCA cameras on
// 127.0.0.240 .. 127.0.0.241 through the action task.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/clock.hpp"
#include "scripted_midi.hpp"
#include "transport/visca_codec.hpp"
#include "visca_desk_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using json = nlohmann::json;
using test_support::error_text;
using test_support::ScriptedMidiBackend;

class MidiCommands : public test_support::ViscaDeskCommands {
protected:
    MidiCommands() : ViscaDeskCommands(20) {}

    void SetUp() override
    {
        app_clock().set_speed(20);
        ASSERT_TRUE(test_support::setup_for_test(app, midi).ok());
        state = app.try_state<AppState>();
        app.events.clear();
    }
    // The MIDI callbacks reach the application handle, which goes with the fixture.
    void TearDown() override
    {
        if (state) state->midi->stop();
        ViscaDeskCommands::TearDown();
    }

    nlohmann::ordered_json get_midi() { return nlohmann::ordered_json::parse(call("get_midi").text); }
    nlohmann::ordered_json last(std::string_view event)
    {
        auto e = app.events.named(event);
        return e.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(e.back().payload);
    }
    // A source "pad" connected by a scan.
    void connect_pad()
    {
        midi->set_sources(std::vector<MidiSourceInfo>{{"pad", "Pad"}});
        state->midi->rescan();
        ASSERT_EQ(midi->open_ports("pad"), 1u);
    }
    bool sent_to(const sim::ViscaCamera& cam, const ViscaBytes& packet)
    {
        for (const auto& r : cam.received())
            if (r.packet == packet) return true;
        return false;
    }
    std::size_t count_prefix(const sim::ViscaCamera& cam, const ViscaBytes& prefix)
    {
        std::size_t n = 0;
        for (const auto& r : cam.received())
            if (r.packet.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.packet.begin())) ++n;
        return n;
    }

    ViscaBytes last_with_prefix(const sim::ViscaCamera& cam, const ViscaBytes& prefix)
    {
        ViscaBytes out;
        for (const auto& r : cam.received())
            if (r.packet.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.packet.begin())) out = r.packet;
        return out;
    }

    std::shared_ptr<ScriptedMidiBackend> midi = std::make_shared<ScriptedMidiBackend>();
};

TEST_F(MidiCommands, GetMidiAfterStartUpWithoutSources)
{
    auto m = get_midi();
    EXPECT_EQ(m["map"], json::parse(R"({"bindings": {}})"));
    EXPECT_EQ(m["status"].dump(), R"({"sources":[],"learningFor":null,"lastReceived":null})");
    ASSERT_EQ(m["catalogue"].size(), 49u);
    EXPECT_EQ(m["catalogue"][0].dump(), R"({"key":"panAxis","label":"Pan axis","group":"Pan / Tilt","hint":"knob — centre stops"})");
    // A machine without sources never hears of MIDI.
    EXPECT_TRUE(app.events.named("midi-status").empty());
}

// The map as given replaces the desk's, is saved and answered by get_midi; an unreadable
// one is refused as a whole and the map stays.
TEST_F(MidiCommands, SetMidiMap)
{
    const std::string note60 = R"({"kind":"note","channel":0,"number":60})";
    struct Case {
        std::string map;
        std::string bindings;  // expected afterwards, or the error text
        bool ok;
    };
    const std::string start = fmt::format(R"({{"home":{},"futureKey":{}}})", note60, note60);
    const Case cases[] = {
        {fmt::format(R"({{"bindings":{}}})", start), start, true},  // unknown keys kept
        {R"({"bindings":{}})", "{}", true},
        {R"({"other":1})", "{}", true},
        {R"([])", "{}", true},
        {R"([{"zoomTele":["controlChange",15,255]}])", R"({"zoomTele":{"kind":"controlChange","channel":15,"number":255}})", true},
        {R"({"bindings":{"home":{"kind":"pitch","channel":0,"number":1}}})",
         "invalid args `map` for command `set_midi_map`: unknown variant `pitch`, expected `note` or `controlChange`", false},
        {R"({"bindings":{"home":{"kind":"note","channel":256,"number":1}}})",
         "invalid args `map` for command `set_midi_map`: invalid value: integer `256`, expected u8", false},
        {R"({"bindings":{"home":{"kind":"note","channel":1}}})",
         "invalid args `map` for command `set_midi_map`: missing field `number`", false},
        {R"({"bindings":{"home":["note",1]}})",
         "invalid args `map` for command `set_midi_map`: invalid length 2, expected struct MidiBinding with 3 elements", false},
        {R"([{}, {}])", "invalid args `map` for command `set_midi_map`: invalid length 2, expected fewer elements in array", false},
        {R"({"bindings":[]})", "invalid args `map` for command `set_midi_map`: invalid type: sequence, expected a map", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        ok("set_midi_map", fmt::format(R"({{"map":{{"bindings":{}}}}})", start));
        auto a = call("set_midi_map", fmt::format(R"({{"map":{}}})", c.map));
        ASSERT_EQ(a.ok, c.ok) << a.text;
        json expected = json::parse(c.ok ? c.bindings : start);
        if (!c.ok) {
            EXPECT_EQ(error_text(a), c.bindings);
        }
        EXPECT_EQ(json::parse(get_midi()["map"]["bindings"].dump()), expected);
        EXPECT_EQ(desk_file()["midiMap"]["bindings"], expected);
    }
    auto missing = call("set_midi_map", "{}");
    EXPECT_FALSE(missing.ok);
}

// Learning through the page's commands: a release while learning is only reported (and
// passed on), the first control change, value 0 included, is learned.
TEST_F(MidiCommands, LearnAControl)
{
    connect_pad();
    ok("midi_learn", R"({"slot": -3})");
    EXPECT_EQ(last("midi-status")["learningFor"], -3);
    ok("midi_learn", R"({"slot": 4})");  // replaces the slot
    EXPECT_EQ(last("midi-status")["learningFor"], 4);

    ASSERT_TRUE(midi->send("pad", {0x80, 60, 0}));
    EXPECT_EQ(last("midi-status")["lastReceived"], "NOTE 60 · CH 1");
    EXPECT_EQ(last("midi-status")["learningFor"], 4);
    EXPECT_TRUE(app.events.named("midi-learned").empty());

    ASSERT_TRUE(midi->send("pad", {0xB9, 7, 0}));
    EXPECT_EQ(last("midi-learned").dump(), R"({"slot":4,"binding":{"kind":"controlChange","channel":9,"number":7}})");
    EXPECT_EQ(last("midi-status").dump(), R"({"sources":["Pad"],"learningFor":null,"lastReceived":"CC 7 · CH 10"})");
    // The status event comes before the learned one.
    auto events = app.events.events();
    EXPECT_EQ(events.back().name, "midi-learned");
    EXPECT_EQ(events[events.size() - 2].name, "midi-status");

    ok("midi_learn", R"({"slot": 1})");
    ok("midi_cancel_learn");
    EXPECT_EQ(get_midi()["status"]["learningFor"], nullptr);

    for (const char* bad : {R"({})", R"({"slot": 2.5})", R"({"slot": 2147483648})", R"({"slot": "1"})"}) {
        SCOPED_TRACE(bad);
        auto a = call("midi_learn", bad);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(get_midi()["status"]["learningFor"], nullptr);
    }
}

// A camera picked and driven from the controller: the select control selects, a held
// zoom button drives the selected camera, its release stops it; the panel lock and a
// camera change end what it drove; a source lost mid-press stops it too.
TEST_F(MidiCommands, ControllerDrivesTheSelectedCamera)
{
    auto& a = camera("127.0.0.240");
    auto& b = camera("127.0.0.241");
    ok("apply_configs", fmt::format(R"({{"configs": [{}, {}]}})", camera_config(1, "A", a), camera_config(2, "B", b)));
    ASSERT_TRUE(eventually([&] { return online(0) && online(1); }));
    // Note 10 selects camera 2; note 60 zooms tele while held, note 61 goes home.
    {
        auto configs = desk()["channels"];
        configs[1]["midiBinding"] = json::parse(R"({"kind":"note","channel":0,"number":10})");
        ok("apply_configs", json{{"configs", configs}}.dump());
    }
    ok("set_midi_map", R"({"map":{"bindings":{"zoomTele":{"kind":"note","channel":0,"number":60},
        "home":{"kind":"note","channel":0,"number":61}}}})");
    ASSERT_TRUE(eventually([&] { return online(1); }));
    connect_pad();
    const ViscaBytes zoom = {0x81, 0x01, 0x04, 0x07};

    ASSERT_TRUE(midi->send("pad", {0x90, 10, 100}));
    ASSERT_TRUE(eventually([&] { return state->selected.load() == 1; }));
    // The event follows the selection it tells of.
    EXPECT_TRUE(eventually([&] { return last("selected") == 1; })) << last("selected");

    midi->send("pad", {0x90, 60, 100});
    ASSERT_TRUE(eventually([&] { return sent_to(b, visca_zoom_tele(4)) || count_prefix(b, zoom) > 0; }, 5s));
    midi->send("pad", {0x80, 60, 0});
    EXPECT_TRUE(eventually([&] { return sent_to(b, visca_zoom_stop()); }, 5s));
    EXPECT_EQ(count_prefix(a, zoom), 0u);

    // Held again, then the panel is locked: the stop reaches the camera, and while
    // locked the buttons do nothing.
    auto before = count_prefix(b, zoom);
    midi->send("pad", {0x90, 60, 100});
    ASSERT_TRUE(eventually([&] { return count_prefix(b, zoom) == before + 1; }, 5s));
    ok("set_locked", R"({"locked": true})");
    EXPECT_TRUE(eventually([&] { return count_prefix(b, zoom) == before + 2; }, 5s));
    EXPECT_EQ(last_with_prefix(b, zoom), visca_zoom_stop());
    midi->send("pad", {0x90, 61, 100});
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sent_to(b, visca_home()));
    ok("set_locked", R"({"locked": false})");

    // A source that vanishes while a button is held stops the camera it drove.
    before = count_prefix(b, zoom);
    midi->send("pad", {0x90, 60, 100});
    ASSERT_TRUE(eventually([&] { return count_prefix(b, zoom) == before + 1; }, 5s));
    midi->set_sources(std::vector<MidiSourceInfo>{});
    state->midi->rescan();
    EXPECT_TRUE(eventually([&] { return count_prefix(b, zoom) == before + 2; }, 5s));
    EXPECT_EQ(last_with_prefix(b, zoom), visca_zoom_stop());
    EXPECT_EQ(last("midi-status")["sources"], json::array());
}

}  // namespace
}  // namespace kelmar
