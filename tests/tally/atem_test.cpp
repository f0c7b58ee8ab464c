// The ATEM client: its packets, how it reads a datagram, and whole sessions against the
// simulated switcher (handshake, tally on two M/Es, silence, malformed datagrams).
#include "switchers/atem_switcher.hpp"
#include "tally/atem.hpp"
#include "tally_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelmar {
namespace {

using sim::atem_command;
using sim::atem_packet;
using test_support::states;
constexpr auto P = TallyState::program;
constexpr auto V = TallyState::preview;
constexpr auto O = TallyState::off;

// Joins stretches of command bytes into one datagram body. The left side is taken by value, so a
// stretch such as prg can be used again afterwards.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a bus command for one M/E, with the source high byte first: 3010 is 0x0BC2 and goes out
// as 0x0B, 0xC2. The array type admits only names of four letters.
std::vector<std::uint8_t> bus(const char (&name)[5], std::uint8_t me, std::uint16_t source)
{
    return atem_command(name, {me, 0, static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source)});
}

// The state carries over from call to call, so the order of reads on one state matters.
AtemDatagramReading read(AtemSessionState& s, const std::vector<std::uint8_t>& d) { return atem_read_datagram(s, d); }

TEST(AtemPackets, HelloAckAndSessionIds)
{
    const auto hello = atem_hello_packet(0x1234);
    // The second byte, 0x14, is the packet's own length of 20, and the session id passed in lands
    // in bytes 2 and 3.
    EXPECT_EQ(std::vector<std::uint8_t>(hello.begin(), hello.end()),
              (std::vector<std::uint8_t>{0x10, 0x14, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

    std::vector<std::uint8_t> d(80, 0);
    d[0] = 0x88;
    d[2] = 0x80;
    d[3] = 0x01;
    d[10] = 0x00;
    d[11] = 0x05;
    // The acknowledgement repeats bytes 2 and 3 of the datagram and moves the packet id from bytes
    // 10 and 11 to 4 and 5. Its length is 12 however long the datagram was, here 80.
    const auto ack = atem_ack_packet(d);
    EXPECT_EQ(std::vector<std::uint8_t>(ack.begin(), ack.end()),
              (std::vector<std::uint8_t>{0x80, 0x0C, 0x80, 0x01, 0x00, 0x05, 0, 0, 0, 0, 0, 0}));

    std::set<std::uint16_t> ids;
    for (int i = 0; i < 200; ++i) {
        const auto id = atem_session_id();
        EXPECT_GE(id, 0x1000);
        EXPECT_LE(id, 0x7FFF);
        ids.insert(id);
    }
    // The range holds 28672 ids, so 200 uniform draws give less than one repeated pair on average.
    // The margin allows for chance repeats but still catches a constant or nearly constant id.
    EXPECT_GT(ids.size(), 190u);
}

TEST(AtemDatagram, HeadersAndLengths)
{
    AtemSessionState s;
    const auto prg = bus("PrgI", 0, 3);
    // Too short for a header: nothing at all.
    EXPECT_FALSE(read(s, std::vector<std::uint8_t>(11, 0x08)).ack);

    // A hello answer that carries commands: acknowledged, connected, commands unread.
    auto hello = read(s, atem_packet(0x10, 0x8001, 0, prg));
    // The body holds a valid program command, so the missing publish below shows that a hello
    // answer's commands are passed over, not that there were none.
    EXPECT_TRUE(hello.ack && hello.hello_answered);
    EXPECT_FALSE(hello.publish);

    // 12 to 19 usable bytes: acknowledged when asked, not read.
    auto short_one = read(s, atem_packet(0x08, 0x8001, 7, {1, 2, 3, 4, 5, 6}));
    // The 12-byte header and 6 bytes of body make 18, within that range.
    EXPECT_TRUE(short_one.ack);
    EXPECT_FALSE(short_one.publish);
    EXPECT_FALSE(read(s, atem_packet(0x00, 0x8001, 8, {})).ack);

    // A length field beyond what arrived: read as far as it goes.
    auto cut = read(s, atem_packet(0x00, 0x8001, 9, prg + std::vector<std::uint8_t>(76, 0), 1000));
    // The flag byte 0x00 asks for no acknowledgement, yet the commands are read: the two do not
    // depend on each other.
    EXPECT_FALSE(cut.ack);
    EXPECT_EQ(cut.publish, states({{"3", P}}));

    // A length field shorter than the commands: only what it covers.
    AtemSessionState t;
    // The length covers the header and the program command, so the preview of source 4 behind them
    // must not show up. The fresh state keeps the earlier datagrams out of the result.
    EXPECT_EQ(read(t, atem_packet(0x00, 1, 1, prg + bus("PrvI", 0, 4), 12 + prg.size())).publish, states({{"3", P}}));
}

TEST(AtemDatagram, CommandsAndTheirMaps)
{
    // Only what the final datagram publishes is compared with last; earlier ones count through the
    // session state they leave behind. nullopt means that nothing was published, which differs
    // from an empty set of states.
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> packets;  // command stretches, one datagram each
        std::optional<TallyStates> last;
    };
    // A count of 4, high byte first, then one byte per source from 1 up. The expected states read
    // 1 as program, 2 as preview, 3 as program, since that wins when both are set, and 0 as off.
    const std::vector<std::uint8_t> tlin4 = atem_command("TlIn", {0, 4, 0x01, 0x02, 0x03, 0x00});
    const Case cases[] = {
        {"index tally", {tlin4}, states({{"1", P}, {"2", V}, {"3", P}, {"4", O}})},
        {"program wins over preview", {bus("PrgI", 0, 3010) + bus("PrvI", 0, 2), bus("PrvI", 0, 3010)},
         states({{"3010", P}})},
        {"several M/Es", {bus("PrgI", 0, 1) + bus("PrgI", 1, 5) + bus("PrvI", 1, 2)}, states({{"1", P}, {"5", P}, {"2", V}})},
        {"a later source replaces the M/E's earlier one", {bus("PrgI", 0, 1), bus("PrgI", 0, 7)}, states({{"7", P}})},
        {"an index table rules the rest of the session", {tlin4, bus("PrgI", 0, 9)},
         states({{"1", P}, {"2", V}, {"3", P}, {"4", O}})},
        {"a table longer than its command is skipped, the rest read",
         {atem_command("TlIn", {0, 9, 1, 1}) + bus("PrgI", 0, 6)}, states({{"6", P}})},
        {"an empty table is skipped", {atem_command("TlIn", {0, 0, 1}) + bus("PrvI", 0, 6)}, states({{"6", V}})},
        {"a command of size 6 ends the walk", {bus("PrgI", 0, 4) + std::vector<std::uint8_t>{0, 6, 0, 0, 'P', 'r', 'g', 'I', 0, 0, 0, 9}},
         states({{"4", P}})},
        {"unknown and undersized commands are skipped",
         {atem_command("Time", {1, 2, 3, 4}) + atem_command("PrgI", {0, 0}) + bus("PrvI", 2, 8)}, states({{"8", V}})},
        {"nothing known: nothing published", {atem_command("Time", {1, 2, 3, 4})}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh session for each case; otherwise the index table of the first would rule the bus
        // commands of those after it.
        AtemSessionState s;
        std::optional<TallyStates> last;
        std::uint16_t id = 1;
        // Overwritten on each pass. For the buses 1 and then 7 on the same M/E, the first read
        // publishes 1 and the second only 7, which is what gets compared.
        for (const auto& commands : c.packets) last = read(s, atem_packet(0x08, 0x8001, id++, commands)).publish;
        EXPECT_EQ(last, c.last) << c.what;
    }
}

// Each test gets its own switcher on a loopback address, with the client under test driven through
// the base fixture. Options that must affect the first session are set before the client is
// started.
class AtemClient : public test_support::TallyClientTest {
protected:
    sim::AtemSwitcher sw{sim::AtemSwitcherOptions{.address = "127.0.71.10", .interval = std::chrono::milliseconds(50)}};

    void connect()
    {
        // The spaces around the address are deliberate input: the client has to connect in spite
        // of them.
        apply(TallyKind::atem, " 127.0.71.10 ", sw.port());
        ASSERT_TRUE(log.wait_status("ATEM connected"));
        // A hello answer publishes no states, so being connected is not enough; tests that go on
        // to compare states need the first ones to have arrived.
        ASSERT_TRUE(log.wait_for([](const TallySnapshot& s) { return !s.states.empty(); }));
    }
};

TEST_F(AtemClient, ConnectsAcknowledgesAndFollowsTheBuses)
{
    connect();
    EXPECT_EQ(log.client_statuses(), (std::vector<std::string>{"ATEM handshaking\u2026", "ATEM connected"}));
    EXPECT_EQ(tally_snapshot(*hub).states, states({{"1", P}, {"2", V}, {"3", P}, {"4", V}}));
    // Acknowledgements arrive on their own time. Waiting for three also makes the indexes 0 to 2
    // below valid.
    ASSERT_TRUE(sw.wait_until([](const sim::AtemSwitcherRecord& r) { return r.acked_packet_ids.size() >= 3; }));
    const auto rec = sw.record();
    EXPECT_EQ(rec.hellos, 1u);
    EXPECT_EQ(rec.other_datagrams, 0u);  // nothing but the hello and acknowledgements
    EXPECT_EQ(rec.acked_packet_ids[0], 0);  // the hello answer
    EXPECT_EQ(rec.acked_packet_ids[1], 1);
    EXPECT_EQ(rec.acked_packet_ids[2], 2);

    // M/Es count from 0, so this changes the second one; source 1 stays on program through the
    // first.
    sw.set_program(1, 4);  // 4 leaves preview for program, 3 goes off air
    EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) { return s.states == states({{"1", P}, {"2", V}, {"4", P}}); }));
}

