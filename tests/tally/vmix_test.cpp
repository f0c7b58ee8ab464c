// The vMix client: tally lines, how a stream is cut into lines, and whole connections
// against the simulated vMix (subscription, split writes, over-long input, quiet closes,
// resets, refusals).
#include "switchers/vmix_switcher.hpp"
#include "tally/vmix.hpp"
#include "tally_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sys/socket.h>

namespace kelmar {
namespace {

using test_support::states;
constexpr auto P = TallyState::program;
constexpr auto V = TallyState::preview;
constexpr auto O = TallyState::off;

TEST(VmixLines, TallyLines)
{
    struct Case {
        std::string line;
        std::optional<TallyStates> parsed;
    };
    const Case cases[] = {
        {"TALLY OK 0121", states({{"1", O}, {"2", P}, {"3", V}, {"4", P}})},
        {"  TALLY  OK   12 ", states({{"1", P}, {"2", V}})},
        {"TALLY OK 1 2", states({{"1", P}})},
        {"TALLY OK 2\xC3\xA9" "1", states({{"1", V}, {"2", O}, {"3", P}})},  // é is one input
        {"TALLY OK 1\xEF\xBF\xBD" "2", states({{"1", P}, {"2", O}, {"3", V}})},
        {"TALLY\tOK 12", std::nullopt},
        {"tally ok 12", std::nullopt},
        {"TALLY OK", std::nullopt},
        {"SUBSCRIBE OK TALLY", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vmix_parse_tally_line(c.line), c.parsed) << c.line;
}

TEST(VmixLines, OnlyCrLfEndsALineAndLongInputIsDropped)
{
    std::string pending;
    EXPECT_TRUE(vmix_take_lines(pending, "TALLY OK 1\r").empty());
    EXPECT_EQ(vmix_take_lines(pending, "\nA\nB\r\nC"), (std::vector<std::string>{"TALLY OK 1", "A\nB"}));
    EXPECT_EQ(pending, "C");
    EXPECT_EQ(vmix_take_lines(pending, "\xFF\r\n"), (std::vector<std::string>{"C\xEF\xBF\xBD"}));

    // 70000 bytes without an end, read 8192 at a time: emptied once more than 64000 are
    // held (after the eighth read); the next line holds only what came after.
    pending.clear();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(vmix_take_lines(pending, std::string(8192, 'x')).empty());
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(vmix_take_lines(pending, std::string(70000 - 8 * 8192, 'y')).empty());
    EXPECT_EQ(vmix_take_lines(pending, "\r\n"), (std::vector<std::string>{std::string(4464, 'y')}));
    EXPECT_TRUE(pending.empty());
}

class VmixClient : public test_support::TallyClientTest {
protected:
    sim::VmixSwitcher vmix{sim::VmixSwitcherOptions{.address = "127.0.71.20"}};

    void connect()
    {
        apply(TallyKind::vMix, "127.0.71.20", vmix.port());
        ASSERT_TRUE(log.wait_status("vMix connected"));
        ASSERT_TRUE(log.wait_for([](const TallySnapshot& s) { return !s.states.empty(); }));
    }
};

TEST_F(VmixClient, SubscribesAndFollowsTallyLinesSplitAcrossWrites)
{
    connect();
    EXPECT_EQ(log.client_statuses(), (std::vector<std::string>{"vMix connected"}));
    EXPECT_EQ(test_support::keepalive_connections_to("127.0.71.20", vmix.port()), 1) << "keep-alive";
    EXPECT_EQ(tally_snapshot(*hub).states, states({{"1", O}, {"2", P}, {"3", V}, {"4", O}}));
    EXPECT_EQ(vmix.record().received, "SUBSCRIBE TALLY\r\n");
    EXPECT_EQ(vmix.record().subscribed, 1u);

    // CR at the end of one write, LF at the start of the next.
    vmix.configure([](sim::VmixSwitcherOptions& o) { o.split_at = std::string("TALLY OK 2100\r").size(); });
    vmix.set_tally("2100");
    EXPECT_TRUE(wait_states(states({{"1", V}, {"2", P}, {"3", O}, {"4", O}})));
    vmix.configure([](sim::VmixSwitcherOptions& o) { o.split_at = 4; });
    vmix.set_tally("12");
    EXPECT_TRUE(wait_states(states({{"1", P}, {"2", V}})));
}

TEST_F(VmixClient, OverLongAndMalformedInputIsSurvived)
{
    connect();
    vmix.send_raw(std::string(70000, 'x'));
    vmix.send_raw("garbage\r\nTALLY OK\r\nTALLY\tOK 1\r\n\xFF\xFE\r\n");
    vmix.set_tally("0002");
    EXPECT_TRUE(wait_states(states({{"1", O}, {"2", O}, {"3", O}, {"4", V}})));
    EXPECT_EQ(tally_snapshot(*hub).status, "vMix connected");
    EXPECT_EQ(vmix.record().connections, 1u);
}

TEST_F(VmixClient, AQuietCloseKeepsTheStatesAndReconnects)
{
    connect();
    const auto held = tally_snapshot(*hub).states;
    const auto from = log.size();
    vmix.close_clients();
    ASSERT_TRUE(log.wait_status("vMix reconnecting\u2026", from));
    ASSERT_TRUE(log.wait_status("vMix connected", from + 1));
    EXPECT_EQ(tally_snapshot(*hub).states, held);
    // No error text between the close and the reconnect.
    for (const auto& s : log.all()) EXPECT_EQ(s.status.find("vMix:"), std::string::npos) << s.status;
    EXPECT_TRUE(vmix.wait_until([](const sim::VmixSwitcherRecord& r) { return r.subscribed == 2; }));
}

TEST_F(VmixClient, AResetIsAnErrorThenAReconnect)
{
    connect();
    const auto from = log.size();
    vmix.reset_clients();
    ASSERT_TRUE(log.wait_for([](const TallySnapshot& s) { return s.status.rfind("vMix: ", 0) == 0; }, from));
    ASSERT_TRUE(log.wait_status("vMix reconnecting\u2026", from));
    ASSERT_TRUE(log.wait_status("vMix connected", from + 1));
}

TEST_F(VmixClient, AHostThatNeverAcceptsTimesOut)
{
    // A listener whose queue is full: further connection attempts get no answer at all.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor full(io);
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.71.22"), 0);
    full.open(at.protocol());
    full.bind(at);
    full.listen(0);
    // Two connections that are never accepted (started without waiting: the second one
    // never completes).
    std::vector<boost::asio::ip::tcp::socket> queued;
    for (int i = 0; i < 2; ++i) {
        auto& s = queued.emplace_back(io);
        s.open(boost::asio::ip::tcp::v4());
        ::fcntl(s.native_handle(), F_SETFL, O_NONBLOCK);
        const auto ep = full.local_endpoint();
        ::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    }
    apply(TallyKind::vMix, "127.0.71.22", full.local_endpoint().port());
    ASSERT_TRUE(log.wait_status("vMix: connection timed out"));
    ASSERT_TRUE(log.wait_status("vMix reconnecting…"));
}

// A port of 0 is in the clients' table (hub_test.cpp).
TEST_F(VmixClient, Refused)
{
    // Nothing listens on this address.
    apply(TallyKind::vMix, "127.0.71.21", vmix.port());
    ASSERT_TRUE(log.wait_status("vMix: Connection refused"));
    ASSERT_TRUE(log.wait_status("vMix reconnecting\u2026"));
    EXPECT_EQ(vmix.record().connections, 0u);
}

}  // namespace
}  // namespace kelmar
