// The Tarvo client: instance names, the choice among the switchers found, tally lines,
// and whole runs against simulated switchers announced through a scripted mDNS browser.
#include "scripted_mdns.hpp"
#include "switchers/tarvo_switcher.hpp"
#include "tally/tarvo.hpp"
#include "tally_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace kelmar {
namespace {

using test_support::ScriptedMdns;
using test_support::states;
constexpr auto P = TallyState::program;
constexpr auto V = TallyState::preview;
constexpr auto O = TallyState::off;

// The service suffix is cut off only when it matches exactly: with its closing dot and in lower
// case. Otherwise the whole name comes back unchanged. Dots left at the end of the instance name
// go too, and a bare suffix gives an empty name.
TEST(TarvoNames, InstanceNames)
{
    EXPECT_EQ(tarvo_instance_name("Studio A._tarvotally._tcp.local."), "Studio A");
    EXPECT_EQ(tarvo_instance_name("Studio A.._tarvotally._tcp.local."), "Studio A");
    EXPECT_EQ(tarvo_instance_name("_tarvotally._tcp.local."), "");
    EXPECT_EQ(tarvo_instance_name("Studio A._tarvotally._tcp.local"), "Studio A._tarvotally._tcp.local");
    EXPECT_EQ(tarvo_instance_name("Studio A._TARVOTALLY._tcp.local."), "Studio A._TARVOTALLY._tcp.local.");
}

// A preferred name wins if it matches to the letter and has resolved; otherwise the first resolved
// name in order is taken.
TEST(TarvoNames, ChoosingASwitcher)
{
    const auto a = boost::asio::ip::make_address("10.0.0.1");
    const auto b = boost::asio::ip::make_address("10.0.0.2");
    // The ports 1 and 2 serve as marks that tell which entry was chosen. Aardvark comes first by
    // name but is default-made, so not resolved, and has to be passed over.
    TarvoMap map{{"Alpha", {true, {a}, 1}}, {"Beta", {true, {b}, 2}}, {"Aardvark", {}}};
    struct Case {
        std::optional<std::string> preferred;
        std::uint16_t port;
    };
    // "beta" differs from "Beta" in case and "Aardvark" has not resolved, so both fall back to
    // Alpha, port 1, just as no preference does.
    for (const auto& c : {Case{std::nullopt, 1}, Case{"Beta", 2}, Case{"beta", 1}, Case{"Aardvark", 1}})
        EXPECT_EQ(choose_tarvo_address(c.preferred, map)->second, c.port) << c.preferred.value_or("(none)");
    EXPECT_FALSE(choose_tarvo_address(std::nullopt, TarvoMap{{"Aardvark", {}}}));
    EXPECT_FALSE(choose_tarvo_address("Alpha", TarvoMap{}));
    // A resolved entry without addresses is chosen all the same.
    EXPECT_TRUE(choose_tarvo_address(std::nullopt, TarvoMap{{"Empty", {true, {}, 9}}}));
}

// What the browser reports of announcements seen per interface and protocol.
TEST(MdnsAnnouncementsTest, OneInstanceOnSeveralNetworks)
{
    using K = MdnsEvent::Kind;
    using A = std::vector<boost::asio::ip::address>;
    auto ip = [](const char* a) { return boost::asio::ip::make_address(a); };
    struct Step {
        char what;  // a: announced, r: resolved, w: withdrawn
        int interface, protocol;
        // Null except in the r steps, the only ones whose address is turned into an IP address
        // below.
        const char* address;
        std::uint16_t port;
        std::vector<MdnsEvent> events;
    };
    const std::string n = "Studio._tarvotally._tcp.local.";
    auto found = MdnsEvent{K::found, n, {}, 0};
    auto resolved = [&](A addresses, std::uint16_t port) { return MdnsEvent{K::resolved, n, std::move(addresses), port}; };
    // The steps build on each other, so their order matters. Known addresses keep their place and
    // new ones follow, IPv4 before IPv6: in the step marked "moved", the address ending in 7 comes
    // after the one ending in 9. The port is that of the latest resolve for the whole instance,
    // which is why 4001 stays after the network that first gave 4000 is withdrawn.
    const Step steps[] = {
        {'a', 2, 0, nullptr, 0, {found}},
        {'a', 3, 0, nullptr, 0, {}},  // a second network: the same instance
        {'a', 3, 0, nullptr, 0, {}},  // told twice: still one announcement
        {'r', 2, 0, "10.0.0.9", 4000, {resolved({ip("10.0.0.9")}, 4000)}},
        {'r', 2, 0, "10.0.0.9", 4000, {}},  // nothing new
        {'r', 3, 0, "fe80::1", 4000, {resolved({ip("10.0.0.9"), ip("fe80::1")}, 4000)}},
        {'a', 3, 1, nullptr, 0, {}},
        {'r', 3, 1, "192.168.1.5", 4001, {resolved({ip("10.0.0.9"), ip("192.168.1.5"), ip("fe80::1")}, 4001)}},
        {'r', 3, 1, "10.0.0.9", 4001, {resolved({ip("10.0.0.9"), ip("fe80::1")}, 4001)}},  // the same address twice: once
        {'r', 2, 0, "10.0.0.7", 4001, {resolved({ip("10.0.0.9"), ip("10.0.0.7"), ip("fe80::1")}, 4001)}},  // moved
        {'w', 2, 0, nullptr, 0, {resolved({ip("10.0.0.9"), ip("fe80::1")}, 4001)}},  // one network goes
        {'w', 2, 0, nullptr, 0, {}},
        {'r', 2, 0, "10.0.0.1", 4000, {}},  // the resolver of an announcement that went
        {'w', 3, 0, nullptr, 0, {resolved({ip("10.0.0.9")}, 4001)}},
        {'w', 3, 1, nullptr, 0, {MdnsEvent{K::removed, n, {}, 0}}},  // the last one goes
        {'w', 3, 1, nullptr, 0, {}},
        {'a', 4, 0, nullptr, 0, {found}},  // back: found afresh
        {'a', 5, 0, nullptr, 0, {}},
        {'r', 5, 0, "10.0.0.3", 4000, {resolved({ip("10.0.0.3")}, 4000)}},
        {'w', 5, 0, nullptr, 0, {}},  // the only address goes, the rest has not resolved: kept
        {'r', 4, 0, "10.0.0.4", 4000, {resolved({ip("10.0.0.4")}, 4000)}},
    };
    // One object for the whole table: it has to remember which interface and protocol pairs are
    // announced and what each resolved to.
    MdnsAnnouncements seen;
    int i = 0;
    for (const auto& step : steps) {
        const MdnsAnnouncements::Where where{step.interface, step.protocol};
        std::vector<MdnsEvent> got;
        if (step.what == 'a') got = seen.announced(n, where);
        if (step.what == 'r') got = seen.resolved(n, where, ip(step.address), step.port);
        if (step.what == 'w') got = seen.withdrawn(n, where);
        // Stops the test on a wrong count, because the loop below uses the index into got for
        // step.events as well.
        ASSERT_EQ(got.size(), step.events.size()) << "step " << i;
        for (std::size_t e = 0; e < got.size(); ++e) {
            EXPECT_EQ(got[e].kind, step.events[e].kind) << "step " << i;
            EXPECT_EQ(got[e].full_name, n) << "step " << i;
            EXPECT_EQ(got[e].addresses, step.events[e].addresses) << "step " << i;
            EXPECT_EQ(got[e].port, step.events[e].port) << "step " << i;
        }
        ++i;
    }
    // Studio is still announced on interface 4 here, yet another name gets a found event of its
    // own.
    EXPECT_EQ(seen.announced("Other._tarvotally._tcp.local.", {2, 0}).size(), 1u) << "instances are apart";
}

// An update is an object, or an array with a number followed by the program, preview and inputs
// lists. An input in both program and preview counts as program, and one missing from inputs is
// still reported. Unknown keys are ignored, but a missing or repeated key, a "v" that is no whole
// number, a name that is no string, or text after the end rejects the whole line.
TEST(TarvoLines, Updates)
{
    struct Case {
        std::string line;
        std::optional<TallyStates> parsed;
    };
    const auto cams = states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}});
    const Case cases[] = {
        {R"({"program":["Cam 1"],"preview":["Cam 2"],"inputs":["Cam 1","Cam 2","Cam 3"]})", cams},
        {R"({"program":["Cam 1"],"preview":["Cam 2","Cam 1"],"inputs":["Cam 1","Cam 2","Cam 3"],"v":2,"x":{}})", cams},
        {R"([7,["Cam 1"],["Cam 2"],["Cam 1","Cam 2","Cam 3"]])", cams},
        {R"({"program":[],"preview":["Solo"],"inputs":[]})", states({{"Solo", V}})},
        {R"({"program":[],"preview":[],"inputs":[],"v":"2"})", std::nullopt},
        {R"({"program":[],"preview":[],"inputs":[],"v":1.5})", std::nullopt},
        {R"({"program":[],"preview":[]})", std::nullopt},
        {R"({"program":[1],"preview":[],"inputs":[]})", std::nullopt},
        {R"({"program":[],"program":[],"preview":[],"inputs":[]})", std::nullopt},
        {R"({"program":[],"preview":[],"inputs":[]} x)", std::nullopt},
        {R"([["Cam 1"],["Cam 2"],[]])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvo_parse_update(c.line), c.parsed) << c.line;
}

TEST(TarvoLines, FramingAndBounds)
{
    std::string pending;
    // "a\r\n" gives "a"; the two blank lines are dropped; "b\r\r\n" loses just one CR and gives
    // "b\r"; "c" has no line end yet and waits in pending.
    EXPECT_EQ(tarvo_take_lines(pending, "a\r\n  \t\r\n\nb\r\r\nc"), (std::vector<std::string>{"a", "b\r"}));
    EXPECT_EQ(pending, "c");
    pending.clear();
    // Four pieces make 56000 bytes, which are still held; the fifth goes over the limit. None has
    // a line end, so no call returns a line.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tarvo_take_lines(pending, std::string(14000, 'x')).empty());
    EXPECT_TRUE(pending.empty());  // 70000 > 65536: emptied
    EXPECT_EQ(tarvo_take_lines(pending, "y\n"), (std::vector<std::string>{"y"}));
}

// Parses to Cam 1 in program, Cam 2 in preview and Cam 3 off. It has no line end of its own; the
// flood test, which writes to the socket itself, adds one.
const std::string kLine = R"({"program":["Cam 1"],"preview":["Cam 2"],"inputs":["Cam 1","Cam 2","Cam 3"]})";

// The Tarvo client with a scripted browser; the client's tasks keep the script alive as
// long as they run.
TallyClientFactory scripted_tarvo(std::shared_ptr<ScriptedMdns> script)
{
    return [script](TallyClientStart s) {
        // For this client the configured host carries the preferred instance name, and an empty
        // one means no preference.
        std::optional<std::string> preferred;
        if (!s.host.empty()) preferred = s.host;
        // script->browse() runs once per client, while the function it returns is called for each
        // browser the client starts, including a restart after a failure.
        MdnsBrowse browse = [script, b = script->browse()](const std::string& type, MdnsCallbacks c) {
            return b(type, std::move(c));
        };
        return tarvo_tally_client(preferred, s.hub, s.generation, std::move(browse));
    };
}

class TarvoClient : public test_support::TallyClientTest {
protected:
    TarvoClient() : TarvoClient(std::make_shared<ScriptedMdns>()) {}
    // The script is made before the base class so that the client factory and mdns refer to the
    // same one. The reference stays valid because the factory kept in the base holds a share of
    // the script.
    explicit TarvoClient(std::shared_ptr<ScriptedMdns> script) : TallyClientTest(scripted_tarvo(script)), mdns(*script) {}
    void start(std::string preferred = "") { apply(TallyKind::tarvo, std::move(preferred), 0); }
    bool wait_names(const std::vector<std::string>& want)
    {
        // Searches from the first snapshot on, so it also passes for a list that has since been
        // replaced. The list has to match in full, order included.
        return log.wait_for([&](const TallySnapshot& s) { return s.discovered_tarvo == want; });
    }

    ScriptedMdns& mdns;
};

TEST_F(TarvoClient, FindsConnectsAndReadsTally)
{
    sim::TarvoSwitcher sw("127.0.71.40", kLine);
    start();
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
    EXPECT_EQ(mdns.types(), std::vector<std::string>{"_tarvotally._tcp"});
    mdns.found(ScriptedMdns::full("Studio A"));
    ASSERT_TRUE(wait_names({"Studio A"}));
    // Asks the hub for its present state, not the log: a name without an address gives the client
    // nothing to connect to.
    EXPECT_EQ(tally_snapshot(*hub).status, "Looking for Tarvo\u2026");  // found, not resolved yet
    mdns.resolved(ScriptedMdns::full("Studio A"), {"127.0.71.40"}, sw.port());
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}})));
    EXPECT_EQ(log.client_statuses(),
              (std::vector<std::string>{"Looking for Tarvo\u2026", "Tarvo found \u2014 connecting\u2026", "Tarvo connected"}));
    EXPECT_EQ(test_support::keepalive_connections_to("127.0.71.40", sw.port()), 1) << "keep-alive";

    // Two messages in one write, then half a message, invalid and over-long input.
    const auto from = log.size();
    // A and B are complete lines; the third line breaks off after its program list and has to wait
    // in the client's pending bytes.
    sw.send_raw(R"({"program":["A"],"preview":[],"inputs":[]})" "\n" R"({"program":["B"],"preview":[],"inputs":[]})" "\n" R"({"program":["C"],)");
    ASSERT_TRUE(wait_states(states({{"B", P}}), from));
    // Looked up after B has arrived, which works because the log keeps each snapshot: A must have
    // been told by itself, not skipped in favour of B.
    EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) { return s.states == states({{"A", P}}); }, from));
    // The first piece completes the line for C. The garbage and the blank line behind it must
    // neither change the tally nor end the connection.
    sw.send_raw(R"("preview":[],"inputs":[]})" "\r\n" "garbage\n" "  \n");
    ASSERT_TRUE(wait_states(states({{"C", P}})));
    // Read apart from what follows, so that the pending bytes are emptied in between.
    sw.send_raw(std::string(70000, 'z'));
    // If the D line came in the same read as the last z bytes, it would be joined to them and
    // lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sw.set_tally(R"({"program":["D"],"preview":[],"inputs":[]})");
    ASSERT_TRUE(wait_states(states({{"D", P}})));
    EXPECT_EQ(sw.record().bytes_received, 0u);  // the client sends nothing
    EXPECT_EQ(tally_snapshot(*hub).status, "Tarvo connected");
}

