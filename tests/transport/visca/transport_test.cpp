// The VISCA transport against the simulated camera on all three carriers, with its
// faults; host resolution.
#include "transport/resolve.hpp"
#include "transport/visca_link.hpp"
#include "run_task.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kelmar;
using namespace std::chrono_literals;
using sim::ViscaCamera;
using sim::ViscaReaction;

namespace {

// Fault tests wait for deadlines; a short one keeps them quick. The 800 ms default has
// its own test.
constexpr auto kShortDeadline = 150ms;

// Used as the suffix of the parameterised test names, where GoogleTest accepts only letters,
// digits and underscores.
const char* carrier_name(ViscaCarrierKind t)
{
    switch (t) {
    case ViscaCarrierKind::encapsulatedUDP: return "ViscaOverIp";
    case ViscaCarrierKind::rawUDP: return "RawUdp";
    case ViscaCarrierKind::rawTCP: return "RawTcp";
    }
    return "?";
}

// Port 0 lets the system choose, so the real ports must be read back from the camera. Each fixture
// passes a loopback address of its own.
sim::ViscaCameraOptions camera_options(const char* address, int tcp_receive_buffer = 0)
{
    sim::ViscaCameraOptions o;
    o.address = address;
    o.udp_port = 0;
    o.tcp_port = 0;
    o.tcp_receive_buffer = tcp_receive_buffer;
    return o;
}

// The run time and the connecting code the fixtures share. As a base class it is built before a
// fixture's camera and link and destroyed after them, so both can rely on the run time throughout.
struct LinkFixture {
    Runtime rt{2, 1};

    template <class T>
    T run(Async<T> a)
    {
        return test_support::run_task(rt, std::move(a));
    }

    // Throws instead of asserting: it returns a value and also runs in member initialisers, where
    // the ASSERT macros cannot be used. GoogleTest reports the exception as a failure of the test.
    std::shared_ptr<ViscaLink> connect(const ViscaCamera& cam, ViscaCarrierKind t)
    {
        // Both UDP carriers use the camera's one UDP port; only raw TCP goes to the other.
        const SocketAddress addr{asio::ip::make_address(cam.address()),
                                 t == ViscaCarrierKind::rawTCP ? cam.tcp_port() : cam.udp_port()};
        auto r = run(visca_connect(addr, t));
        if (!r) throw std::runtime_error(r.error());
        return std::move(r).value();
    }
};

// Each test here runs once per carrier, so it may expect only what all three have in common, or
// must ask GetParam() where they differ.
class ViscaCarrierTest : public ::testing::TestWithParam<ViscaCarrierKind>, public LinkFixture {
protected:
    ViscaCamera cam{camera_options("127.0.0.21", 4096)};
    std::shared_ptr<ViscaLink> link;

    void SetUp() override
    {
        link = connect(cam, GetParam());
        link->set_exchange_deadline(kShortDeadline);
        // Connecting over VISCA over IP already sends a sequence reset. Clearing the log lets the
        // tests count packets from zero on every carrier.
        cam.clear_received();
    }

