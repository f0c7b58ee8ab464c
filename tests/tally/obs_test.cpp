// The OBS client: the authentication, what each message asks for, and whole connections
// against the simulated OBS (scenes, groups, studio mode, authentication, closes, odd
// frames, a peer that never upgrades).
#include "switchers/obs_server.hpp"
#include "tally/obs.hpp"
#include "tally_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmar {
namespace {

using json = nlohmann::json;
using test_support::states;
constexpr auto P = TallyState::program;
constexpr auto V = TallyState::preview;

// The frames a step list sends, parsed.
std::vector<json> sent(const ObsActions& actions)
{
    std::vector<json> out;
    for (const auto& a : actions)
        if (a.kind == ObsAction::Kind::send) out.push_back(json::parse(a.text));
    return out;
}

std::string response(const std::string& type, const std::string& id, const json& data)
{
    return json{{"op", 7}, {"d", {{"requestType", type}, {"requestId", id}, {"responseData", data}}}}.dump();
}

TEST(ObsSession, Authentication)
{
    // The example of the published protocol.
    EXPECT_EQ(obs_authentication("supersecretpassword", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                                 "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsSession, HelloIdentifiesWithAuthenticationOnlyWhenAskedAndPossible)
{
    const std::string asks = R"({"op":0,"d":{"rpcVersion":1,"authentication":{"challenge":"c","salt":"s"}}})";
    ObsSession with;
    with.password = "pw";
    auto frames = sent(obs_handle_message(with, asks));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (json{{"op", 1}, {"d", {{"rpcVersion", 1}, {"eventSubscriptions", 1157}, {"authentication", obs_authentication("pw", "s", "c")}}}}));

    ObsSession not_asked;
    not_asked.password = "pw";
    frames = sent(obs_handle_message(not_asked, R"({"op":0,"d":{"authentication":{"challenge":7,"salt":"s"}}})"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0]["d"].contains("authentication"));

    ObsSession without;
    const auto steps = obs_handle_message(without, asks);
    EXPECT_EQ(steps, (ObsActions{{ObsAction::Kind::status, "OBS needs a password", {}}}));
    EXPECT_TRUE(without.needs_password);
}

TEST(ObsSession, ScenesGroupsAndStudioMode)
{
    ObsSession s;
    auto steps = obs_handle_message(s, R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].text, "OBS connected");
    auto frames = sent(steps);
    EXPECT_EQ(frames[0], (json{{"op", 6}, {"d", {{"requestType", "GetCurrentProgramScene"}, {"requestId", "kelmar-1"}}}}));
    EXPECT_EQ(frames[1]["d"]["requestId"], "kelmar-2");

    frames = sent(obs_handle_message(s, response("GetCurrentProgramScene", "kelmar-1", {{"sceneName", "Live"}})));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["d"]["requestData"], (json{{"sceneName", "Live"}}));
    const json items = json::array({
        {{"sourceName", "Cam 1"}, {"sceneItemEnabled", true}},
        {{"sourceName", "Cam 2"}},
        {{"sourceName", "Cam 3"}, {"sceneItemEnabled", "yes"}},
        {{"sourceName", "Hidden"}, {"sceneItemEnabled", false}},
        {{"sourceName", "Hidden group"}, {"sceneItemEnabled", false}, {"isGroup", true}},
        {{"sourceName", "Band"}, {"isGroup", true}},
        {{"sourceName", 5}},
        "junk",
    });
    steps = obs_handle_message(s, response("GetSceneItemList", "kelmar-3", {{"sceneItems", items}}));
    frames = sent(steps);
    ASSERT_EQ(frames.size(), 1u);  // the one enabled group is looked into
    EXPECT_EQ(frames[0]["d"]["requestType"], "GetGroupSceneItemList");
    EXPECT_EQ(steps.back().states, states({{"Cam 1", P}, {"Cam 2", P}, {"Cam 3", P}, {"Band", P}}));
    const std::string group_id = frames[0]["d"]["requestId"];
    steps = obs_handle_message(s, response("GetGroupSceneItemList", group_id,
                                           {{"sceneItems", json::array({{{"sourceName", "Drums"}}, {{"sourceName", "Bass"}}})}}));
    EXPECT_EQ(steps.back().states, states({{"Cam 1", P}, {"Cam 2", P}, {"Cam 3", P}, {"Band", P}, {"Drums", P}, {"Bass", P}}));
    // The same answer again has no pending request: skipped.
    EXPECT_TRUE(obs_handle_message(s, response("GetGroupSceneItemList", group_id, {{"sceneItems", json::array()}})).empty());

    // Studio mode: preview sources that are not on program.
    frames = sent(obs_handle_message(s, R"({"op":5,"d":{"eventType":"StudioModeStateChanged","eventData":{"studioModeEnabled":true}}})"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["d"]["requestType"], "GetCurrentPreviewScene");
    frames = sent(obs_handle_message(s, response("GetCurrentPreviewScene", frames[0]["d"]["requestId"], {{"currentPreviewSceneName", "Next"}})));
    steps = obs_handle_message(s, response("GetSceneItemList", frames[0]["d"]["requestId"],
                                           {{"sceneItems", json::array({{{"sourceName", "Cam 4"}}, {{"sourceName", "Cam 1"}}})}}));
    EXPECT_EQ(steps.back().states.at("Cam 4"), V);
    EXPECT_EQ(steps.back().states.at("Cam 1"), P);
    steps = obs_handle_message(s, R"({"op":5,"d":{"eventType":"StudioModeStateChanged","eventData":{"studioModeEnabled":false}}})");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].states.count("Cam 4"), 0u);
}

