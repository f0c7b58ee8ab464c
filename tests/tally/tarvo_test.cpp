// The Tarvo client: instance names, the choice among the switchers found, tally lines,
// and whole runs against simulated switchers announced through a scripted mDNS browser.
#include "scripted_mdns.hpp"
#include "switchers/tarvo_switcher.hpp"
#include "tally/tarvo.hpp"
#include "tally_fixture.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using test_support::ScriptedMdns;
using test_support::states;
constexpr auto P = TallyState::program;
constexpr auto V = TallyState::preview;
constexpr auto O = TallyState::off;

TEST(TarvoNames, InstanceNames)
{
    EXPECT_EQ(tarvo_instance_name("Studio A._tarvotally._tcp.local."), "Studio A");
    EXPECT_EQ(tarvo_instance_name("Studio A.._tarvotally._tcp.local."), "Studio A");
    EXPECT_EQ(tarvo_instance_name("_tarvotally._tcp.local."), "");
    EXPECT_EQ(tarvo_instance_name("Studio A._tarvotally._tcp.local"), "Studio A._tarvotally._tcp.local");
    EXPECT_EQ(tarvo_instance_name("Studio A._TARVOTALLY._tcp.local."), "Studio A._TARVOTALLY._tcp.local.");
}

TEST(TarvoNames, ChoosingASwitcher)
{
    const auto a = boost::asio::ip::make_address("10.0.0.1");
    const auto b = boost::asio::ip::make_address("10.0.0.2");
    TarvoMap map{{"Alpha", {true, {a}, 1}}, {"Beta", {true, {b}, 2}}, {"Aardvark", {}}};
    struct Case {
        std::optional<std::string> preferred;
        std::uint16_t port;
    };
    for (const auto& c : {Case{std::nullopt, 1}, Case{"Beta", 2}, Case{"beta", 1}, Case{"Aardvark", 1}})
        EXPECT_EQ(choose_tarvo_address(c.preferred, map)->second, c.port) << c.preferred.value_or("(none)");
    EXPECT_FALSE(choose_tarvo_address(std::nullopt, TarvoMap{{"Aardvark", {}}}));
    EXPECT_FALSE(choose_tarvo_address("Alpha", TarvoMap{}));
    // A resolved entry without addresses is chosen all the same.
    EXPECT_TRUE(choose_tarvo_address(std::nullopt, TarvoMap{{"Empty", {true, {}, 9}}}));
}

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
    EXPECT_EQ(tarvo_take_lines(pending, "a\r\n  \t\r\n\nb\r\r\nc"), (std::vector<std::string>{"a", "b\r"}));
    EXPECT_EQ(pending, "c");
    pending.clear();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tarvo_take_lines(pending, std::string(14000, 'x')).empty());
    EXPECT_TRUE(pending.empty());  // 70000 > 65536: emptied
    EXPECT_EQ(tarvo_take_lines(pending, "y\n"), (std::vector<std::string>{"y"}));
}

const std::string kLine = R"({"program":["Cam 1"],"preview":["Cam 2"],"inputs":["Cam 1","Cam 2","Cam 3"]})";

// The hub starts the Tarvo client with a scripted browser; the client's tasks keep the
// script alive as long as they run.
class TarvoClient : public test_support::TallyClientTest {
protected:
    TarvoClient() : TarvoClient(std::make_shared<ScriptedMdns>()) {}
    explicit TarvoClient(std::shared_ptr<ScriptedMdns> script)
        : TallyClientTest([script](TallyClientStart s) {
              std::optional<std::string> preferred;
              if (!s.host.empty()) preferred = s.host;
              MdnsBrowse browse = [script, b = script->browse()](const std::string& type, MdnsCallbacks c) {
                  return b(type, std::move(c));
              };
              return tarvo_tally_client(preferred, s.hub, s.generation, std::move(browse));
          }),
          mdns(*script)
    {
    }
    void start(std::string preferred = "") { apply(TallyKind::tarvo, std::move(preferred), 0); }
    bool wait_names(const std::vector<std::string>& want)
    {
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
    EXPECT_EQ(tally_snapshot(*hub).status, "Looking for Tarvo\u2026");  // found, not resolved yet
    mdns.resolved(ScriptedMdns::full("Studio A"), {"127.0.71.40"}, sw.port());
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}})));
    EXPECT_EQ(log.client_statuses(),
              (std::vector<std::string>{"Looking for Tarvo\u2026", "Tarvo found \u2014 connecting\u2026", "Tarvo connected"}));

    // Two messages in one write, then half a message, invalid and over-long input.
    const auto from = log.size();
    sw.send_raw(R"({"program":["A"],"preview":[],"inputs":[]})" "\n" R"({"program":["B"],"preview":[],"inputs":[]})" "\n" R"({"program":["C"],)");
    ASSERT_TRUE(wait_states(states({{"B", P}}), from));
    EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) { return s.states == states({{"A", P}}); }, from));
    sw.send_raw(R"("preview":[],"inputs":[]})" "\r\n" "garbage\n" "  \n");
    ASSERT_TRUE(wait_states(states({{"C", P}})));
    // Read apart from what follows, so that the pending bytes are emptied in between.
    sw.send_raw(std::string(70000, 'z'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sw.set_tally(R"({"program":["D"],"preview":[],"inputs":[]})");
    ASSERT_TRUE(wait_states(states({{"D", P}})));
    EXPECT_EQ(sw.record().bytes_received, 0u);  // the client sends nothing
    EXPECT_EQ(tally_snapshot(*hub).status, "Tarvo connected");
}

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
    mdns.removed(ScriptedMdns::full("Gone"));
    mdns.resolved(ScriptedMdns::full("Here"), {"127.0.71.44"}, sw.port());
    ASSERT_TRUE(log.wait_status("Tarvo connected"));
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}})));

    // The switcher closes: the tally goes empty at once, the status stays, and a new
    // connection follows.
    const auto from = log.size();
    sw.close_clients();
    ASSERT_TRUE(wait_states({}, from));
    EXPECT_EQ(tally_snapshot(*hub).status, "Tarvo connected");
    ASSERT_TRUE(sw.wait_until([](const sim::TarvoSwitcherRecord& r) { return r.connections == 2; }));
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", V}, {"Cam 3", O}}), from));
}

TEST_F(TarvoClient, DiscoveryFailuresRestartTheBrowser)
{
    mdns.fail_next("Daemon not running");
    start();
    ASSERT_TRUE(log.wait_status("Tarvo discovery: Daemon not running"));
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026"));
    EXPECT_EQ(mdns.browsers(), 2);

    mdns.found(ScriptedMdns::full("Studio A"));
    ASSERT_TRUE(wait_names({"Studio A"}));
    const auto from = log.size();
    mdns.stop();
    ASSERT_TRUE(log.wait_status("Tarvo discovery: stopped (receiving on a closed channel)", from));
    ASSERT_TRUE(log.wait_status("Looking for Tarvo\u2026", from));
    EXPECT_EQ(tally_snapshot(*hub).discovered_tarvo, std::vector<std::string>{"Studio A"});  // kept
}

}  // namespace
}  // namespace kelmar