    ViscaResult<ViscaReply> send(const ViscaBytes& p) { return run(visca_transport_send(*link, p)); }
    ViscaResult<ViscaReply> ask(ViscaInquiry k) { return send(build_visca_inquiry(k)); }
};

::testing::AssertionResult is_completion(const ViscaResult<ViscaReply>& r, const ViscaBytes& payload)
{
    // The order matters: the reply may be read only once the result is known to hold one, and the
    // payload is compared only for a completion. A completed command has an empty payload, written
    // {} by the callers.
    if (!r) return ::testing::AssertionFailure() << "error: " << r.error().text();
    if (!r->is_completion()) return ::testing::AssertionFailure() << "not a completion: " << visca_hex(r->bytes);
    if (r->payload() != payload)
        return ::testing::AssertionFailure() << "payload " << visca_hex(r->payload()) << " != " << visca_hex(payload);
    return ::testing::AssertionSuccess();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Every carrier

TEST_P(ViscaCarrierTest, EveryInquiryKindIsAnsweredFromTheModel)
{
    cam.update_settings([](sim::ViscaCameraSettings& s) {
        s.pan = -1;
        s.tilt = 100;
        s.gain = 12;
        s.color_temperature = 3200;
        s.track_speed = {5, 1, 7, 0, 2};
    });
    // Taken after the update, so the expected payloads come from the same values the camera
    // answers with.
    const auto s = cam.settings();
    for (const auto& row : visca_inquiry_table()) {
        const auto r = ask(row.kind);
        EXPECT_TRUE(is_completion(r, sim::visca_camera_inquiry_payload(s, row.kind))) << row.name;
    }
    const auto pt = ask(ViscaInquiry::PanTiltPosition);
    // Pan and tilt are 16-bit two's complement values with one hex digit per byte: -1 is FFFF, and
    // 100 is 0x0064, hence 00 00 06 04.
    EXPECT_TRUE(is_completion(pt, {0x0F, 0x0F, 0x0F, 0x0F, 0x00, 0x00, 0x06, 0x04}));
    EXPECT_EQ(visca_payload_value(ask(ViscaInquiry::Gain)->payload()), 12u);
    // One packet for each kind in the table, and one each for the two inquiries after the loop:
    // nothing was sent twice.
    EXPECT_EQ(cam.received_count(), kViscaInquiryCount + 2);
}

TEST_P(ViscaCarrierTest, CommandsAreAcknowledgedCompletedAndApplied)
{
    EXPECT_TRUE(is_completion(send(visca_backlight(true)), {}));
    EXPECT_TRUE(is_completion(send(visca_color_temp_direct(5600)), {}));
    EXPECT_TRUE(is_completion(send(visca_direct_value(kViscaBrightness, 77)), {}));
    // Read only after all three completions are back, so the commands must have taken effect by
    // then.
    const auto s = cam.settings();
    EXPECT_TRUE(s.backlight);
    EXPECT_EQ(s.color_temperature, 5600);
    EXPECT_EQ(s.brightness, 77);
    EXPECT_EQ(visca_payload_value(ask(ViscaInquiry::ColorTemperature)->payload()), 5600u);
    const auto got = cam.received();
    // Three commands and the colour temperature inquiry.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].packet, visca_backlight(true));
}

TEST_P(ViscaCarrierTest, CameraErrorsCarryTheirCode)
{
    // This holds for the inquiry kind until changed, while a scripted reaction, as used below, is
    // spent on a single packet.
    cam.set_unsupported(ViscaInquiry::Hue);
    auto r = ask(ViscaInquiry::Hue);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_syntax_error());
    EXPECT_EQ(r.error().text(), "Syntax error \u2014 command not supported");

    // Code 0x41 is the camera's "not executable". The script is used up by this command, so the
    // next one gets the normal reaction.
    cam.script({ViscaReaction::not_executable()});
    r = send(visca_home());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ViscaError::camera(0x41));
    EXPECT_EQ(r.error().text(), "Command not executable in this mode");

    // An error leaves the link usable.
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
}

TEST_P(ViscaCarrierTest, SilenceEndsAtTheDeadline)
{
    cam.set_default_reaction(ViscaReaction::silence());
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = ask(ViscaInquiry::Gain);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "No reply from camera");
    // The lower bound shows that the link really waited, the upper one that the deadline ended the
    // wait: between 145 ms and 450 ms here.
    EXPECT_GE(took, kShortDeadline - 5ms);
    EXPECT_LT(took, kShortDeadline + 300ms);
}

