// MIDI input through the real RtMidi back end, from a virtual source on a JACK server
// that the test runs itself.
#include "eventually.hpp"
#include "jack_server.hpp"
#include "midi/midi_input.hpp"
#include "midi/rtmidi_backend.hpp"

#include <gtest/gtest.h>

#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(MidiJack, VirtualSourceIsConnectedLearnedAndDropped)
{
    test_support::JackServer server;
    ASSERT_TRUE(server.ready()) << "the JACK server did not start";

    std::mutex m;
    std::vector<MidiStatus> statuses;
    std::vector<std::pair<std::int32_t, MidiEvent>> learned;
    std::vector<MidiEvent> events;
    MidiState::Callbacks cb{
        .on_event = [&](const MidiEvent& e) { std::lock_guard lk(m); events.push_back(e); },
        .on_learned = [&](std::int32_t slot, const MidiEvent& e) { std::lock_guard lk(m); learned.emplace_back(slot, e); },
        .on_status = [&](const MidiStatus& s) { std::lock_guard lk(m); statuses.push_back(s); },
        .on_source_lost = [] {},
    };
    auto state = std::make_shared<MidiState>(make_rtmidi_backend(), cb);

    auto source = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "KelmarTest");
    source->openVirtualPort("Pad");
    state->rescan();
    auto sources = state->snapshot().sources;
    ASSERT_NE(std::find(sources.begin(), sources.end(), "KelmarTest:Pad"), sources.end());

    // A connection takes effect within a few cycles: until then messages are lost.
    auto send = [&](std::vector<unsigned char> msg) { source->sendMessage(&msg); };
    auto received = [&] { std::lock_guard lk(m); return events.size() + learned.size(); };
    for (int i = 0; i < 50 && received() == 0; ++i) {
        send({0xB0, 1, 1});
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(received(), 0u) << "nothing arrived from the virtual source";
    { std::lock_guard lk(m); events.clear(); }

    state->learn(-3);
    // Time code and clock are dropped by the input layer; the control change is learned.
    send({0xF8});
    send({0xF1, 0x10});
    send({0xB2, 7, 0});
    ASSERT_TRUE(eventually([&] { std::lock_guard lk(m); return !learned.empty(); }));
    send({0x92, 60, 100});
    ASSERT_TRUE(eventually([&] { std::lock_guard lk(m); return !events.empty(); }));
    {
        std::lock_guard lk(m);
        ASSERT_EQ(learned.size(), 1u);
        EXPECT_EQ(learned[0].first, -3);
        EXPECT_EQ(learned[0].second, (MidiEvent{true, 2, 7, true, 0}));
        EXPECT_EQ(events, std::vector<MidiEvent>{(MidiEvent{false, 2, 60, false, 100})});
        EXPECT_EQ(statuses.back().last_received, "NOTE 60 · CH 3");
    }

    source.reset();
    state->rescan();
    sources = state->snapshot().sources;
    EXPECT_EQ(std::find(sources.begin(), sources.end(), "KelmarTest:Pad"), sources.end());
}

}  // namespace
}  // namespace kelmar
