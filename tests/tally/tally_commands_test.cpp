// The tally commands through the router: what the page loads at start, applying a source
// (desk, desk.json, hub, events) and reconnecting.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

// Notes, at every "tally" event, whether desk changes were held off at that moment.
class TallyWatchingApp : public FakeAppHandle {
public:
    void emit_event(std::string_view name, std::string payload_json) override
    {
        if (auto* desk = watched.load(); desk && name == "tally") {
            std::lock_guard lk(m);
            desk_changes_held.push_back(desk->change_lock().is_locked());
        }
        FakeAppHandle::emit_event(name, std::move(payload_json));
    }
    std::vector<bool> held() const
    {
        std::lock_guard lk(m);
        return desk_changes_held;
    }
    std::atomic<DeskStore*> watched{nullptr};

private:
    mutable std::mutex m;
    std::vector<bool> desk_changes_held;
};

class TallyCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
        // Start-up has applied the desk's source.
        ASSERT_EQ(app.events.named("tally").size(), 1u);
        app.events.clear();
        state->desk_changes->try_take();
    }
    void TearDown() override
    {
        if (state->desk_path) std::filesystem::remove(*state->desk_path);
    }

    nlohmann::json get_tally() { return nlohmann::json::parse(call_command(app, "get_tally").text); }
    std::string desk_file()
    {
        std::ifstream in(*state->desk_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    TallyWatchingApp app;
    std::shared_ptr<AppState> state;
};

// The kinds' facts are those the page's tests hold (frontend/test/tally-kinds.json).
TEST_F(TallyCommands, GetTallyAnswersTheSourceInForceAndWhatItReports)
{
    std::ifstream fixture(KELMAR_PAGE_TALLY_KINDS_FIXTURE, std::ios::binary);
    ASSERT_TRUE(fixture) << KELMAR_PAGE_TALLY_KINDS_FIXTURE;
    auto expected = nlohmann::json::parse(R"({"config":{"kind":"none","host":"","port":8099,"password":""},
        "snapshot":{"status":"Off","states":{},"discoveredTarvo":[]}})");
    expected["kinds"] = nlohmann::json::parse(fixture);
    EXPECT_EQ(get_tally(), expected);
    EXPECT_EQ(expected["kinds"]["obs"], nlohmann::json::parse(R"({"port":4455,"address":true,"password":true,"discovery":false})"));
}

TEST_F(TallyCommands, ApplyStoresTheSourceRestartsAndKeepsThePasswordToThePage)
{
    // A blank host: nothing runs, so no switcher is needed here.
    auto a = call_command(app, "apply_tally", R"({"config":{"kind":"obs","host":"  ","port":4455,"password":"s3cret"}})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");

    auto t = get_tally();
    EXPECT_EQ(t["config"], nlohmann::json::parse(R"({"kind":"obs","host":"  ","port":4455,"password":"s3cret"})"));
    EXPECT_EQ(t["snapshot"]["status"], "Off");
    auto desk = state->desk().try_lock();
    ASSERT_TRUE(desk);
    EXPECT_EQ((*desk)->tally, (TallyConfig{TallyKind::obs, "  ", 4455, "s3cret"}));
    desk->unlock();

    // The file has the source without the password; the event never carries it.
    const auto file = desk_file();
    EXPECT_NE(file.find("\"obs\""), std::string::npos);
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    auto events = app.events.named("tally");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload),
              nlohmann::json::parse(R"({"status":"Off","states":{},"discoveredTarvo":[]})"));
    auto marks = state->desk_changes->try_take();
    ASSERT_TRUE(marks);
    EXPECT_TRUE(marks->channels.all());
    // No show change and no desk reload for a tally source.
    EXPECT_TRUE(app.events.named("desk-reloaded").empty());
    EXPECT_TRUE(app.events.named("show-state").empty());

    // The same source again restarts nothing and tells nobody.
    app.events.clear();
    ASSERT_TRUE(call_command(app, "apply_tally", R"({"config":{"kind":"obs","host":"  ","port":4455,"password":"s3cret"}})").ok);
    EXPECT_TRUE(app.events.named("tally").empty());
}

TEST_F(TallyCommands, AMalformedSourceChangesNothing)
{
    struct Case {
        const char* config;
        const char* says;
    };
    const Case cases[] = {
        {R"({"kind":"Atem"})", "Atem"},
        {R"({"kind":"vMix","port":70000})", "70000"},
        {R"({"kind":"vMix","host":"a","host":"b"})", "host"},
        {R"("vMix")", "TallyConfig"},
    };
    for (const auto& c : cases) {
        auto a = call_command(app, "apply_tally", std::string(R"({"config":)") + c.config + "}");
        ASSERT_FALSE(a.ok) << c.config;
        EXPECT_NE(error_text(a).find("invalid args `config` for command `apply_tally`"), std::string::npos) << a.text;
        EXPECT_NE(error_text(a).find(c.says), std::string::npos) << a.text;
    }
    EXPECT_EQ(get_tally()["config"]["kind"], "none");
    EXPECT_TRUE(app.events.named("tally").empty());
}

TEST_F(TallyCommands, ReconnectRestartsWithTheSourceInForce)
{
    ASSERT_TRUE(call_command(app, "reconnect_tally").ok);
    auto events = app.events.named("tally");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload)["status"], "Off");
    EXPECT_EQ(get_tally()["config"]["kind"], "none");
}

TEST_F(TallyCommands, AnOpenedShowsSourceIsHandedOverBeforeAnyOtherDeskChange)
{
    // Were the hub given the show's source after desk changes are let go, a source applied
    // in between would be in the desk while the hub ran the show's.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kelmar-tally-show-" + std::to_string(::getpid()) + ".kshw");
    std::ofstream(path) << R"({"version": 1, "savedAt": "2026-01-01T00:00:00Z", "appVersion": "0.8.4",
        "viewMode": "four", "tally": {"kind": "obs", "host": "  ", "port": 4455}, "channels": []})";
    app.watched = state->desk_store.get();
    auto opened = call_command(app, "open_show", nlohmann::json{{"path", path.string()}}.dump());
    std::filesystem::remove(path);
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(app.held(), std::vector<bool>{true});
    EXPECT_EQ(get_tally()["config"], nlohmann::json::parse(R"({"kind":"obs","host":"  ","port":4455,"password":""})"));
}

}  // namespace
}  // namespace kelmar
