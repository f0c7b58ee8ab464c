// The router and the argument readers, called directly (no window).
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "desk/desk_json.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

// A table of probe commands, one per argument kind the real table uses.
CommandTable probe_table()
{
    CommandTable t;
    t.add_task("connect_channel", [](CommandContext c) -> Async<CommandAnswer> {
        auto index = c.args.index();
        if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
        co_return json_answer(index);
    });
    t.add_task("set_locked", [](CommandContext c) -> Async<CommandAnswer> {
        co_return json_answer(c.args.boolean("locked"));
    });
    t.add_task("save_show", [](CommandContext c) -> Async<CommandAnswer> {
        auto path = c.args.get_optional<std::string>("path");
        co_return json_answer(path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json());
    });
    t.add_task("set_speeds", [](CommandContext c) -> Async<CommandAnswer> {
        co_return json_answer(speeds_to_value(c.args.get<Speeds>("speeds")));
    });
    t.add_task("album_list", [](CommandContext c) -> Async<CommandAnswer> {
        auto index = c.args.index();
        auto offset = c.args.get<std::uint32_t>("offset");
        auto count = c.args.get<std::uint32_t>("count");
        co_return json_answer({index, offset, count});
    });
    t.add_task("fails", [](CommandContext) -> Async<CommandAnswer> { co_return make_error("The camera did not answer."); });
    t.add_inline("control_status", [](CommandContext) -> CommandAnswer { return std::string(R"({"listening":false})"); });
    return t;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        table = probe_table();
    }
    FakeAppHandle app;
    CommandTable table;
};

TEST_F(RouterTest, NamesMatchExactly)
{
    for (std::string name : {"ACT", "act ", "get_desk2", "Get_desk", "", "snapshot_all\n"}) {
        auto a = call_command(app, name);
        EXPECT_FALSE(a.handled) << name;
        EXPECT_EQ(error_text(a), "Command " + name + " not found");
    }
    EXPECT_TRUE(call_command(app, "get_desk").handled);
}

TEST_F(RouterTest, ArgumentErrorsAreWrappedWithKeyAndCommand)
{
    struct Case {
        const char* name;
        const char* payload;
        const char* error;
    };
    const Case cases[] = {
        {"connect_channel", "{}",
         "invalid args `index` for command `connect_channel`: command connect_channel missing required key index"},
        {"connect_channel", "[1]",
         "invalid args `index` for command `connect_channel`: command connect_channel missing required key index"},
        {"connect_channel", R"({"index":-1})",
         "invalid args `index` for command `connect_channel`: invalid value: integer `-1`, expected u64"},
        {"connect_channel", R"({"index":2.5})",
         "invalid args `index` for command `connect_channel`: invalid type: floating point `2.5`, expected u64"},
        {"connect_channel", R"({"index":null})",
         "invalid args `index` for command `connect_channel`: invalid type: null, expected u64"},
        {"set_locked", R"({"locked":1})",
         "invalid args `locked` for command `set_locked`: invalid type: integer `1`, expected a boolean"},
        {"save_show", R"({"path":5})",
         "invalid args `path` for command `save_show`: invalid type: integer `5`, expected a string"},
        {"album_list", R"({"index":0,"offset":4294967296,"count":1})",
         "invalid args `offset` for command `album_list`: invalid value: integer `4294967296`, expected u32"},
        // The first bad argument in reading order is the one reported.
        {"album_list", R"({"count":"x","offset":-1})",
         "invalid args `index` for command `album_list`: command album_list missing required key index"},
    };
    for (const auto& c : cases) {
        auto a = call_command(app, c.name, c.payload, &table);
        ASSERT_FALSE(a.ok) << c.name << " " << c.payload;
        EXPECT_EQ(error_text(a), c.error) << c.payload;
    }
}

