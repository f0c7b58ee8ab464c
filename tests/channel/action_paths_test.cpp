// The executor's multi-step action paths: VISCA against the simulated camera, ONVIF and
// AW against their simulated cameras, and the OSC ISO message against a loopback
// listener.
#include "channel/action_paths.hpp"
#include "channel/aw_actions.hpp"
#include "channel/command_path.hpp"
#include "channel/steppers.hpp"
#include "desk/protocol_kinds.hpp"
#include "aw_camera/aw_camera.hpp"
#include "command_path_support.hpp"
#include "onvif_camera/onvif_camera.hpp"
#include "transport/onvif.hpp"
#include "transport/osc.hpp"

#include <boost/asio/ip/udp.hpp>

using namespace kelmar;
using namespace kelmar::test_support;
using namespace std::chrono_literals;

namespace {

using K = ViscaInquiry;

// The action tests call the executor's coroutines directly and then compare channel state with
// what the simulated camera received, so no run loop has to drive them. OnvifPaths and AwPaths
// build on this and attach their own cameras.
struct ActionPaths : ViscaChannelFixture {
    // A channel of `kind` with no connection at all.
    void unconnected(ProtocolKind kind)
    {
        // Replaces the fixture's channel with a fresh one that is not started. Anything a test
        // needs in its connection slots must be put there after this call.
        ChannelConfig config = default_channel_config(1);
        config.protocol_kind = kind;
        channel = make_camera_channel(1, config, notes.state_notifier(), notes.stopped_notifier(), rt);
    }
    std::vector<ViscaBytes> commands_received() const
    {
        // In VISCA the second byte is 0x01 for a command and 0x09 for an inquiry, so inquiries
        // drop out and tests can compare the exact command list in order of arrival. The size
        // check guards the index on a one-byte packet.
        std::vector<ViscaBytes> out;
        for (const auto& r : camera->received())
            if (r.packet.size() > 1 && r.packet[1] == 0x01) out.push_back(r.packet);
        return out;
    }
};

}  // namespace

// ---- Values ----------------------------------------------------------------------------

TEST(ActionValues, IsoRoundingAndTheOnvifGainScale)
{
    // The pairs fit 2.5 gain steps per doubling from ISO 100: 400 is two doublings and gives 5,
    // 6400 is six and gives 15. The halves do not go the same way: 200 (2.5) is expected as 2 but
    // 3200 (12.5) as 13, so a change of rounding shows up here.
    const std::pair<std::int32_t, std::int32_t> gains[] = {{100, 0}, {200, 2}, {400, 5}, {1600, 10}, {3200, 13}, {6400, 15}};
    for (auto [iso, gain] : gains) EXPECT_EQ(onvif_gain_from_iso(iso), gain) << iso;
    EXPECT_EQ(protocol_kind_row(ProtocolKind::panasonicHcRop).rb_gain.lowest, -30);
    EXPECT_EQ(kAwColorTemperatures.front(), 2000);
    EXPECT_EQ(kAwColorTemperatures.back(), 15000);
}

TEST_F(ActionPaths, IsoWithoutAConnectionOnlyWritesTheRoundedValue)
{
    unconnected(ProtocolKind::genericVisca);
    // 149 and 150 sit on either side of the midpoint between 100 and 200. 6500 comes down to 6400,
    // and a negative request ends at 100.
    const std::pair<std::int32_t, std::int32_t> cases[] = {{149, 100}, {150, 200}, {6500, 6400}, {-5, 100}};
    for (auto [asked, stored] : cases) {
        run(apply_iso_action(channel, asked));
        EXPECT_EQ(state().iso, stored) << asked;
    }
    // Without a connection the action stops after writing the state: no stepper is started towards
    // the new value and no snapshot is published.
    EXPECT_FALSE(channel->gain_stepper.running());
    EXPECT_EQ(notes.publish_count(), 0u);
}