TEST(ObsSession, MalformedMessagesAskForNothing)
{
    for (const char* text : {"not json", "[1,2]", R"({"op":-1,"d":{}})", R"({"op":2.5})", R"({"op":"2"})", R"({"d":{}})",
                             R"({"op":7,"d":{"requestType":"GetSceneItemList","requestId":"kelmar-9"}})",
                             R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":3}}})",
                             R"({"op":9,"d":{}})"}) {
        ObsSession s;
        EXPECT_TRUE(obs_handle_message(s, text).empty()) << text;
    }
    // "d" that is not an object stands as an empty one.
    ObsSession s;
    EXPECT_EQ(sent(obs_handle_message(s, R"({"op":0,"d":"x"})")).size(), 1u);
}

// An event whose data nests `depth` arrays deep beside its scene name.
std::string nested_event(std::size_t depth)
{
    return R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"Live","x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
}

TEST(ObsSession, MessagesNestedBeyondReasonAreSkipped)
{
    ObsSession s;
    EXPECT_EQ(sent(obs_handle_message(s, nested_event(3))).size(), 1u);
    // A million levels (2 MB, under the message limit) would overflow the stack of the
    // thread that reads the message into a tree.
    EXPECT_TRUE(obs_handle_message(s, nested_event(1'000'000)).empty());
    EXPECT_TRUE(obs_handle_message(s, nested_event(200)).empty());
}

class ObsClient : public test_support::TallyClientTest {
protected:
    void start(std::optional<std::string> password = std::nullopt, std::string client_password = "")
    {
        obs = std::make_unique<sim::ObsServer>(sim::ObsServerOptions{.address = "127.0.71.30", .password = password});
        obs->set_scene("Scene", {{"Cam 1"}, {"Cam 2", false}, {"Band", true, true}});
        obs->set_scene("Band", {{"Drums"}});
        obs->set_scene("Other", {{"Cam 3"}});
        apply_tally_config(*hub, TallyConfig{TallyKind::obs, "127.0.71.30", obs->port(), std::move(client_password)});
    }
    std::unique_ptr<sim::ObsServer> obs;
};