// Beta is preferred but not there at first, so Alpha is taken. A connection in use is not given
// up, either for the preferred switcher or because its own announcement goes.
TEST_F(TarvoClient, ChoosesByPreferenceElseByName)
{
    sim::TarvoSwitcher alpha("127.0.71.41", kLine);
    sim::TarvoSwitcher beta("127.0.71.42", kLine);
    start("Beta");
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
    mdns.found(ScriptedMdns::full("Alpha"));
    mdns.resolved(ScriptedMdns::full("Alpha"), {"127.0.71.41"}, alpha.port());
    ASSERT_TRUE(log.wait_status("Tarvo connected"));
    // Beta shows up later: the client stays with Alpha.
    mdns.resolved(ScriptedMdns::full("Beta"), {"127.0.71.42"}, beta.port());
    ASSERT_TRUE(wait_names({"Alpha", "Beta"}));
    EXPECT_TRUE(alpha.wait_until([](const sim::TarvoSwitcherRecord& r) { return r.connections == 1; }));
    // Checked once Beta's name has reached the hub, so by then the client has learned of Beta.
    EXPECT_EQ(beta.record().connections, 0u);

    mdns.removed(ScriptedMdns::full("Alpha"));
    ASSERT_TRUE(wait_names({"Beta"}));
    EXPECT_EQ(alpha.record().open_connections, 1u);  // a removed switcher's connection stays
}