// A completion that comes after its exchange gave up must not become the answer to the
// next exchange: what is waiting when an exchange starts is discarded.
TEST_P(ViscaCarrierTest, LateReplyIsNotTakenAsTheNextAnswer)
{
    // The completion is due after 250 ms, while the exchange gives up after 150 ms.
    cam.script({ViscaReaction::late(kShortDeadline + 100ms)});
    const auto sent_before = cam.sent_count();
    const auto first = send(visca_home());
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_no_reply());
    // The acknowledgement and the late completion (90 51 FF) are now waiting.
    ASSERT_TRUE(cam.wait_for_sent(sent_before + 2, 2s));
    // The camera's count says that it has sent the bytes, not that they have reached the link's
    // socket; the pause covers the way there.
    std::this_thread::sleep_for(20ms);

    cam.update_settings([](sim::ViscaCameraSettings& s) { s.gain = 5; });
    // The late completion has an empty payload, so taking it for this answer would fail the
    // comparison.
    EXPECT_TRUE(is_completion(ask(ViscaInquiry::Gain), {0x00, 0x00, 0x00, 0x05}));
    // Only VISCA over IP has sequence numbers to recognise a stale reply by. The raw carriers drop
    // what is waiting without counting it.
    if (GetParam() == ViscaCarrierKind::encapsulatedUDP) EXPECT_EQ(link->stale_replies(), 1u);
    else EXPECT_EQ(link->stale_replies(), 0u);
}

TEST_P(ViscaCarrierTest, InquireStopsAtTheFirstFailure)
{
    // One reaction per packet: the second packet fails, so the third must never be sent.
    cam.script({ViscaReaction::normal(), ViscaReaction::syntax_error(), ViscaReaction::normal()});
    const std::vector<ViscaBytes> packets = {visca_backlight(true), visca_flicker(1), visca_home()};
    const auto r = run(visca_transport_inquire(*link, packets));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ViscaError::camera(0x02));
    ASSERT_TRUE(cam.wait_for_received(2, 1s));
    // Waiting for two packets cannot show that no third one follows; the pause gives a wrongly
    // sent one time to arrive.
    std::this_thread::sleep_for(50ms);
    const auto got = cam.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].packet, visca_flicker(1));

    // An empty list succeeds without sending anything, so the total below is 2 + 0 + 2 = 4.
    EXPECT_TRUE(run(visca_transport_inquire(*link, {})).ok());
    EXPECT_TRUE(run(visca_transport_inquire(*link, {visca_home(), visca_backlight(false)})).ok());
    EXPECT_EQ(cam.received_count(), 4u);
}

// Tasks sharing a link take turns: every exchange gets its own answer.
TEST_P(ViscaCarrierTest, ConcurrentExchangesAreSerialised)
{
    const auto s = cam.settings();
    constexpr int kTasks = 12;
    // Atomic because the tasks may run on different threads of the run time.
    std::atomic<int> right{0}, finished{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kTasks; ++i) {
        // Twelve different kinds, numbers 4 to 15, so that a swapped answer shows up as a wrong
        // payload. The kind is captured by value because it goes out of scope with each turn of
        // the loop.
        const auto kind = *visca_inquiry_from_number(static_cast<unsigned>(4 + i));
        tasks.push_back(spawn_fn(rt.executor(), [&, kind]() -> Async<void> {
            const auto r = co_await visca_transport_send(*link, build_visca_inquiry(kind));
            if (r && r->is_completion() && r->payload() == sim::visca_camera_inquiry_payload(s, kind)) ++right;
            ++finished;
        }));
    }
    // The tasks hold references to locals of this test, so all of them must have ended before it
    // returns.
    for (auto& t : tasks) run(t.join());
    // Counted apart from the right answers, to tell a task that never ended from one that got the
    // wrong reply.
    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_EQ(right.load(), kTasks);
}

TEST_P(ViscaCarrierTest, ShutterCodeIsReadWithTheShutterInquiry)
{
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.shutter = 0x21; });
    // Despite its name, the call sends the shutter inquiry, as the packet checked below shows, and
    // returns the code it reads. A camera error becomes an empty optional.
    EXPECT_EQ(run(visca_send_command_bytes(*link)), std::optional<std::uint32_t>(0x21));
    EXPECT_EQ(cam.received().back().packet, (ViscaBytes{0x81, 0x09, 0x04, 0x4A, 0xFF}));
    cam.script({ViscaReaction::syntax_error()});
    EXPECT_EQ(run(visca_send_command_bytes(*link)), std::nullopt);
}

