// MIDI input through the real RtMidi back end, from a virtual source on a JACK server
// that the test runs itself.
#include "eventually.hpp"
#include "jack_server.hpp"
#include "midi/midi_input.hpp"
#include "midi/rtmidi_backend.hpp"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

// A JACK server with a virtual source "KelmarTest:Pad" and a MidiState over the RtMidi
// back end on the system the test chooses, recording what the state reports.
class MidiJack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ready()) << "the JACK server did not start";
        // A busy server can miss a client's first call.
        ASSERT_TRUE(eventually([&] {
            jack_status_t status;
            probe = jack_client_open("kelmar-probe", JackNoStartServer, &status);
            return probe != nullptr;
        }));
    }
    void TearDown() override
    {
        if (probe) jack_client_close(probe);
    }

    // `system`: the one to scan; nothing: the backend's own choice.
    void make_state(std::optional<MidiSystem> system)
    {
        MidiState::Callbacks cb{
            .on_event = [this](const MidiEvent& e) { std::lock_guard lk(m); events.push_back(e); },
            .on_learned = [this](std::int32_t slot, const MidiEvent& e) { std::lock_guard lk(m); learned.emplace_back(slot, e); },
            .on_status = [this](const MidiStatus& s) { std::lock_guard lk(m); statuses.push_back(s); },
            .on_source_lost = [this] { ++lost; },
        };
        MidiSystemChoice choice;
        if (system) choice = [system = *system] { return system; };
        state = std::make_shared<MidiState>(make_rtmidi_backend(std::move(choice)), cb);
    }
    // The server shows a change of its ports from its next cycle on: each change waits
    // until the server shows it.
    void plug_source()
    {
        source = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "KelmarTest");
        source->openVirtualPort("Pad");
        ASSERT_TRUE(eventually([&] { return source_connections() == 0; })) << "the source is not shown";
    }
    void unplug_source()
    {
        source.reset();
        ASSERT_TRUE(eventually([&] { return !source_connections(); })) << "the source is still shown";
    }
    // How many connections the server shows on "KelmarTest:Pad"; nothing without the port.
    std::optional<std::size_t> source_connections()
    {
        jack_port_t* port = jack_port_by_name(probe, "KelmarTest:Pad");
        if (!port) return std::nullopt;
        std::size_t n = 0;
        if (const char** connections = jack_port_get_all_connections(probe, port)) {
            while (connections[n]) ++n;
            jack_free(connections);
        }
        return n;
    }
    void send(std::vector<unsigned char> msg) { source->sendMessage(&msg); }
    std::size_t received()
    {
        std::lock_guard lk(m);
        return events.size() + learned.size();
    }
    // A connection takes effect within a few cycles: until then messages are lost. Sends
    // a harmless control change until one arrives, then forgets what arrived.
    bool wait_until_connected()
    {
        for (int i = 0; i < 50 && received() == 0; ++i) {
            send({0xB0, 1, 1});
            std::this_thread::sleep_for(100ms);
        }
        std::lock_guard lk(m);
        const bool arrived = !events.empty() || !learned.empty();
        events.clear();
        learned.clear();
        return arrived;
    }
    std::size_t listed(const std::string& name)
    {
        auto sources = state->snapshot().sources;
        return std::count(sources.begin(), sources.end(), name);
    }

    test_support::JackServer server;
    jack_client_t* probe = nullptr;
    std::unique_ptr<RtMidiOut> source;
    std::shared_ptr<MidiState> state;
    std::mutex m;
    std::vector<MidiStatus> statuses;
    std::vector<std::pair<std::int32_t, MidiEvent>> learned;
    std::vector<MidiEvent> events;
    std::atomic<int> lost{0};
};