TEST_F(TarvoClient, RefusalsClosesAndRetries)
{
    start();
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
    // Nothing listens there: refused, then a new attempt every 3 seconds.
    mdns.resolved(ScriptedMdns::full("Gone"), {"127.0.71.43"}, 4000);
    ASSERT_TRUE(log.wait_status("Tarvo: Connection refused"));

    sim::TarvoSwitcher sw("127.0.71.44", kLine);
    // Gone has to be removed first: it sorts before Here, so the next attempt would otherwise
    // choose it again.
    mdns.removed(ScriptedMdns::full("Gone"));
    mdns.resolved(ScriptedMdns::full("Here"), {"127.0.71.44"}, sw.port());
    // The client gets here after its pause between attempts, which takes 150 ms at the test's
    // clock speed.
    ASSERT_TRUE(log.wait_status("Tarvo connected"));
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}})));

    // The switcher closes: the tally goes empty at once, the status stays, and a new
    // connection follows.
    const auto from = log.size();
    sw.close_clients();
    // Starts at from because the snapshots from before the first connection have empty states too
    // and would pass at once.
    ASSERT_TRUE(wait_states({}, from));
    EXPECT_EQ(tally_snapshot(*hub).status, "Tarvo connected");
    // connections counts those made so far, not those open, so 2 means one reconnect.
    ASSERT_TRUE(sw.wait_until([](const sim::TarvoSwitcherRecord& r) { return r.connections == 2; }));
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}}), from));
}