// The scan's argument is read before the scan starts; these calls never reach the network.
TEST_F(RouterTest, DiscoverCamerasRefusesABadSkipList)
{
    struct Case {
        const char* payload;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "invalid args `skip` for command `discover_cameras`: command discover_cameras missing required key skip"},
        {R"({"skip":null})", "invalid args `skip` for command `discover_cameras`: invalid type: null, expected a sequence"},
        {R"({"skip":"10.0.0.1"})",
         "invalid args `skip` for command `discover_cameras`: invalid type: string \"10.0.0.1\", expected a sequence"},
        {R"({"skip":["10.0.0.1",5]})",
         "invalid args `skip` for command `discover_cameras`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto a = call_command(app, "discover_cameras", c.payload);
        ASSERT_TRUE(a.handled) << c.payload;
        ASSERT_FALSE(a.ok) << c.payload;
        EXPECT_EQ(error_text(a), c.error) << c.payload;
    }
}

TEST_F(RouterTest, BytesPayloadIsRefusedForTheFirstKey)
{
    auto a = call_command(app, "connect_channel", "", &table, true);
    EXPECT_EQ(error_text(a), "invalid args `index` for command `connect_channel`: command connect_channel expected a "
                             "value for key index but the IPC call used a bytes payload");
}

TEST_F(RouterTest, AcceptedArgumentsReachTheBody)
{
    EXPECT_EQ(call_command(app, "connect_channel", R"({"index":7,"extra":"ignored"})", &table).text, "7");
    EXPECT_EQ(error_text(call_command(app, "connect_channel", R"({"index":8})", &table)), "no channel 9");
    EXPECT_EQ(call_command(app, "set_locked", R"({"locked":true})", &table).text, "true");
    // A missing optional argument and null mean the same.
    EXPECT_EQ(call_command(app, "save_show", "{}", &table).text, "null");
    EXPECT_EQ(call_command(app, "save_show", R"({"path":null})", &table).text, "null");
    EXPECT_EQ(call_command(app, "save_show", R"({"path":"/a/b.kshw"})", &table).text, R"("/a/b.kshw")");
    // Record arguments follow their own reader.
    EXPECT_EQ(call_command(app, "set_speeds", R"({"speeds":{"zoom":3}})", &table).text,
              R"({"pan":12,"tilt":10,"zoom":3})");
    auto bad = call_command(app, "set_speeds", R"({"speeds":{"pan":1.5}})", &table);
    EXPECT_EQ(error_text(bad),
              "invalid args `speeds` for command `set_speeds`: invalid type: floating point `1.5`, expected i32");
}

TEST_F(RouterTest, BodyErrorsRejectWithTheirText)
{
    auto a = call_command(app, "fails", "{}", &table);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(error_text(a), "The camera did not answer.");
}

TEST_F(RouterTest, InlineRowsAnswerBeforeTheRouterReturns)
{
    bool answered = false;
    CommandCall call;
    call.name = "control_status";
    call.responder = CommandResponder([&](bool ok, std::string text) {
        answered = ok && text == R"({"listening":false})";
    });
    EXPECT_TRUE(route_command(table, app, call));
    EXPECT_TRUE(answered);
}

TEST_F(RouterTest, DeskAndChannelReadersAnswerTheWholeRecords)
{
    auto desk = nlohmann::json::parse(call_command(app, "get_desk").text);
    ASSERT_EQ(desk["channels"].size(), 8u);
    EXPECT_EQ(desk["channels"][0]["name"], "CAM 1");
    EXPECT_EQ(desk["viewMode"], "four");

    auto states = nlohmann::json::parse(call_command(app, "snapshot_all").text);
    ASSERT_EQ(states.size(), 8u);
    for (auto& s : states) EXPECT_EQ(s["status"], "offline");
}

}  // namespace
}  // namespace kelmar

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

class DeskCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(std::filesystem::path(std::getenv("XDG_DATA_HOME")));
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        state->desk_changes->try_take();  // start-up's own marks (the tally source's first notice)
    }
    bool dirty() { return nlohmann::json::parse(call_command(app, "show_state").text)["dirty"]; }
    nlohmann::json saved()
    {
        std::ifstream in(*state->desk_path);
        return nlohmann::json::parse(in);
    }
    FakeAppHandle app;
    std::shared_ptr<AppState> state;
};