TEST_F(MidiJack, VirtualSourceIsConnectedLearnedAndDropped)
{
    make_state(MidiSystem::jack);
    plug_source();
    state->rescan();
    ASSERT_EQ(listed("KelmarTest:Pad"), 1u);
    ASSERT_TRUE(wait_until_connected()) << "nothing arrived from the virtual source";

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

    unplug_source();
    state->rescan();
    EXPECT_EQ(listed("KelmarTest:Pad"), 0u);
    EXPECT_EQ(lost, 1);  // the note was still held
}

// The source goes away and comes back under the same port name before the next scan: the
// dead input is let go (the held note's loss reported) and the new source is connected.
TEST_F(MidiJack, ASourcePluggedInAgainBetweenScansIsConnectedAnew)
{
    make_state(MidiSystem::jack);
    plug_source();
    state->rescan();
    ASSERT_TRUE(wait_until_connected());
    send({0x90, 60, 100});
    ASSERT_TRUE(eventually([&] { return received() > 0; }));

    unplug_source();
    plug_source();
    state->rescan();
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(listed("KelmarTest:Pad"), 1u);
    EXPECT_TRUE(wait_until_connected()) << "the source plugged in again is not heard";

    state->rescan();  // the new input is kept
    EXPECT_EQ(lost, 1);
    send({0x90, 62, 100});
    EXPECT_TRUE(eventually([&] { return received() > 0; }));
}

// Counts the JACK clients that join the server under our client name.
class JackClientWatch {
public:
    JackClientWatch()
    {
        jack_status_t status;
        client_ = jack_client_open("kelmar-watch", JackNoStartServer, &status);
        if (!client_) return;
        jack_set_client_registration_callback(client_, &JackClientWatch::registered, this);
        jack_activate(client_);
    }
    ~JackClientWatch()
    {
        if (client_) jack_client_close(client_);
    }
    // The clients of ours that joined so far: the notices come in order, so once a marker
    // client opened now is seen, every earlier one has been.
    int ours()
    {
        jack_status_t status;
        if (jack_client_t* marker = jack_client_open("kelmar-marker", JackNoStartServer, &status))
            jack_client_close(marker);
        eventually([&] { return marker_.load(); });
        marker_ = false;
        return ours_;
    }
    bool ready() const { return client_ != nullptr; }

private:
    static void registered(const char* name, int joined, void* self)
    {
        auto* w = static_cast<JackClientWatch*>(self);
        std::string_view n = name ? name : "";
        if (!joined) return;
        if (n == "kelmar-marker") w->marker_ = true;
        if (n == "Kelmar" || n.starts_with("Kelmar-")) ++w->ours_;
    }

    jack_client_t* client_ = nullptr;
    std::atomic<int> ours_{0};
    std::atomic<bool> marker_{false};
};

bool alsa_sequencer_opens()
{
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0) return false;
    snd_seq_close(seq);
    return true;
}

// Where ALSA's sequencer is the system, JACK is left alone: its sources are not connected
// (a bridge would show the same devices there) and no scan opens a JACK client. On JACK,
// the scan opens one. Left to itself, the backend takes ALSA where its sequencer opens and
// JACK where it does not (as on a machine without sound devices).
TEST_F(MidiJack, OnlyTheChosenSystemIsScanned)
{
    plug_source();
    const bool alsa_here = alsa_sequencer_opens();
    struct Case {
        const char* what;
        std::optional<MidiSystem> system;
        bool jack_scanned;
    };
    const Case cases[] = {
        {"ALSA", MidiSystem::alsa, false},
        {"JACK", MidiSystem::jack, true},
        {alsa_here ? "automatic, with ALSA's sequencer" : "automatic, without ALSA's sequencer", std::nullopt, !alsa_here},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JackClientWatch watch;
        ASSERT_TRUE(watch.ready());
        make_state(c.system);
        state->rescan();
        state->rescan();
        EXPECT_EQ(listed("KelmarTest:Pad"), c.jack_scanned ? 1u : 0u);
        EXPECT_EQ(watch.ours() > 0, c.jack_scanned);
        state.reset();
    }
}

}  // namespace
}  // namespace kelmar
