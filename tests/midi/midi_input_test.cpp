// MIDI input: the byte parser, the scan over a changing list of sources, and learning,
// with a scripted MIDI system.
#include "core/clock.hpp"
#include "midi/midi_input.hpp"
#include "eventually.hpp"
#include "scripted_midi.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace kelmar {
namespace {

using test_support::eventually;
using test_support::ScriptedMidiBackend;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

MidiEvent note(std::uint8_t ch, std::uint8_t n, std::uint8_t v, bool released)
{
    return MidiEvent{false, ch, n, released, v};
}
MidiEvent cc(std::uint8_t ch, std::uint8_t n, std::uint8_t v) { return MidiEvent{true, ch, n, v == 0, v}; }

TEST(MidiParse, Deliveries)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t status_before;
        std::vector<MidiEvent> events;
        std::uint8_t status_after;
    };
    const Case cases[] = {
        {"running status", {0x90, 0x3C, 0x40, 0x3C, 0x00}, 0, {note(0, 60, 64, false), note(0, 60, 0, true)}, 0x90},
        {"control change 0 is a release", {0xB0, 0x07, 0x00}, 0, {cc(0, 7, 0)}, 0xB0},
        {"note-off", {0x8F, 0x10, 0x40}, 0, {note(15, 16, 64, true)}, 0x8F},
        {"status byte in place of data", {0x90, 0x3C, 0x90, 0x3E, 0x7F}, 0, {note(0, 62, 127, false)}, 0x90},
        {"real time in place of data", {0x90, 0x3C, 0xF8}, 0, {}, 0x90},
        {"real time between messages", {0xF8, 0xB1, 0x01, 0x02, 0xFE}, 0, {cc(1, 1, 2)}, 0xB1},
        {"system common clears", {0xF2, 0x3C, 0x40, 0x91, 0x01, 0x02}, 0x90, {note(1, 1, 2, false)}, 0x91},
        {"program change consumed", {0xC0, 0x05, 0x05}, 0, {}, 0xC0},
        {"pitch bend consumed", {0xE0, 0x00, 0x40, 0xB0, 0x01, 0x7F}, 0, {cc(0, 1, 127)}, 0xB0},
        {"truncated", {0x90, 0x3C}, 0, {}, 0x90},
        {"running status from before", {0x3C, 0x01}, 0x92, {note(2, 60, 1, false)}, 0x92},
        {"stray data bytes", {0x01, 0x02, 0x03}, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t status = c.status_before;
        EXPECT_EQ(parse_midi_bytes(c.bytes, status), c.events);
        EXPECT_EQ(status, c.status_after);
    }
}

TEST(MidiStatusJson, Forms)
{
    EXPECT_EQ(midi_event_label(cc(0, 7, 1)), "CC 7 · CH 1");
    EXPECT_EQ(midi_event_label(note(9, 60, 1, false)), "NOTE 60 · CH 10");
    EXPECT_EQ(midi_status_to_value(MidiStatus{{"A", "B"}, -2, "CC 7 · CH 1"}).dump(),
              R"({"sources":["A","B"],"learningFor":-2,"lastReceived":"CC 7 · CH 1"})");
    EXPECT_EQ(midi_learned_to_value(3, note(1, 2, 3, false)).dump(),
              R"({"slot":3,"binding":{"kind":"note","channel":1,"number":2}})");
}

// What MidiState reports, in order, as one text per call.
class MidiInput : public ::testing::Test {
protected:
    MidiInput()
    {
        MidiState::Callbacks cb{
            .on_event = [this](const MidiEvent& e) { add(fmt::format("event {}{}", midi_event_label(e), e.released ? " up" : "")); },
            .on_learned = [this](std::int32_t slot, const MidiEvent& e) { add(fmt::format("learned {} {}", slot, midi_event_label(e))); },
            .on_status = [this](const MidiStatus& s) { statuses.push_back(s); add("status"); },
            .on_source_lost = [this] { add("lost"); },
        };
        state = std::make_shared<MidiState>(backend, cb);
    }
    // The callbacks reach this fixture: nothing may call them once it is gone.
    ~MidiInput() override
    {
        if (state) state->stop();
    }
    void add(std::string s)
    {
        std::lock_guard lk(m);
        log.push_back(std::move(s));
    }
    std::vector<std::string> take()
    {
        std::lock_guard lk(m);
        return std::exchange(log, {});
    }
    void sources(std::vector<MidiSourceInfo> list) { backend->set_sources(std::move(list)); }