// Aborting a task in the middle of an exchange ends it as an abort (not as a camera
// that did not answer) and releases the link.
TEST_P(ViscaCarrierTest, AbortDuringAnExchangeReleasesTheLink)
{
    // Back to the long default, so that the exchange is still waiting when the abort comes and
    // cannot end by its own deadline first.
    link->set_exchange_deadline(kViscaExchangeDeadline);
    cam.script({ViscaReaction::silence()});
    std::atomic<bool> returned{false};
    auto task = spawn_fn(rt.executor(), [&]() -> Async<void> {
        (void)co_await visca_transport_send(*link, visca_home());
        returned = true;
    });
    // Once the camera has the packet, the task is known to be inside the exchange and holding the
    // link.
    ASSERT_TRUE(cam.wait_for_received(1, 1s));
    task.abort();
    run(task.join());
    // The line after the co_await never ran: the abort unwound the task instead of handing it a
    // "no reply" result. The send below then shows that the link's turn was given back.
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
}

INSTANTIATE_TEST_SUITE_P(Carriers, ViscaCarrierTest,
                         ::testing::Values(ViscaCarrierKind::encapsulatedUDP, ViscaCarrierKind::rawUDP,
                                           ViscaCarrierKind::rawTCP),
                         [](const auto& info) { return carrier_name(info.param); });

// ---------------------------------------------------------------------------------------
// VISCA over IP

class ViscaOverIpTest : public ::testing::Test, public LinkFixture {
protected:
    ViscaCamera cam{camera_options("127.0.0.22")};
    // Members are initialised in the order they are declared, so the camera must stand before the
    // link that connects to it.
    std::shared_ptr<ViscaLink> link = connect(cam, ViscaCarrierKind::encapsulatedUDP);

    void SetUp() override { link->set_exchange_deadline(kShortDeadline); }
    ViscaResult<ViscaReply> send(const ViscaBytes& p) { return run(visca_transport_send(*link, p)); }
};

TEST_F(ViscaOverIpTest, SequenceResetThenNumberingFromOne)
{
    ASSERT_TRUE(send(build_visca_inquiry(ViscaInquiry::Shutter)));
    ASSERT_TRUE(send(visca_home()));
    const auto got = cam.received();
    // This fixture does not clear the log, so the reset sent while connecting comes first, with
    // number 0. The inquiry (type 0x0110) then has number 1 and the command (type 0x0100) number
    // 2.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload_type, 0x0200);
    EXPECT_EQ(got[0].sequence, 0u);
    EXPECT_EQ(got[0].packet, ViscaBytes{0x01});
    EXPECT_EQ(cam.sequence_resets(), 1u);
    EXPECT_EQ(got[1].payload_type, 0x0110);
    EXPECT_EQ(got[1].sequence, 1u);
    EXPECT_EQ(got[2].payload_type, 0x0100);
    EXPECT_EQ(got[2].sequence, 2u);
    EXPECT_EQ(link->next_sequence(), 3u);
}

TEST_F(ViscaOverIpTest, ReplyWithAnotherSequenceNumberIsCountedAndSkipped)
{
    ViscaReaction r;
    // The camera sends a reply with a wrong sequence number ahead of the right one. The exchange
    // must pass over it and go on waiting, not fail.
    r.stale_before = true;
    cam.script({r});
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
    EXPECT_EQ(link->stale_replies(), 1u);
}