TEST_F(TarvoClient, ASwitcherOnTwoNetworksStaysListedAndItsNewAddressIsUsed)
{
    // Two simulated switchers stand for one that moves. Their tallies differ, so the states show
    // which address the client reached.
    sim::TarvoSwitcher before("127.0.71.41", kLine);
    sim::TarvoSwitcher after("127.0.71.42", R"({"program":["Moved"],"preview":[],"inputs":[]})");
    const auto studio = ScriptedMdns::full("Studio");
    start();
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
    mdns.announce(studio, 2);
    mdns.announce(studio, 3);
    mdns.resolve_on(studio, 2, "127.0.71.41", before.port());
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}})));

    // One network goes; the switcher is still on the other, where it has a new address.
    mdns.withdraw(studio, 2);
    // The announcement on interface 3 is still there, so the instance never counts as removed. The
    // new address alone does not move the client; closing its open connection does.
    mdns.resolve_on(studio, 3, "127.0.71.42", after.port());
    before.close_clients();
    ASSERT_TRUE(wait_states(states({{"Moved", P}})));
    EXPECT_EQ(after.record().connections, 1u);
    // Lists from before the first announcement are empty and skipped. The check after the loop
    // makes sure that the list did not end up empty.
    for (const auto& s : log.all())
        if (!s.discovered_tarvo.empty()) EXPECT_EQ(s.discovered_tarvo, std::vector<std::string>{"Studio"});
    EXPECT_EQ(tally_snapshot(*hub).discovered_tarvo, std::vector<std::string>{"Studio"});
}

