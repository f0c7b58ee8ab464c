// HC ROP telemetry through the one shared socket: heartbeats, delivery by sender,
// readings, and a port that cannot be bound.
#include "hcrop_fixture.hpp"

#include <boost/asio/ip/udp.hpp>

using namespace kelmar;
using namespace kelmar::test;
using namespace std::chrono_literals;
using sim::HcRopCamera;
using sim::HcRopCameraRecord;

namespace {

struct HcRopTelemetryTest : HcRopFixture {};

// Waits for the first heartbeat, or returns false when the wait runs out. Tests call it before
// sending telemetry, since the heartbeat shows the camera which address and port to send to.
bool heartbeat_seen(const HcRopCamera& cam)
{
    return cam.wait_until([](const HcRopCameraRecord& r) { return r.heartbeats >= 1; });
}

TEST(HcRopTelemetryDefaults, TheSharedSocketBindsPort49153ByDefault)
{
    EXPECT_EQ(kHcRopTelemetryPort, 49153);
    // Port 0 stands for a closed socket. Other tests rely on this to see that the last session has
    // let go of it.
    EXPECT_EQ(hcrop_telemetry_local_port(), 0);  // closed while no session needs it
}

TEST_F(HcRopTelemetryTest, TwoSessionsShareTheSocketAndEachGetsOnlyItsCamera)
{
    HcRopCamera cam_a(camera_at("127.0.0.50", true));
    HcRopCamera cam_b(camera_at("127.0.0.51", true));
    auto a = session_for(cam_a);
    auto b = session_for(cam_b);
    ASSERT_TRUE(connect(a).ok());
    ASSERT_TRUE(connect(b).ok());

    ASSERT_TRUE(heartbeat_seen(cam_a));
    ASSERT_TRUE(heartbeat_seen(cam_b));
    const auto port = hcrop_telemetry_local_port();
    ASSERT_NE(port, 0);
    // Both cameras must see the same sender address and port, which proves that the two heartbeats
    // leave through one socket.
    const std::string local = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(cam_a.record().heartbeat_from, local);
    EXPECT_EQ(cam_b.record().heartbeat_from, local);

    // The focus code 0xC023 is exponent 12 and mantissa 35, read as 0.35 m, and 0xC00A is exponent
    // 12 and mantissa 10, read as 10.0 mm. Flag 0x40 turns gain 80 into ISO800, and byte62 = 1
    // makes the 56 count in hundreds of kelvin.
    ASSERT_TRUE(cam_a.send_telemetry(sim::hcrop_full_record(
        {.iris = 280, .focus = 0xC023, .focal = 0xC00A, .gain = 80, .shutter_speed = 50, .shutter_mode = 1,
         .color_temp_lo = 56, .nd = 4, .flags = 0x40, .byte62 = 1})));
    ASSERT_TRUE(cam_a.send_telemetry(sim::hcrop_wb_datagram(1, 3, -4, 5)));
    ASSERT_TRUE(cam_b.send_telemetry(sim::hcrop_flag_datagram(0)));
    ASSERT_TRUE(cam_b.send_telemetry(sim::hcrop_wb_datagram(2, 0, 0, 0)));
    // Both counts have to reach 2 before anything is read, because the datagrams arrive after the
    // sends return.
    ASSERT_TRUE(eventually([&] { return a->readings().received_packets == 2 && b->readings().received_packets == 2; }));

    auto ra = a->readings();
    EXPECT_EQ(ra.iris, "F28.0");
    EXPECT_EQ(ra.gain, "ISO800");
    EXPECT_EQ(ra.shutter, "1/50");
    EXPECT_EQ(ra.nd, "1/4");
    EXPECT_DOUBLE_EQ(ra.focus_distance_m, 0.35);
    EXPECT_DOUBLE_EQ(ra.focal_length_mm, 10.0);
    EXPECT_EQ(ra.color_temperature_k, 5600);
    EXPECT_EQ(ra.wb_memory, "A");
    // Two datagrams were received but only the full record counts as decoded; the white balance
    // one does not.
    EXPECT_EQ(ra.decoded_packets, 1u);
    // Camera a sent no flag datagram, so recording is unknown, which is not the same as false.
    EXPECT_EQ(ra.recording, std::nullopt);
    EXPECT_EQ(ra.telemetry_error, std::nullopt);
    EXPECT_EQ(a->telemetry().values[1], -4);

    auto rb = b->readings();
    // Session b has had no full record, so its iris is still empty. A value here would have come
    // from the other camera.
    EXPECT_EQ(rb.iris, "");
    EXPECT_EQ(rb.decoded_packets, 0u);
    EXPECT_EQ(rb.wb_memory, "B");
    // The flag is inverted: 0 in the datagram means recording, and 1, sent further down, means not
    // recording.
    EXPECT_EQ(rb.recording, true);

    // A datagram from any other address changes nobody's telemetry.
    {
        boost::asio::io_context io;
        // The address belongs to neither session. The record it sends would turn the iris to CLOSE
        // if it were accepted.
        boost::asio::ip::udp::socket spoof(io, {boost::asio::ip::make_address("127.0.0.52"), 0});
        spoof.send_to(boost::asio::buffer(sim::hcrop_full_record({.iris = 0xFFFF})),
                      {boost::asio::ip::make_address("127.0.0.1"), port});
    }
    // This datagram goes to the same socket after the foreign one. When its effect shows, the
    // foreign one has been dealt with, so the counts of 2 and 3 below are meaningful and not just
    // early.
    ASSERT_TRUE(cam_b.send_telemetry(sim::hcrop_flag_datagram(1)));
    ASSERT_TRUE(eventually([&] { return b->readings().recording == false; }));
    EXPECT_EQ(a->readings().received_packets, 2u);
    EXPECT_EQ(b->readings().received_packets, 3u);
    EXPECT_EQ(a->readings().iris, "F28.0");

    // One camera leaving does not take the socket from the other.
    disconnect(a);
    ASSERT_TRUE(cam_b.send_telemetry(sim::hcrop_wb_datagram(0, 0, 0, 0)));
    EXPECT_TRUE(eventually([&] { return b->readings().wb_memory == "PRE"; }));
    // The unchanged port shows that the socket stayed open for b and was not closed and bound
    // again.
    EXPECT_EQ(hcrop_telemetry_local_port(), port);
    disconnect(b);
    EXPECT_TRUE(eventually([] { return hcrop_telemetry_local_port() == 0; }));
}

TEST_F(HcRopTelemetryTest, HeartbeatEveryFourSecondsWhileDatagramsFlow)
{
    HcRopCamera cam(camera_at("127.0.0.53", true));
    app_clock().set_speed(20);  // a heartbeat every 200 ms
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    ASSERT_TRUE(heartbeat_seen(cam));
    const auto started = std::chrono::steady_clock::now();
    const auto first = cam.record().heartbeats;
    // Datagrams arrive about every 5 ms. They must neither hold the heartbeat back nor set it off.
    while (std::chrono::steady_clock::now() - started < 1000ms) {
        cam.send_telemetry(sim::hcrop_flag_datagram(0));
        std::this_thread::sleep_for(5ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto sent = cam.record().heartbeats - first;
    EXPECT_GE(sent, 3u);
    // In 1000 ms at 200 ms each about 5 heartbeats are due. The upper bound is 1000 / 200 + 1 = 6,
    // since the window can begin just before one; the lower bound of 3 allows for a slow machine.
    EXPECT_LE(sent, static_cast<std::size_t>(elapsed / 200ms) + 1);
    EXPECT_GT(s->readings().received_packets, 20u);
    // The session counts from its first heartbeat, the test only from the start of the window, so
    // the session's number can be higher.
    EXPECT_GE(s->telemetry().heartbeats_sent, sent);
    disconnect(s);
}

// The heartbeat looks the camera's name up each time; a disconnect during a lookup that
// hangs still ends the telemetry task and leaves the shared socket.
TEST_F(HcRopTelemetryTest, DisconnectDuringASlowHeartbeatLookupEndsTheTask)
{
    HcRopCamera cam(camera_at("127.0.0.55", true));
    SlowLookup slow;
    // The lookup answers at once for now, so that connect and the first heartbeat go through. It
    // is held up later, which leaves a heartbeat's lookup as the one that hangs.
    slow.st->address = "127.0.0.55";
    app_clock().set_speed(20);
    auto s = HcRopSession::create(rt.executor(), "cam.example", cam.control_port(), "admin", "secret");
    s->internals().lookup = slow.fn();
    ASSERT_TRUE(connect(s).ok());
    ASSERT_TRUE(heartbeat_seen(cam));
    slow.st->hold = true;
    // One waiting call means that the telemetry task is inside the resolver, which is the moment
    // the disconnect has to hit.
    ASSERT_TRUE(eventually([&] { return slow.st->waiting.load() == 1; }));

    const auto started = std::chrono::steady_clock::now();
    disconnect(s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);  // not the unwind limit
    EXPECT_TRUE(eventually([] { return hcrop_telemetry_local_port() == 0; }, 500ms));  // before the lookup ends
    const auto sent = s->telemetry().heartbeats_sent;
    // The lookup now returns to a task that has already ended. Its late answer must not send
    // another heartbeat.
    slow.st->release = true;
    ASSERT_TRUE(eventually([&] { return slow.st->waiting.load() == 0; }));
    // At speed 20 these 300 ms are 6 s of app time, longer than the 4 s between heartbeats.
    std::this_thread::sleep_for(300ms);  // more than one heartbeat at this speed
    EXPECT_EQ(s->telemetry().heartbeats_sent, sent);
}

TEST_F(HcRopTelemetryTest, APortThatCannotBeBoundLeavesTheSessionUpWithoutTelemetry)
{
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The holder keeps it bound until the test ends, so
    // the session's own bind is sure to find it taken.
    boost::asio::ip::udp::socket holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = holder.local_endpoint().port();
    // The bind address has to be set before connect, which is when the session tries to open the
    // shared socket.
    hcrop_set_telemetry_bind("127.0.0.1", port);

    HcRopCamera cam(camera_at("127.0.0.54", true));
    app_clock().set_speed(20);
    auto s = session_for(cam);
    ::testing::internal::CaptureStderr();
    auto r = connect(s);
    // The capture covers just the connect, and the exact comparison below means that the message
    // is printed once and nothing else with it.
    const std::string err = ::testing::internal::GetCapturedStderr();
    app_clock().set_speed(1);
    ASSERT_TRUE(r.ok()) << r.error();

    const std::string text = "UDP " + std::to_string(port) + " unavailable: Address already in use";
    EXPECT_EQ(s->telemetry().last_error, text);
    EXPECT_EQ(s->readings().telemetry_error, text);
    EXPECT_EQ(err, "hcrop: no telemetry — " + text + "\n");
    EXPECT_EQ(hcrop_telemetry_local_port(), 0);
    // Without the socket there is nothing to send from, so no heartbeat may be counted even though
    // the session is up.
    EXPECT_EQ(s->telemetry().heartbeats_sent, 0u);
    disconnect(s);
}

}  // namespace
