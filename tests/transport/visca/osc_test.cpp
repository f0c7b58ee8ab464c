// OSC messages: the encoding byte for byte, and what a real OSC peer (liblo's oscdump)
// makes of the datagrams we send.
#include "child_process.hpp"
#include "transport/osc.hpp"

#include <gtest/gtest.h>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

// The text followed by a stated number of zero bytes, so each expected message spells out its own
// padding instead of taking it from the code under test.
std::vector<std::uint8_t> bytes_of(std::string_view text, std::size_t nuls)
{
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), nuls, 0);
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(OscEncoding, MessagesAreExact)
{
    const auto rec = osc_encode_message(osc_camera_address(true));
    // The address has 35 characters and one zero to make 36; the type tags and the integer take 4
    // bytes each, which gives 44.
    EXPECT_EQ(rec.size(), 44u);
    EXPECT_EQ(rec, concat({bytes_of("/OBSBOT/Camera/TailAir/SetRecording", 1), bytes_of(",i", 2), {0, 0, 0, 1}}));
    EXPECT_EQ(osc_camera_address(false), (OscMessage{"/OBSBOT/Camera/TailAir/SetRecording", {0}}));

    const auto iso = osc_encode_message(osc_iso_message(800));
    EXPECT_EQ(iso.size(), 40u);
    // 800 is 0x320, sent with the high byte first. The 29-character address needs three zeros to
    // reach 32.
    EXPECT_EQ(iso, concat({bytes_of("/OBSBOT/WebCam/General/SetISO", 3), bytes_of(",i", 2), {0x00, 0x00, 0x03, 0x20}}));
    // ISO values outside 100..6400 are clamped: 50 goes up to 100 and 12800 comes down to 6400.
    EXPECT_EQ(osc_iso_message(50).arguments, std::vector<std::int32_t>{100});
    EXPECT_EQ(osc_iso_message(12800).arguments, std::vector<std::int32_t>{6400});

    // Without arguments the type tag string is still sent, as a lone comma padded to 4 bytes.
    EXPECT_EQ(osc_encode_message({"/a", {}}), concat({bytes_of("/a", 2), bytes_of(",", 3)}));
    // "/abc" already fills 4 bytes but still gets four zeros, because an OSC string ends in at
    // least one. For the same reason the empty string below takes 4 bytes.
    EXPECT_EQ(osc_encode_message({"/abc", {-2, 7}}),
              concat({bytes_of("/abc", 4), bytes_of(",ii", 1), {0xFF, 0xFF, 0xFF, 0xFE}, {0, 0, 0, 7}}));
    EXPECT_EQ(osc_pad_string(""), bytes_of("", 4));
    EXPECT_EQ(osc_pad_string("abc"), bytes_of("abc", 1));
}

// oscdump listens on the port given (on every local address: liblo offers no other
// choice); we send only to 127.0.0.1.
TEST(OscPeer, OscdumpPrintsExactlyTheMessagesWeSend)
{
    Runtime rt{2, 1};
    std::uint16_t port = 0;
    {
        // Binding to port 0 lets the system pick a free port. The block closes the socket again so
        // that oscdump can bind the same number.
        asio::ip::udp::socket probe(rt.io(), asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        port = probe.local_endpoint().port();
    }
    // -L makes oscdump write line by line even when its output is not a terminal; otherwise its
    // lines could sit in a buffer past the read timeouts.
    test_support::ChildProcess dump({"/usr/bin/oscdump", "-L", std::to_string(port)});
    ASSERT_TRUE(dump.started());

    auto sock = osc_connect(rt.executor(), SocketAddress{asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(sock) << sock.error();
    auto send = [&](const OscMessage& m) { block_on(rt.executor(), osc_send(**sock, m)); };
    // The text after oscdump's time stamp.
    auto next_message = [&](std::chrono::milliseconds timeout) -> std::optional<std::string> {
        auto line = dump.read_line(timeout);
        if (!line) return std::nullopt;
        const auto sp = line->find(' ');
        return sp == std::string::npos ? *line : line->substr(sp + 1);
    };

    // Knock until oscdump is listening.
    bool ready = false;
    // A datagram sent before oscdump has bound its port is lost, so the knock is repeated, for
    // about 5 s at most.
    for (int i = 0; i < 100 && !ready; ++i) {
        send({"/ready", {}});
        ready = next_message(50ms).has_value();
    }
    ASSERT_TRUE(ready) << "oscdump did not start";
    // A late "/ready" line would otherwise be compared with the first case. The loop ends after
    // 100 ms of quiet.
    while (next_message(100ms)) {}  // knocks that were still on their way

    // The expected text is the address, the type tags, then the values. "/x " keeps its trailing
    // space because no tags follow it.
    const std::vector<std::pair<OscMessage, std::string>> cases = {
        {osc_camera_address(true), "/OBSBOT/Camera/TailAir/SetRecording i 1"},
        {osc_camera_address(false), "/OBSBOT/Camera/TailAir/SetRecording i 0"},
        {osc_iso_message(800), "/OBSBOT/WebCam/General/SetISO i 800"},
        {osc_iso_message(50), "/OBSBOT/WebCam/General/SetISO i 100"},
        {osc_iso_message(12800), "/OBSBOT/WebCam/General/SetISO i 6400"},
        {OscMessage{"/abc", {-2, 2147483647}}, "/abc ii -2 2147483647"},
        {OscMessage{"/x", {}}, "/x "},
    };
    for (const auto& [message, printed] : cases) send(message);
    for (const auto& [message, printed] : cases) {
        const auto got = next_message(2s);
        ASSERT_TRUE(got) << "nothing printed for " << printed;
        EXPECT_EQ(*got, printed);
    }
    EXPECT_FALSE(next_message(100ms)) << "oscdump printed more than we sent";
    dump.terminate();
    EXPECT_TRUE(dump.wait_exit(2s));
}