TEST_F(TarvoClient, DiscoveryFailuresRestartTheBrowser)
{
    mdns.fail_next("Daemon not running");
    start();
    ASSERT_TRUE(log.wait_status("Tarvo discovery: Daemon not running"));
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
    // One browser that failed and the one started in its place.
    EXPECT_EQ(mdns.browsers(), 2);

    mdns.found(ScriptedMdns::full("Studio A"));
    ASSERT_TRUE(wait_names({"Studio A"}));
    // Both the name and the "Looking for" text are in the log already, so the waits below must
    // start after them.
    const auto from = log.size();
    mdns.stop();
    ASSERT_TRUE(log.wait_status("Tarvo discovery: stopped (receiving on a closed channel)", from));
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026", from));
    EXPECT_EQ(tally_snapshot(*hub).discovered_tarvo, std::vector<std::string>{"Studio A"});  // kept
}

// The most a TCP connection on loopback can hold unread: the receiver's and the sender's
// largest buffers, with room to spare.
std::size_t socket_buffers_bound()
{
    // The kernel lists the smallest, the initial and the largest size in bytes; the last one
    // counts. A file that cannot be read gives 0.
    auto largest = [](const char* file) {
        std::ifstream in(file);
        std::size_t low = 0, initial = 0, high = 0;
        in >> low >> initial >> high;
        return high;
    };
    // With largest sizes of 6 MiB for receiving and 4 MiB for sending, this gives 6 + 2 * 4 + 1 =
    // 15 MiB.
    return largest("/proc/sys/net/ipv4/tcp_rmem") + 2 * largest("/proc/sys/net/ipv4/tcp_wmem") + (1u << 20);
}

