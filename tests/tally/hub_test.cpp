// The tally hub: when it restarts its client, what it tells, what it drops, and how a
// camera's key finds its tally.
#include "tally_fixture.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using test_support::SnapshotLog;
using test_support::states;
constexpr auto P = TallyState::program;
constexpr auto V = TallyState::preview;
constexpr auto O = TallyState::off;

class Hub : public ::testing::Test {
protected:
    // The clients started, as they were started; each ends at once.
    std::vector<TallyClientStart> starts() const
    {
        std::lock_guard lk(m);
        return started;
    }
    TallyClientStart last_start() const
    {
        auto s = starts();
        return s.empty() ? TallyClientStart{} : s.back();
    }

    mutable std::mutex m;
    std::vector<TallyClientStart> started;
    SnapshotLog log;
    // After what the client tasks touch, so that it ends (joining its threads) first.
    Runtime rt{2, 1};
    std::shared_ptr<TallyHub> hub = TallyHub::create(
        rt.executor(), [this](TallySnapshot s) { log.add(std::move(s)); },
        [this](TallyClientStart s) -> Async<void> {
            std::lock_guard lk(m);
            started.push_back(s);
            co_return;
        });

    // Waits until the client started by the last restart has run.
    void settle(std::size_t count)
    {
        for (int i = 0; i < 1000 && starts().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(starts().size(), count);
    }
};

TEST_F(Hub, RestartsOnlyWhenTheSettingsChange)
{
    // The first apply restarts whatever the settings.
    apply_tally_config(*hub, TallyConfig{});
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(log.all().back().status, "Off");

    apply_tally_config(*hub, TallyConfig{TallyKind::atem, " 10.0.0.9 ", 9910, ""});
    settle(1);
    EXPECT_EQ(last_start().host, "10.0.0.9");  // the client gets the trimmed host
    EXPECT_EQ(log.all().back().status, "Connecting\u2026");

    struct Case {
        TallyConfig config;
        bool restarts;
    };
    const Case cases[] = {
        {{TallyKind::atem, " 10.0.0.9 ", 9910, ""}, false},   // the same again
        {{TallyKind::atem, "10.0.0.9", 9910, ""}, true},      // the host is compared untrimmed
        {{TallyKind::atem, "10.0.0.9", 9910, "pw"}, true},    // a password unused by the kind
        {{TallyKind::atem, "10.0.0.9", 9911, "pw"}, true},
        {{TallyKind::vMix, "10.0.0.9", 9911, "pw"}, true},
    };
    std::size_t expected_starts = 1;
    for (const auto& c : cases) {
        const auto before = log.size();
        apply_tally_config(*hub, c.config);
        EXPECT_EQ(log.size(), before + (c.restarts ? 1 : 0)) << c.config.host << c.config.port;
        if (c.restarts) settle(++expected_starts);
        EXPECT_EQ(tally_config_snapshot(*hub), c.config);
    }
    EXPECT_EQ(last_start().kind, TallyKind::vMix);
    EXPECT_EQ(last_start().password, "pw");
}

TEST_F(Hub, NoSourceOrNoAddressIsOffWithoutAClient)
{
    for (const auto& config : {TallyConfig{TallyKind::obs, "   ", 4455, "x"}, TallyConfig{TallyKind::none, "1.2.3.4", 1, ""}}) {
        apply_tally_config(*hub, config);
        ASSERT_FALSE(log.all().empty());
        EXPECT_EQ(log.all().back(), (TallySnapshot{"Off", {}, {}}));
    }
    // reconnect_tally with kind none: notifies "Off" again and starts nothing.
    const auto before = log.size();
    restart_tally_client(*hub);
    EXPECT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.all().back().status, "Off");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(starts().empty());
}

TEST_F(Hub, TarvoRestartsKeepTheNamesFoundOthersClearThem)
{
    apply_tally_config(*hub, TallyConfig{TallyKind::tarvo, "", 0, ""});
    settle(1);
    EXPECT_EQ(last_start().host, "");
    const auto gen = last_start().generation;
    set_discovered_tarvo(hub, gen, {"Studio A", "Studio B"});
    set_tally_states(hub, gen, states({{"Cam 1", P}}));

    restart_tally_client(*hub);
    EXPECT_EQ(log.all().back(), (TallySnapshot{"Connecting\u2026", {}, {"Studio A", "Studio B"}}));
    apply_tally_config(*hub, TallyConfig{TallyKind::vMix, "h", 8099, ""});
    EXPECT_TRUE(log.all().back().discovered_tarvo.empty());
}