// The late answer arrives while the next exchange is already waiting: its sequence
// number gives it away.
TEST_F(ViscaOverIpTest, LateReplyDuringTheNextExchangeIsMatchedBySequence)
{
    // The first answer is due at about 200 ms, after its exchange gave up at 150 ms. The second
    // exchange starts then and gets its own answer about 60 ms later, so the old one arrives
    // first, while it waits.
    cam.script({ViscaReaction::late(kShortDeadline + 50ms), ViscaReaction::late(60ms)});
    EXPECT_TRUE(send(visca_home()).error().is_no_reply());
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.iris = 0x0B; });
    EXPECT_TRUE(is_completion(send(build_visca_inquiry(ViscaInquiry::Iris)), {0x00, 0x00, 0x00, 0x0B}));
    EXPECT_EQ(link->stale_replies(), 1u);
}

TEST_F(ViscaOverIpTest, ControlRepliesAndUndecodableDatagramsAreIgnored)
{
    ViscaReaction r;
    r.control_reply_before = true;
    // Three bytes are too few for the eight-byte VISCA over IP header. Neither this nor the
    // control reply counts as stale, since that count is for replies with another sequence number.
    r.garbage_before = {0x12, 0x34, 0x56};
    cam.script({r});
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
    EXPECT_EQ(link->stale_replies(), 0u);
}

TEST_F(ViscaOverIpTest, SilentCameraTakesTheFullDeadline)
{
    // Undoes the short deadline from SetUp; the bounds below belong to the 800 ms default.
    link->set_exchange_deadline(kViscaExchangeDeadline);
    cam.set_default_reaction(ViscaReaction::silence());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(visca_home()).error(), ViscaError::no_reply());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 795ms);
    EXPECT_LT(took, 1200ms);
}

// The fixed ports on the camera's own address.
TEST(ViscaDefaultPorts, CameraListensOn52381And5678)
{
    // The ports are left at their defaults, unlike in camera_options, so this test needs both to
    // be free on its address.
    sim::ViscaCameraOptions o;
    o.address = "127.0.0.20";
    ViscaCamera cam(o);
    EXPECT_EQ(cam.udp_port(), 52381);
    EXPECT_EQ(cam.tcp_port(), 5678);
    LinkFixture f;
    for (auto t : {ViscaCarrierKind::encapsulatedUDP, ViscaCarrierKind::rawUDP, ViscaCarrierKind::rawTCP}) {
        auto link = f.connect(cam, t);
        EXPECT_TRUE(is_completion(f.run(visca_transport_send(*link, visca_home())), {})) << carrier_name(t);
    }
}

// ---------------------------------------------------------------------------------------
// Raw UDP

class RawUdpTest : public ::testing::Test, public LinkFixture {
protected:
    ViscaCamera cam{camera_options("127.0.0.23")};
    std::shared_ptr<ViscaLink> link = connect(cam, ViscaCarrierKind::rawUDP);

    void SetUp() override { link->set_exchange_deadline(kShortDeadline); }
    ViscaResult<ViscaReply> send(const ViscaBytes& p) { return run(visca_transport_send(*link, p)); }
};

TEST_F(RawUdpTest, ADatagramIsOneReply)
{
    // 90 41 FF 90 51 FF in one datagram is one acknowledgement: the exchange goes on
    // waiting and ends without an answer.
    ViscaReaction coalesced;
    coalesced.coalesce = true;
    cam.script({coalesced});
    // The same coalesced bytes do complete an exchange over raw TCP, where replies are found by
    // their FF and not by datagram.
    EXPECT_EQ(send(visca_home()).error(), ViscaError::no_reply());
    EXPECT_EQ(cam.received().front().packet, visca_home());
}

TEST_F(RawUdpTest, GarbageDatagramIsTheAnswer)
{
    ViscaReaction r;
    // With no header and no sequence number there is nothing to reject the datagram by. It comes
    // back as a successful result of kind "other", where VISCA over IP skips such bytes.
    r.garbage_before = {0x12, 0x34};
    cam.script({r});
    const auto reply = send(visca_home());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, ViscaReply::other({0x12, 0x34}));
}

// ---------------------------------------------------------------------------------------
// Raw TCP