    std::shared_ptr<ScriptedMidiBackend> backend = std::make_shared<ScriptedMidiBackend>();
    std::shared_ptr<MidiState> state;
    std::mutex m;
    std::vector<std::string> log;
    std::vector<MidiStatus> statuses;
};

// Sources come and go with the scans: repeated ids connect once, repeated names both
// show, a failed open is retried by the next scan, a failed client changes nothing.
TEST_F(MidiInput, ScansFollowTheSourceList)
{
    state->rescan();
    EXPECT_TRUE(take().empty());  // nothing to report on a machine without sources

    backend->fail_opens("c", 1);
    sources({{"a", "Pad"}, {"b", "Pad"}, {"a", "Other name, same id"}, {"c", "Keys"}});
    state->rescan();
    EXPECT_EQ(take(), std::vector<std::string>{"status"});
    EXPECT_EQ(state->snapshot().sources, (std::vector<std::string>{"Pad", "Pad"}));
    EXPECT_EQ(backend->open_ports("a"), 1u);

    state->rescan();  // c again
    EXPECT_EQ(take(), std::vector<std::string>{"status"});
    EXPECT_EQ(state->snapshot().sources, (std::vector<std::string>{"Keys", "Pad", "Pad"}));
    EXPECT_EQ(backend->opens("c"), 2);

    state->rescan();  // unchanged: no status, nothing reopened
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(backend->opens("a"), 1);

    backend->set_sources(std::nullopt);  // the client cannot be created
    state->rescan();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(state->snapshot().sources.size(), 3u);

    sources({{"c", "Keys renamed"}});
    state->rescan();
    EXPECT_EQ(take(), std::vector<std::string>{"status"});
    EXPECT_EQ(state->snapshot().sources, std::vector<std::string>{"Keys"});  // keeps its first name
    EXPECT_EQ(backend->open_ports("a") + backend->open_ports("b"), 0u);
}

// Bytes from the MIDI system's own thread: each event reports the status, then goes to
// the action task or, while learning, is learned; releases are never learned and always
// reach the action task.
TEST_F(MidiInput, EventsAndLearning)
{
    sources({{"a", "Pad"}});
    state->rescan();
    take();

    backend->send("a", {0x90, 60, 100});
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "event NOTE 60 · CH 1"}));
    EXPECT_EQ(statuses.back().last_received, "NOTE 60 · CH 1");

    state->learn(-5);
    backend->send("a", {0x80, 60, 0, 0x90, 61, 0});
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "status", "event NOTE 60 · CH 1 up", "status",
                                                "event NOTE 61 · CH 1 up"}));
    EXPECT_EQ(statuses.back().learning_for, -5);

    backend->send("a", {0x95, 62, 1, 63, 1});  // the first press is learned, the next goes on
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "learned -5 NOTE 62 · CH 6", "status",
                                                "event NOTE 63 · CH 6"}));
    EXPECT_EQ(state->snapshot().learning_for, std::nullopt);

    state->learn(2);
    state->cancel_learn();
    backend->send("a", {0xB0, 1, 0});
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "status", "status", "event CC 1 · CH 1 up"}));
}

// While learning, the release of a control-change button that was pressed goes to the
// action task, as a note's release does, so what it drove stops; a control change at 0
// from a control that was not pressed is learned.
TEST_F(MidiInput, LearningLetsTheReleaseOfAPressedControlChangeThrough)
{
    sources({{"a", "Pad"}});
    state->rescan();
    backend->send("a", {0xB0, 20, 127});
    take();

    state->learn(1);
    backend->send("a", {0xB0, 20, 0});
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "status", "event CC 20 · CH 1 up"}));
    EXPECT_EQ(state->snapshot().learning_for, 1);

    backend->send("a", {0xB0, 21, 0});
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "learned 1 CC 21 · CH 1"}));

    state->learn(2);  // pressed while learning: learned; its release goes on
    backend->send("a", {0xB1, 5, 90, 5, 0});
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "status", "learned 2 CC 5 · CH 2", "status",
                                                "event CC 5 · CH 2 up"}));
}

// A source that vanishes while one of its controls is held reports the loss (once the
// port is closed); one whose controls were all released does not.
TEST_F(MidiInput, VanishedSourceWithAHeldControl)
{
    sources({{"a", "Pad"}, {"b", "Knobs"}});
    state->rescan();
    backend->send("a", {0x90, 60, 100});
    backend->send("b", {0xB0, 1, 90, 0xB0, 1, 0});
    take();

    sources({{"a", "Pad"}});
    state->rescan();
    EXPECT_EQ(take(), std::vector<std::string>{"status"});

    sources({});
    state->rescan();
    EXPECT_EQ(take(), (std::vector<std::string>{"lost", "status"}));
    EXPECT_EQ(backend->open_ports("a"), 0u);
}