// A switcher that floods the client while the client's task is busy (here: the hub's
// notify holds it). The client reads on only as fast as it handles what it read, so TCP
// holds the switcher back: what the switcher gets written stays within the socket buffers.
TEST(TarvoFlood, ASwitcherThatSendsFasterThanTheClientHandlesIsHeldBack)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.71.45", &at.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);

    const std::size_t bound = socket_buffers_bound();
    // Lies 32 MiB above the bound, so a client that reads on without handling goes clearly past
    // it, yet the flood still ends.
    const std::size_t cap = bound + (32u << 20);
    // flooded tells the test how much was written; go_on tells the switcher that it may send the
    // closing lines.
    std::promise<std::size_t> flooded;
    std::promise<void> go_on;
    // From here to the join, failures are checked with EXPECT: an early return would destroy a
    // thread that can still be joined, which ends the whole process.
    std::thread switcher([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        // Used both before and after the socket is made non-blocking. A full buffer is waited out
        // and the rest sent; any other error gives up quietly, and MSG_NOSIGNAL keeps a closed
        // peer from raising SIGPIPE.
        auto send_all = [fd](const std::string& bytes) {
            for (std::size_t done = 0; done < bytes.size();) {
                auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n > 0) done += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EAGAIN) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                } else return;
            }
        };
        // This first tally is what makes the hub's notify hold the client's task.
        send_all(kLine + "\n");
        // Floods until the client holds it back for good (no room for 300 ms) or the cap.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Without a line end the flood never forms a line, so it adds no snapshots.
        const std::string chunk(1 << 16, 'x');
        std::size_t written = 0;
        while (written < cap) {
            auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) break;
            pollfd p{fd, POLLOUT, 0};
            // 0 means that no room appeared in 300 ms. Any other result tries the send again,
            // which then shows whether there is room or an error.
            if (::poll(&p, 1, 300) == 0) break;
        }
        flooded.set_value(written);
        go_on.get_future().wait();
        // The leading line end closes whatever is left of the flood, so that the After update
        // stands on a line of its own.
        send_all("\n" R"({"program":["After"],"preview":[],"inputs":[]})" "\n");
        ::close(fd);
    });

    std::mutex m;
    std::condition_variable cv;
    bool busy = false, released = false;
    // The log, the mutex and the condition variable are declared outside the block below because
    // notify uses them until the run time has ended.
    test_support::SnapshotLog log;
    auto script = std::make_shared<ScriptedMdns>();
    {
        Runtime rt{2, 1};
        auto hub = TallyHub::create(
            rt.executor(),
            [&](TallySnapshot s) {
                // Read before the snapshot is moved into the log.
                const bool tally = !s.states.empty();
                log.add(std::move(s));
                std::unique_lock lk(m);
                if (!tally || released) return;
                busy = true;
                cv.notify_all();
                // Waiting gives up the mutex, so the test can take it to read busy and set
                // released.
                cv.wait(lk, [&] { return released; });
            },
            scripted_tarvo(script));
        apply_tally_config(*hub, TallyConfig{TallyKind::tarvo, "", 0, ""});
        EXPECT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
        // getsockname has filled in the port that the kernel chose, in network byte order.
        script->resolved(ScriptedMdns::full("Flood"), {"127.0.71.45"}, ntohs(at.sin_port));

        auto written = flooded.get_future();
        const bool ended = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        {
            std::lock_guard lk(m);
            EXPECT_TRUE(busy) << "the first tally keeps the client's task busy";
            // Set even when the flood did not end in time; otherwise notify would wait for good
            // and the run time could not stop.
            released = true;
        }
        cv.notify_all();
        EXPECT_TRUE(ended);
        // Read only if the value is there, since get() would block without it.
        if (ended) EXPECT_LT(written.get(), bound) << "the client read on without handling what it read";

        // Once free, the client catches up and reads what follows the flood.
        go_on.set_value();
        EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) { return s.states == states({{"After", P}}); }));
        apply_tally_config(*hub, TallyConfig{});
    }
    ::shutdown(listener, SHUT_RDWR);  // a switcher never connected to leaves its accept
    // The thread cannot hang here: go_on is set, and a failed accept leaves a descriptor on which
    // each send fails at once.
    switcher.join();
    ::close(listener);
}

}  // namespace
}  // namespace kelmar