class RawTcpTest : public ::testing::Test, public LinkFixture {
protected:
    // The small receive buffer matters to the test with a camera that stops reading: the less the
    // camera's side can hold, the sooner the link's write stalls.
    ViscaCamera cam{camera_options("127.0.0.24", 4096)};
    std::shared_ptr<ViscaLink> link = connect(cam, ViscaCarrierKind::rawTCP);

    void SetUp() override { link->set_exchange_deadline(kShortDeadline); }
    ViscaResult<ViscaReply> send(const ViscaBytes& p) { return run(visca_transport_send(*link, p)); }
};

TEST_F(RawTcpTest, RepliesAreFoundAcrossSplitAndCoalescedReads)
{
    ViscaReaction coalesced;
    coalesced.coalesce = true;
    ViscaReaction split;
    split.split_at = {2};  // 90 41 | FF 90 51 FF
    ViscaReaction bytewise;
    // Six single bytes, 3 ms apart: about 15 ms in all, well within the deadline.
    bytewise.split_at = {1, 2, 3, 4, 5};
    bytewise.split_gap = 3ms;
    cam.script({coalesced, split, bytewise});
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.zoom = 0x1234; });
    ViscaReaction split_inquiry;
    // Both cuts fall inside the four payload bytes, so the reply has to be put together from three
    // pieces.
    split_inquiry.split_at = {3, 5};
    cam.script({split_inquiry});
    EXPECT_TRUE(is_completion(send(build_visca_inquiry(ViscaInquiry::ZoomPosition)), {0x01, 0x02, 0x03, 0x04}));
}

TEST_F(RawTcpTest, BytesWithoutTerminatorEndWithoutAnAnswer)
{
    ViscaReaction r;
    r.silent = true;
    // Not one FF among the 5000 bytes, so they never make up a reply, and the silent camera sends
    // nothing after them.
    r.garbage_before = ViscaBytes(5000, 0x42);
    cam.script({r});
    EXPECT_EQ(send(visca_home()).error(), ViscaError::no_reply());
    // Whatever was left over does not spoil the next exchange.
    EXPECT_TRUE(is_completion(send(visca_home()), {}));
}

TEST_F(RawTcpTest, UnsolicitedBytesBeforeAnExchangeAreDiscarded)
{
    ASSERT_TRUE(send(visca_home()));  // the camera has taken the stream
    const auto sent_before = cam.sent_count();
    // A completion and a syntax error that nobody asked for. Either one, if left in the stream,
    // would be read as the answer to the inquiry below.
    cam.send_on_tcp({0x90, 0x51, 0xFF, 0x90, 0x60, 0x02, 0xFF});
    ASSERT_TRUE(cam.wait_for_sent(sent_before + 1, 2s));
    std::this_thread::sleep_for(20ms);
    cam.update_settings([](sim::ViscaCameraSettings& s) { s.wb_mode = 4; });
    // The white balance mode is a single payload byte, not four hex digits like the gain.
    EXPECT_TRUE(is_completion(send(build_visca_inquiry(ViscaInquiry::WhiteBalanceMode)), {0x04}));
}

TEST_F(RawTcpTest, ClosedStreamIsNotConnected)
{
    ViscaReaction r;
    r.close = true;
    cam.script({r});
    EXPECT_EQ(send(visca_home()).error(), ViscaError::not_connected());
    // The link does not reconnect by itself: once the stream is closed, later exchanges fail the
    // same way.
    EXPECT_EQ(send(visca_home()).error(), ViscaError::not_connected());
}