TEST_F(ActionPaths, AwGainAndShutterLabels)
{
    unconnected(ProtocolKind::panasonicAW);
    // The dB label is the raw gain minus 8, so 8 is 0dB and 50 is 42dB. Values outside that span,
    // such as 3 and 51, are shown as hex, and 128 means automatic gain. The raw number is stored
    // in each case, even when it has no dB label.
    const std::pair<std::int32_t, const char*> cases[] = {{8, "0dB"}, {50, "42dB"}, {51, "0x33"}, {128, "AGC"}, {3, "0x3"}};
    for (auto [gain, label] : cases) {
        set_aw_gain(*channel, gain);
        EXPECT_EQ(state().gain_label, label);
        EXPECT_EQ(state().gain_raw, gain);
    }
    set_aw_shutter_label(*channel, 0, 2);
    EXPECT_EQ(state().shutter_label, "1/60");
    // Index 16 is one past the last shutter label; it yields "?" and replaces the earlier "1/60"
    // instead of leaving a stale label.
    set_aw_shutter_label(*channel, 0, 16);
    EXPECT_EQ(state().shutter_label, "?");
}

// ---- VISCA -----------------------------------------------------------------------------

TEST_F(ActionPaths, RedBlueModeOnVisca)
{
    // `stored` is the value expected in both rb_red and rb_blue after entering the mode, and
    // `packets` is the exact command sequence, order included.
    struct Case {
        ProtocolKind kind;
        std::int32_t stored;
        std::vector<ViscaBytes> packets;
    };
    // The generic camera is set to 128 for both gains, after the mode packet. The Tail 2 row
    // stores 18 but sends 19, because state and wire differ by one there.
    const Case cases[] = {
        {ProtocolKind::genericVisca, 128, {visca_wb_mode(5), visca_red_gain_direct(128), visca_blue_gain_direct(128)}},
        // The Tail 2 keeps its 18/18, takes no mode packet and counts its gains from one.
        {ProtocolKind::obsbotTail2, 18, {visca_red_gain_direct(19), visca_blue_gain_direct(19)}},
    };
    int n = 0;
    for (const auto& c : cases) {
        connect("127.0.0.17" + std::to_string(6 + n++), c.kind);
        run(apply_wb_mode_action(channel));
        EXPECT_TRUE(channel->wb_rb_mode.load());
        // The state holds 16 for this mode while the generic camera's mode packet carries 5; the
        // two numberings are separate.
        EXPECT_EQ(state().wb_mode, 16);
        EXPECT_EQ(state().rb_red, c.stored);
        EXPECT_EQ(state().rb_blue, c.stored);
        EXPECT_EQ(commands_received(), c.packets);
        // Ends this case's channel before the loop connects the next one.
        block_on(rt.executor(), stop_channel(channel));
    }
}

TEST_F(ActionPaths, RedGainOnViscaOnlyInTheRedBlueMode)
{
    connect("127.0.0.178");
    // wb_rb_mode is still false here, so the request is dropped whole: rb_red keeps its initial 18
    // and the camera sees no packet of any sort.
    run(apply_rb_gain_action(channel, 40, true));
    EXPECT_EQ(state().rb_red, 18);
    EXPECT_EQ(camera->received_count(), 0u);

    channel->wb_rb_mode.store(true);
    // The last argument picks the channel, true for red and false for blue. 300 is clamped to 255
    // and -2 to 0 before both the state write and the packet.
    run(apply_rb_gain_action(channel, 300, true));
    run(apply_rb_gain_action(channel, -2, false));
    EXPECT_EQ(state().rb_red, 255);
    EXPECT_EQ(state().rb_blue, 0);
    EXPECT_EQ(commands_received(), (std::vector<ViscaBytes>{visca_red_gain_direct(255), visca_blue_gain_direct(0)}));
    EXPECT_EQ(camera->settings().red_gain, 255);
}

TEST_F(ActionPaths, FocusPositionAndManualFocus)
{
    connect("127.0.0.179");
    run(apply_focus_position_action(channel, 150));
    EXPECT_EQ(state().focus_position, 100);
    run(apply_focus_position_action(channel, -3));
    EXPECT_EQ(state().focus_position, 0);

    // Forgets the two position commands above, so that the lists below hold just what the switch
    // to manual focus causes.
    camera->clear_received();
    run(apply_focus_auto_action(channel, false));
    EXPECT_FALSE(state().focus_auto);
    // The mode is marked pending so that a poll reply carrying the old mode cannot overwrite the
    // value just written.
    EXPECT_TRUE(pending(K::FocusMode));
    // The position is read at once, although the poll leaves the held field alone.
    EXPECT_EQ(commands_received(), (std::vector<ViscaBytes>{{0x81, 0x01, 0x04, 0x38, 0x03, 0xFF}}));
    EXPECT_EQ(inquiries_of(K::FocusPosition), 1u);
    EXPECT_EQ(inquiries_of(K::FocusMode), 0u);
}