TEST_F(AtemClient, ATableFromTheSwitcherTakesOver)
{
    // Set before connecting, so the first session already carries the table. Source 5 is on no
    // bus, so it can appear as off only through the table.
    sw.configure([](sim::AtemSwitcherOptions& o) { o.send_index_tally = true; o.index_sources = 5; });
    connect();
    EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) {
        return s.states == states({{"1", P}, {"2", V}, {"3", P}, {"4", V}, {"5", O}});
    }));
}

TEST_F(AtemClient, SilenceEndsTheSessionAndANewOneFollows)
{
    connect();
    const auto held = tally_snapshot(*hub).states;
    // Marks the end of the log before the silence, so that the waits below consider only statuses
    // that come after it.
    const auto from = log.size();
    sw.configure([](sim::AtemSwitcherOptions& o) { o.silent = true; });
    ASSERT_TRUE(log.wait_status("ATEM: no response", from));
    ASSERT_TRUE(log.wait_status("ATEM reconnecting\u2026", from));
    EXPECT_EQ(tally_snapshot(*hub).states, held);  // the last states stay meanwhile
    sw.configure([](sim::AtemSwitcherOptions& o) { o.silent = false; });
    // A new mark is needed because the log already holds "ATEM connected" from the first session,
    // which would satisfy the wait at once.
    const auto again = log.size();
    ASSERT_TRUE(log.wait_status("ATEM connected", again));
    const auto rec = sw.record();
    ASSERT_GE(rec.hello_session_ids.size(), 2u);
    EXPECT_NE(rec.hello_session_ids.front(), rec.hello_session_ids.back());  // a fresh session id
}