TEST_F(DeskCommandTest, SpeedsAreLimitedStoredAndSaved)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pan":0,"tilt":99,"zoom":8})", R"({"pan":1,"tilt":23,"zoom":7})"},
        {R"({"pan":-5})", R"({"pan":1,"tilt":10,"zoom":4})"},
        {R"({"zoom":3})", R"({"pan":12,"tilt":10,"zoom":3})"},
        {R"([])", R"({"pan":12,"tilt":10,"zoom":4})"},
        {R"([3,4])", R"({"pan":3,"tilt":4,"zoom":4})"},
    };
    for (auto [in, out] : cases) {
        auto a = call_command(app, "set_speeds", std::string(R"({"speeds":)") + in + "}");
        ASSERT_TRUE(a.ok) << in << " " << a.text;
        EXPECT_EQ(a.text, out) << in;
        EXPECT_EQ(saved()["speeds"], nlohmann::json::parse(out)) << in;
    }
    EXPECT_TRUE(dirty());
    EXPECT_EQ(error_text(call_command(app, "set_speeds", R"({"speeds":[1,2,3,4]})")),
              "invalid args `speeds` for command `set_speeds`: invalid length 4, expected fewer elements in array");
    EXPECT_EQ(error_text(call_command(app, "set_speeds", R"({"speeds":"fast"})")),
              "invalid args `speeds` for command `set_speeds`: invalid type: string \"fast\", expected struct Speeds");
}

TEST_F(DeskCommandTest, PresetTrackingDelayIsLimitedToFiveSeconds)
{
    const std::pair<const char*, double> cases[] = {{"7.5", 5}, {"-1", 0}, {"2.25", 2.25}, {"3", 3}};
    for (auto [in, out] : cases) {
        auto a = call_command(app, "set_preset_tracking_delay", std::string(R"({"seconds":)") + in + "}");
        ASSERT_TRUE(a.ok) << in;
        EXPECT_EQ(nlohmann::json::parse(a.text).get<double>(), out) << in;
        EXPECT_EQ(saved()["presetTrackingDelay"].get<double>(), out);
    }
    EXPECT_TRUE(dirty());
}

TEST_F(DeskCommandTest, ViewModeIsNormalisedAndLeavesTheShowUnchanged)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ndiGrid2", "ndiGrid2"}, {"Eight", "four"}, {"", "four"}, {"eight", "eight"}, {"four", "four"}};
    for (auto [in, out] : cases) {
        auto a = call_command(app, "set_view_mode", nlohmann::json{{"mode", in}}.dump());
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(saved()["viewMode"], out) << in;
        auto marks = state->desk_changes->try_take();
        ASSERT_TRUE(marks);
        EXPECT_TRUE(marks->desk);
        EXPECT_TRUE(marks->channels.none());
    }
    EXPECT_FALSE(dirty());
    EXPECT_TRUE(app.events.named("show-state").empty());
}

}  // namespace
}  // namespace kelmar

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;
using test_support::FakeAppHandle;

TEST(ChannelCommands, IndexIsCheckedAfterTheArgumentsAreRead)
{
    FakeAppHandle app;
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    for (const char* cmd : {"connect_channel", "disconnect_channel"}) {
        EXPECT_EQ(error_text(call_command(app, cmd, R"({"index":8})")), "no channel 9") << cmd;
        EXPECT_EQ(error_text(call_command(app, cmd, R"({"index":-1})")),
                  std::string("invalid args `index` for command `") + cmd +
                      "`: invalid value: integer `-1`, expected u64");
    }
    // A disabled channel is stopped and stays offline.
    app.events.clear();
    EXPECT_EQ(call_command(app, "connect_channel", R"({"index":2})").text, "null");
    auto states = app.events.named("channel-state");
    ASSERT_FALSE(states.empty());
    auto last = nlohmann::json::parse(states.back().payload);
    EXPECT_EQ(last["index"], 2);
    EXPECT_EQ(last["state"]["status"], "offline");
    EXPECT_EQ(call_command(app, "disconnect_channel", R"({"index":2})").text, "null");
}

}  // namespace
}  // namespace kelmar