TEST_F(ActionPaths, FocusPositionPacket)
{
    connect("127.0.0.180");
    run(apply_focus_position_action(channel, 150));
    // The position is clamped first, then sent as four nibbles, one per byte: 150 becomes 100,
    // which is 0x64 and travels as 00 00 06 04.
    EXPECT_EQ(commands_received(), (std::vector<ViscaBytes>{{0x81, 0x01, 0x04, 0x48, 0x00, 0x00, 0x06, 0x04, 0xFF}}));
    EXPECT_EQ(camera->settings().focus, 100);
}

TEST_F(ActionPaths, AStopIsSentUpToFourTimesToACameraThatDoesNotAnswer)
{
    connect("127.0.0.181", ProtocolKind::genericVisca, 60ms);
    camera->set_default_reaction(sim::ViscaReaction::silence());
    run(send_visca_stop(channel, visca_zoom_stop()));
    EXPECT_EQ(commands_received(), std::vector<ViscaBytes>(4, visca_zoom_stop()));
    // Four unanswered sends still make one failed request, since the outcome is recorded for the
    // stop as a whole and not per attempt.
    EXPECT_EQ(state().last_error, "No reply from camera");
    EXPECT_EQ(state().diagnostics.requests_failed, 1u);

    // Another failure ends the attempts at once; a stop is never coalesced away.
    camera->clear_received();
    camera->set_default_reaction(sim::ViscaReaction::not_executable());
    run(send_visca_stop(channel, visca_zoom_stop()));
    EXPECT_EQ(commands_received().size(), 1u);
    EXPECT_EQ(state().last_error, "Command not executable in this mode");
}

// ---- OSC ISO -------------------------------------------------------------------------------

TEST_F(ActionPaths, ObsbotIsoGoesThroughOscAndOnlyTheNewestIsSent)
{
    app_clock().set_speed(2);  // the 120 ms wait must outlast two calls on a busy machine
    connect("127.0.0.182", ProtocolKind::obsbotTail2);
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back for the OSC client. The
    // io_context is not run, because the listener is used with synchronous calls alone.
    asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.183"), 0));
    auto osc = osc_connect(rt.executor(), SocketAddress{asio::ip::make_address("127.0.0.183"), listener.local_endpoint().port()});
    ASSERT_TRUE(osc);
    // Puts a client aimed at the test's listener into the connection by hand, so that ISO messages
    // arrive where the test can read them.
    channel->visca.connection.with([&](CameraChannel::Visca::Connection& c) { c.osc = osc.value(); });
    const auto receive = [&]() -> std::optional<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> buf(512);
        listener.non_blocking(true);
        // Waits for a datagram with a limit, so a missing message gives nullopt and a failed
        // comparison instead of a hanging test.
        if (!eventually([&] { return listener.available() > 0; }, 2s)) return std::nullopt;
        const auto n = listener.receive(asio::buffer(buf));
        // Trimmed to the datagram's length, because the comparison with the encoded message is
        // byte for byte.
        buf.resize(n);
        return buf;
    };

    run(apply_iso_action(channel, 50));
    EXPECT_EQ(state().iso, 100);
    EXPECT_TRUE(pending(K::Gain));
    // For this camera the ISO value goes out as one OSC message, so no stepper has to walk the
    // gain there.
    EXPECT_FALSE(channel->gain_stepper.running());
    EXPECT_EQ(receive(), osc_encode_message(OscMessage{"/OBSBOT/WebCam/General/SetISO", {100}}));

    // Two changes inside the wait: the first task is aborted, the newest value goes once.
    run([](ChannelPtr c) -> Async<void> {
        // Both calls run in one coroutine, back to back, so the second arrives while the first
        // one's delayed send is still waiting. 12800 must not reach the listener.
        co_await apply_iso_action(c, 12800);
        co_await apply_iso_action(c, 3200);
    }(channel));
    EXPECT_EQ(receive(), osc_encode_message(OscMessage{"/OBSBOT/WebCam/General/SetISO", {3200}}));
    // Three full delays, converted to real time for the sped-up clock, give a wrongly surviving
    // 12800 message time to arrive before the socket is checked.
    std::this_thread::sleep_for(app_clock().real(kOscIsoDelay * 3));
    EXPECT_EQ(listener.available(), 0u);
    // Nothing went to the camera's VISCA port.
    EXPECT_TRUE(commands_received().empty());
}