TEST_F(AtemClient, AnUnansweredHelloTimesOut)
{
    // Must come before apply, or the first hello could still be answered.
    sw.configure([](sim::AtemSwitcherOptions& o) { o.answer_hello = false; });
    apply(TallyKind::atem, "127.0.71.10", sw.port());
    ASSERT_TRUE(log.wait_status("ATEM: no response"));
    // The full list is compared to show that "ATEM connected" was never reported on the way.
    EXPECT_EQ(log.client_statuses(), (std::vector<std::string>{"ATEM handshaking\u2026", "ATEM: no response"}));
}

TEST_F(AtemClient, MalformedDatagramsAreSurvived)
{
    connect();
    // The search below starts here, so only acknowledgements received after the malformed
    // datagrams were sent can match.
    const auto before = sw.record().acked_packet_ids.size();
    sw.send_raw({0x08, 0x0C});                                                // shorter than a header
    sw.send_raw(atem_packet(0x08, 0x8001, 900, {0xFF, 0xFF, 0, 0, 'T', 'l', 'I', 'n'}));  // size beyond the packet
    // Announces 65535 sources but brings one byte for them. Were this table accepted, it would
    // rule the session and the bus change below would go unheeded. It asks for no acknowledgement,
    // so the wait looks for 900 instead.
    sw.send_raw(atem_packet(0x00, 0x8001, 901, atem_command("TlIn", {0xFF, 0xFF, 1}), 2047));
    sw.send_raw(std::vector<std::uint8_t>(3000, 0x0F));                     // longer than the receive buffer
    ASSERT_TRUE(sw.wait_until([&](const sim::AtemSwitcherRecord& r) {
        return std::find(r.acked_packet_ids.begin() + before, r.acked_packet_ids.end(), 900) != r.acked_packet_ids.end();
    }));
    // An ordinary change after the malformed datagrams shows that the client still reads what the
    // switcher sends.
    sw.set_preview(0, 6);
    // The count is checked first because at() throws for a source that is not there yet.
    EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) { return s.states.count("6") && s.states.at("6") == V; }));
    EXPECT_EQ(tally_snapshot(*hub).status, "ATEM connected");
}

// A port of 0 is in the clients' table (hub_test.cpp).
TEST_F(AtemClient, AHostWithoutIpv4)
{
    // An IPv6 literal has no IPv4 form to connect to. The second wait shows that the client goes
    // on to retry and does not give up.
    apply(TallyKind::atem, "::1", 9910);
    ASSERT_TRUE(log.wait_status("ATEM: no IPv4 address"));
    ASSERT_TRUE(log.wait_status("ATEM reconnecting\u2026"));
}

}  // namespace
}  // namespace kelmar