// A camera that stops reading must not hold the link's lock beyond the exchange's
// deadline: the write is bounded too.
TEST_F(RawTcpTest, WriteToACameraThatStoppedReadingEndsAtTheDeadline)
{
    ViscaReaction r;
    r.stop_reading = true;
    cam.script({r});
    // The camera has taken this command and reads nothing from here on. The stream is still open,
    // so the result is "no reply".
    EXPECT_EQ(send(visca_home()).error(), ViscaError::no_reply());
    error_code ec;
    // A small send buffer keeps the system from taking in much of the packet. The error code is
    // ignored, because the write below is far larger than such a buffer anyway.
    link->tcp_socket()->set_option(asio::socket_base::send_buffer_size(4096), ec);
    // 8 MiB of zeros, more than the socket buffers on both sides are meant to hold, so the write
    // cannot finish while the camera does not read.
    const ViscaBytes huge(8 << 20, 0x00);
    const auto t0 = std::chrono::steady_clock::now();
    // Not "no reply" this time: a packet cut off partway leaves the stream in the middle of a
    // message, where no further exchange could begin.
    EXPECT_EQ(send(huge).error(), ViscaError::not_connected());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kShortDeadline + 300ms);
}

TEST(RawTcpConnect, PortNobodyListensOnFails)
{
    LinkFixture f;
    // Bound but not listening: the connection is refused.
    asio::ip::tcp::socket bound(f.rt.io());
    bound.open(asio::ip::tcp::v4());
    // The socket stays open to the end of the test, which keeps the port taken so that no other
    // program can start listening on it.
    bound.bind({asio::ip::make_address("127.0.0.25"), 0});
    const SocketAddress nobody{asio::ip::make_address("127.0.0.25"), bound.local_endpoint().port()};
    EXPECT_FALSE(f.run(visca_connect(nobody, ViscaCarrierKind::rawTCP)));
}

// ---------------------------------------------------------------------------------------
// Host resolution

TEST(ResolveCameraHost, LiteralsNamesOrderingAndFailures)
{
    LinkFixture f;
    auto& rt = f.rt;
    auto resolve = [&](std::string_view host, HostResolver resolver) {
        return f.run(resolve_camera_host(host, 52381, std::move(resolver)));
    };
    std::atomic<int> asked{0};
    std::atomic<bool> on_runtime_thread{false};
    // Makes a resolver with a fixed answer that also records how often and on which thread it was
    // asked. The answer is captured by copy because the parameter is gone when the resolver runs.
    const auto fake = [&](std::vector<asio::ip::address> answer) {
        return [&, answer](const std::string& host) -> Result<std::vector<asio::ip::address>> {
            ++asked;
            // A system lookup can block for seconds, so it must not occupy a thread that serves
            // the run time's other tasks.
            if (rt.running_in_this_thread()) on_runtime_thread = true;
            if (host == "unknown.example") return make_error("Name or service not known");
            return answer;
        };
    };

    // Blanks around the host are ignored. The empty answer would make the call fail if a literal
    // were looked up after all.
    auto r = resolve("  192.168.1.20  ", fake({}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_string(), "192.168.1.20:52381");
    r = resolve("fe80::1", fake({}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_string(), "[fe80::1]:52381");
    EXPECT_EQ(asked.load(), 0);  // literals never reach the resolver

    // IPv4 is preferred although the resolver names an IPv6 address first; among the IPv4
    // addresses the first one wins. IPv6 is used when there is nothing else, as the next case
    // shows.
    r = resolve(" cam.example ", fake({asio::ip::make_address("2001:db8::5"), asio::ip::make_address("10.1.2.3"),
                                       asio::ip::make_address("10.1.2.4")}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_string(), "10.1.2.3:52381");
    r = resolve("v6only.example", fake({asio::ip::make_address("2001:db8::5")}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, asio::ip::make_address("2001:db8::5"));

    // The resolver's own error text is passed on unchanged.
    r = resolve("unknown.example", fake({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Name or service not known");
    r = resolve(" empty.example", fake({}));
    ASSERT_FALSE(r);
    // An empty answer is a failure too. The message quotes the host as it was given, with its
    // leading blank, hence the two spaces.
    EXPECT_EQ(r.error(), "cannot resolve  empty.example");
    EXPECT_FALSE(on_runtime_thread.load());

    // The system resolver, for a name the hosts file answers.
    r = f.run(resolve_camera_host("localhost", 5678));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->address.is_loopback());
    EXPECT_EQ(r->port, 5678);
}