// A device unplugged and plugged in again between two scans is listed under the same id,
// but the input opened on its old self is dead: it goes as a vanished source would (a held
// control's loss reported) and the source is connected anew.
TEST_F(MidiInput, ASourcePluggedInAgainIsConnectedAnew)
{
    sources({{"a", "Pad"}, {"b", "Knobs"}});
    state->rescan();
    backend->send("a", {0x90, 60, 100});
    take();

    backend->replug("a");
    backend->replug("b");
    state->rescan();
    EXPECT_EQ(take(), (std::vector<std::string>{"lost", "status"}));
    EXPECT_EQ(state->snapshot().sources, (std::vector<std::string>{"Knobs", "Pad"}));
    EXPECT_EQ(backend->opens("a"), 2);
    EXPECT_EQ(backend->open_ports("a"), 1u);
    ASSERT_TRUE(backend->send("a", {0x90, 61, 100}));
    EXPECT_EQ(take(), (std::vector<std::string>{"status", "event NOTE 61 · CH 1"}));

    state->rescan();  // the new inputs stay
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(backend->opens("a") + backend->opens("b"), 4);
}

bool scan_thread_running()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "kelmar-midi-sca") return true;
    }
    return false;
}

// The first start starts the named scan thread, which scans at once and then every 2 s
// of the application clock; a second start does neither.
TEST_F(MidiInput, StartScansAndKeepsScanning)
{
    app_clock().set_speed(100);
    sources({{"a", "Pad"}});
    state->start();
    EXPECT_TRUE(eventually([&] { return backend->opens("a") == 1; }));
    state->start();
    sources({{"a", "Pad"}, {"b", "Keys"}});
    EXPECT_TRUE(eventually([&] { return backend->opens("b") == 1 && scan_thread_running(); }, 5s));
    EXPECT_EQ(backend->opens("b"), 1);
    EXPECT_EQ(backend->opens("a"), 1);
    app_clock().set_speed(1);
}

// A MIDI system that never answers a scan holds up neither start() nor the status the
// page reads; once it answers, the scan goes on.
TEST_F(MidiInput, AScanThatBlocksHoldsUpNothing)
{
    sources({{"a", "Pad"}});
    backend->hold_scans();
    state->start();
    ASSERT_TRUE(eventually([&] { return backend->scans_waiting() == 1; }));
    EXPECT_EQ(state->snapshot(), MidiStatus{});
    state->learn(2);
    EXPECT_EQ(state->snapshot().learning_for, 2);
    backend->release_scans();
    EXPECT_TRUE(eventually([&] { return backend->opens("a") == 1; }));
}

// The owner's end: stop() comes back though a scan is stuck in the MIDI system, and that
// scan, held to its end by the scan thread alone, connects nothing and calls nothing once
// it comes back, so the owner may go with what the callbacks reach.
TEST_F(MidiInput, AfterStopAStuckScanCallsNothing)
{
    sources({{"a", "Pad"}});
    backend->hold_scans();
    state->start();
    ASSERT_TRUE(eventually([&] { return backend->scans_waiting() == 1; }));
    state->stop();
    state.reset();
    backend->release_scans();
    EXPECT_TRUE(eventually([&] { return !scan_thread_running(); }));
    EXPECT_EQ(backend->opens("a"), 0);
    EXPECT_TRUE(take().empty());

    // Nor do the inputs and the commands of a stopped state.
    auto other = std::make_shared<MidiState>(backend, MidiState::Callbacks{
        .on_event = [this](const MidiEvent&) { add("event"); },
        .on_status = [this](const MidiStatus&) { add("status"); },
    });
    sources({{"b", "Keys"}});
    other->rescan();
    ASSERT_EQ(take(), std::vector<std::string>{"status"});
    other->stop();
    backend->send("b", {0x90, 60, 100});
    other->learn(1);
    other->rescan();
    EXPECT_TRUE(take().empty());
}

// The input callback of a state that is gone does nothing.
TEST_F(MidiInput, CallbackAfterTheStateIsGone)
{
    sources({{"a", "Pad"}});
    state->rescan();
    take();
    std::weak_ptr<MidiState> weak = state;
    MidiConnectionInput input;
    state.reset();
    Bytes bytes{0x90, 1, 1};
    MidiState::handle_packet(weak, bytes, input);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(backend->open_ports("a"), 0u);
}

}  // namespace
}  // namespace kelmar