// ---- ONVIF -----------------------------------------------------------------------------

namespace {

// Drives ONVIF actions against a simulated camera owned by the fixture. The session is opened and
// stored in the channel by hand, which stands in for the run loop.
struct OnvifPaths : ActionPaths {
    std::unique_ptr<sim::OnvifCamera> onvif;
    void onvif_channel(const std::string& address)
    {
        sim::OnvifCameraOptions options;
        options.address = address;
        options.port = 0;
        onvif = std::make_unique<sim::OnvifCamera>(options);
        unconnected(ProtocolKind::onvif);
        auto session = run(onvif_connect(address, onvif->port()));
        // ASSERT_TRUE returns from the enclosing function on failure, so this helper has to return
        // void.
        ASSERT_TRUE(session) << session.error();
        *channel->onvif.session.try_lock().value() = session.value();
        // Drops the calls made while connecting, so tests count just their own requests.
        onvif->clear_calls();
    }
    std::vector<std::string> imaging_envelopes() const
    {
        // Keeps the order of arrival, which lets tests check each request by its index.
        std::vector<std::string> out;
        for (const auto& c : onvif->calls())
            if (c.operation == "SetImagingSettings") out.push_back(c.envelope);
        return out;
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(OnvifPaths, IsoRedBlueModeAndGains)
{
    onvif_channel("127.0.0.184");
    run(apply_iso_action(channel, 400));
    EXPECT_EQ(state().iso, 400);
    EXPECT_EQ(onvif->imaging().gain, 5);

    run(apply_rb_gain_action(channel, 90, true));  // not in the red/blue mode: nothing
    run(apply_wb_mode_action(channel));
    run(apply_rb_gain_action(channel, 300, false));
    const auto sent = imaging_envelopes();
    // Five requests: one for the ISO gain, three for entering the mode (MANUAL, then red 128, then
    // blue 128) and one for the blue gain, with 300 clamped to 255. The early red gain adds none.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(has(sent[0], "<tt:Exposure><tt:Gain>5</tt:Gain></tt:Exposure>"));
    EXPECT_TRUE(has(sent[1], "<tt:WhiteBalance><tt:Mode>MANUAL</tt:Mode></tt:WhiteBalance>"));
    EXPECT_TRUE(has(sent[2], "<tt:WhiteBalance><tt:CrGain>128</tt:CrGain></tt:WhiteBalance>"));
    EXPECT_TRUE(has(sent[3], "<tt:WhiteBalance><tt:CbGain>128</tt:CbGain></tt:WhiteBalance>"));
    EXPECT_TRUE(has(sent[4], "<tt:WhiteBalance><tt:CbGain>255</tt:CbGain></tt:WhiteBalance>"));
    EXPECT_EQ(state().rb_blue, 255);
    EXPECT_EQ(state().last_error, std::nullopt);
}

TEST_F(OnvifPaths, ARefusalBecomesTheOutcome)
{
    onvif_channel("127.0.0.185");
    onvif->set_fault("SetImagingSettings", sim::OnvifFault::soap_fault_500, "Settings locked");
    run(apply_iso_action(channel, 800));
    // The state keeps the requested ISO although the camera refused it; the refusal shows in
    // last_error and in the failure count.
    EXPECT_EQ(state().iso, 800);
    EXPECT_EQ(state().last_error, "Camera refused: Settings locked");
    EXPECT_EQ(state().diagnostics.requests_failed, 1u);
    EXPECT_GE(notes.publish_count(), 1u);
}

// ---- AW --------------------------------------------------------------------------------

namespace {

// Drives AW actions against a simulated camera. The client is kept here as well as in the channel,
// because some actions take it as an argument.
struct AwPaths : ActionPaths {
    std::unique_ptr<sim::AwCamera> aw;
    std::shared_ptr<AwClient> client;
    void aw_channel(const std::string& address, bool legacy)
    {
        sim::AwCameraOptions options;
        options.address = address;
        options.port = 0;
        options.legacy = legacy;
        aw = std::make_unique<sim::AwCamera>(options);
        unconnected(ProtocolKind::panasonicAW);
        auto c = AwClient::create(address, aw->port());
        ASSERT_TRUE(c);
        client = c.value();
        channel->aw.client.set(client);
        // No poll runs here to find out which command set the camera speaks, so the flag is set to
        // match the simulated camera.
        channel->aw.aw_legacy.store(legacy);
    }
};

}  // namespace

TEST_F(AwPaths, RedBlueGainCommands)
{
    aw_channel("127.0.0.186", false);
    // Taken before the first command, so it is a lower bound for the moment of the answer from
    // which the hold is counted.
    const auto issued = app_clock().now();
    run(apply_rb_gain_action(channel, 200, true));
    run(apply_rb_gain_action(channel, -150, false));
    // Values are clamped to -150..150 and offset by 0x800: 200 becomes 150 and 0x896, and -150
    // becomes 0x76A. 39 addresses red and 3A blue.
    EXPECT_EQ(aw->command_texts(), (std::vector<std::string>{"OSG:39:896", "OSG:3A:76A"}));
    EXPECT_EQ(state().rb_red, 150);
    EXPECT_EQ(state().rb_blue, -150);
    EXPECT_EQ(state().last_error, std::nullopt);
    channel->with_held_fields([&](const HeldFields& h) {
        EXPECT_GE(h.held_until.at(K::RedGain), issued + kAwFieldHold);  // counted from the answer
    });
}

TEST_F(AwPaths, OlderCommandSet)
{
    aw_channel("127.0.0.187", true);
    run(apply_rb_gain_action(channel, 200, true));
    // The number is an index into the temperature table, not kelvin. 500 is clamped to the last
    // index, 120 (0x78), whose entry is 15000. The red gain above uses an offset of 150 instead of
    // 0x800, so 150 is sent as 300, or 12C.
    run(apply_color_temperature_action(channel, client, 500));
    EXPECT_EQ(state().color_temperature, 15000);
    run(apply_focus_auto_action(channel, true));
    EXPECT_EQ(aw->command_texts(), (std::vector<std::string>{"ORI:12C", "OSD:B1:078", "OAF:1"}));

    // With the newer set selected, the same colour temperature action sends nothing and leaves the
    // stored value, hence still three commands.
    channel->aw.aw_legacy.store(false);
    run(apply_color_temperature_action(channel, client, 3));
    EXPECT_EQ(aw->command_texts().size(), 3u);
    EXPECT_EQ(state().color_temperature, 15000);
}

TEST_F(AwPaths, CommandsQueuedBehindAnExchangeSendOnlyTheNewest)
{
    aw_channel("127.0.0.188", false);
    auto busy = run(channel->command_lock.lock());  // an exchange in progress
    // The strand starts the two coroutines in loop order, which makes "OSD:48:20" the newer of the
    // two. Both are tied to K::Brightness, so the second supersedes the first.
    auto strand = asio::make_strand(rt.executor());
    std::atomic<int> finished{0};
    for (const char* command : {"OSD:48:10", "OSD:48:20"})
        asio::co_spawn(strand,
                       aw_command_with_hold(channel, client, command, AwEndpoint::cam, K::Brightness),
                       [&](std::exception_ptr) { ++finished; });
    // Gives both commands time to reach the lock; the empty list then shows that nothing is sent
    // while another exchange holds it.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(aw->command_texts().empty());
    const auto released = app_clock().now();
    busy.unlock();
    // Both coroutines finish, although one of them sends nothing: a superseded command returns
    // once it gets the lock.
    ASSERT_TRUE(eventually([&] { return finished.load() == 2; }));
    EXPECT_EQ(aw->command_texts(), (std::vector<std::string>{"OSD:48:20"}));
    channel->with_held_fields([&](const HeldFields& h) {
        EXPECT_GE(h.held_until.at(K::Brightness), released + kAwFieldHold);  // counted from the answer
    });
}

TEST_F(AwPaths, AFailedCommandIsTheOutcome)
{
    aw_channel("127.0.0.189", false);
    // The scripted answer is keyed by the full command text, so it must match what -40 encodes to:
    // 0x800 - 40 = 0x7D8.
    aw->set_answer("OSG:39:7D8", sim::AwCameraAnswer{.body = "er3:OSG"});
    run(apply_rb_gain_action(channel, -40, true));
    EXPECT_EQ(state().last_error, "Value rejected: er3:OSG");
    EXPECT_EQ(state().diagnostics.requests_failed, 1u);
    // A rejected value stays in the state, as with the ONVIF refusal.
    EXPECT_EQ(state().rb_red, -40);
}