TEST_F(Hub, UpdatesOfAReplacedClientOrAGoneHubAreDropped)
{
    apply_tally_config(*hub, TallyConfig{TallyKind::vMix, "h", 8099, ""});
    settle(1);
    const auto old_gen = last_start().generation;
    restart_tally_client(*hub);
    settle(2);
    const auto before = log.size();
    set_tally_status(hub, old_gen, "vMix connected");
    set_tally_states(hub, old_gen, states({{"1", P}}));
    EXPECT_EQ(log.size(), before);
    EXPECT_EQ(tally_snapshot(*hub).status, "Connecting\u2026");

    TallyHubRef gone;
    {
        auto other = TallyHub::create(rt.executor(), [](TallySnapshot) { FAIL() << "a gone hub notified"; });
        gone = other;
    }
    set_tally_status(gone, 1, "ATEM connected");
}

TEST_F(Hub, AnUnchangedValueTellsNobody)
{
    apply_tally_config(*hub, TallyConfig{TallyKind::vMix, "h", 8099, ""});
    settle(1);
    const auto gen = last_start().generation;
    set_tally_states(hub, gen, states({{"2", V}, {"1", P}}));
    set_tally_status(hub, gen, "vMix connected");
    const auto before = log.size();
    set_tally_states(hub, gen, states({{"1", P}, {"2", V}}));
    set_tally_status(hub, gen, "vMix connected");
    set_tally_error_status(hub, gen, "vMix connected");
    EXPECT_EQ(log.size(), before);
    // One more off entry is a change.
    set_tally_states(hub, gen, states({{"1", P}, {"2", V}, {"3", O}}));
    EXPECT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.all().back().states.size(), 3u);
}

TEST_F(Hub, AChannelsKeyFindsItsTally)
{
    EXPECT_EQ(channel_tally(*hub, "Cam 1"), std::nullopt);  // kind none
    apply_tally_config(*hub, TallyConfig{TallyKind::obs, "h", 4455, ""});
    settle(1);
    set_tally_states(hub, last_start().generation, states({{"Cam 1", P}, {"Cam 2", V}}));
    struct Case {
        std::optional<std::string> key;
        std::optional<TallyState> tally;
    };
    const Case cases[] = {
        {"Cam 1", P},  {"  Cam 2 \t", V}, {"cam 1", O}, {"Cam 9", O},
        {"   ", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_tally(*hub, c.key), c.tally) << c.key.value_or("(none)");
}

TEST(TallySnapshotJson, KeysInOrderWithStateNames)
{
    TallySnapshot s{"ATEM connected", {{"1", P}, {"2", V}, {"3", O}}, {"A"}};
    EXPECT_EQ(tally_snapshot_to_json(s),
              R"({"status":"ATEM connected","states":{"1":"program","2":"preview","3":"off"},"discoveredTarvo":["A"]})");
}

// A port of 0 ends the client of every kind that takes one at once, with the kind's own
// status: the client task ends by itself, before any connection and without a retry.
TEST(TallyClients, APortOfZeroEndsTheClient)
{
    struct Case {
        TallyKind kind;
        const char* status;
    };
    const Case cases[] = {
        {TallyKind::vMix, "Bad port"},
        {TallyKind::atem, "Bad ATEM port"},
        {TallyKind::obs, "Bad OBS address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Runtime rt{1, 1};
        SnapshotLog log;
        auto hub = TallyHub::create(rt.executor(), [&](TallySnapshot s) { log.add(std::move(s)); });
        // A fresh hub is at generation 0: the client's updates count.
        TallyClientStart start{c.kind, "127.0.0.1", 0, "", hub, 0};
        EXPECT_TRUE(block_on(rt.executor(), with_timeout(default_tally_client(std::move(start)), std::chrono::seconds(10))))
            << "the client ends by itself";
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log.all()[0].status, c.status);
    }
}

}  // namespace
}  // namespace kelmar