TEST_F(ObsClient, FollowsScenesGroupsAndStudioMode)
{
    start();
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Band", P}, {"Drums", P}})));
    EXPECT_EQ(log.client_statuses(), (std::vector<std::string>{"OBS connecting\u2026", "OBS connected"}));
    EXPECT_EQ(obs->record().identify_auth, std::vector<std::string>{""});
    EXPECT_EQ(test_support::keepalive_connections_to("127.0.71.30", obs->port()), 1) << "keep-alive";

    obs->set_studio_mode(true);
    obs->set_preview("Other");
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Band", P}, {"Drums", P}, {"Cam 3", V}})));
    obs->set_item_enabled("Scene", "Cam 2", true);
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", P}, {"Band", P}, {"Drums", P}, {"Cam 3", V}})));
    obs->set_program("Other");
    ASSERT_TRUE(wait_states(states({{"Cam 3", P}})));
    obs->set_studio_mode(false);
    obs->set_program("Scene");
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Cam 2", P}, {"Band", P}, {"Drums", P}})));
}

TEST_F(ObsClient, AuthenticationRightWrongAndMissing)
{
    start("s3cret", "s3cret");
    ASSERT_TRUE(log.wait_status("OBS connected"));
    EXPECT_TRUE(obs->record().identify_errors.empty());
    obs.reset();

    std::size_t from = log.size();
    start("s3cret", "wrong");
    ASSERT_TRUE(log.wait_status("OBS: Authentication failed.", from));
    ASSERT_TRUE(log.wait_status("OBS reconnecting\u2026", from));
    obs.reset();

    from = log.size();
    start("s3cret", "");
    ASSERT_TRUE(log.wait_status("OBS needs a password", from));
    EXPECT_TRUE(obs->record().identify_auth.empty());  // no Identify at all
}

TEST_F(ObsClient, ClosesOddFramesAndReconnects)
{
    start();
    ASSERT_TRUE(wait_states(states({{"Cam 1", P}, {"Band", P}, {"Drums", P}})));
    obs->send_text("not json");
    obs->send_text("[]");
    obs->send_text(nested_event(1'000'000));
    obs->send_binary(R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"Other"}}})");
    ASSERT_TRUE(wait_states(states({{"Cam 3", P}})));

    const auto from = log.size();
    obs->close_clients("OBS is shutting down");
    ASSERT_TRUE(log.wait_status("OBS: OBS is shutting down", from));
    ASSERT_TRUE(log.wait_status("OBS reconnecting\u2026", from));
    EXPECT_EQ(tally_snapshot(*hub).states, states({{"Cam 3", P}}));  // kept meanwhile
    ASSERT_TRUE(log.wait_status("OBS connected", from));
    // A new attempt numbers its requests from 1 again.
    ASSERT_TRUE(obs->wait_until([](const sim::ObsServerRecord& r) { return r.request_ids.size() >= 4; }));
    EXPECT_EQ(obs->record().request_ids[0], "kelmar-1");
}

TEST_F(ObsClient, APeerThatNeverUpgradesTimesOut)
{
    sim::ObsServerOptions options;
    options.address = "127.0.71.31";
    options.upgrade = false;
    obs = std::make_unique<sim::ObsServer>(options);
    apply(TallyKind::obs, "127.0.71.31", obs->port());
    ASSERT_TRUE(log.wait_status("OBS: connection timed out"));
}

// A port of 0 is in the clients' table (hub_test.cpp).
TEST_F(ObsClient, BadAddressesEndTheClient)
{
    for (const char* host : {"10.0.0.1/obs", "obs host", "fe80::1", "a?b", "10.0.0.1:4455"}) {
        const auto from = log.size();
        apply(TallyKind::obs, host, 4455);
        EXPECT_TRUE(log.wait_status("Bad OBS address", from)) << host;
    }
}

}  // namespace
}  // namespace kelmar
