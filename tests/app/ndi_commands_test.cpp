// The NDI commands and NDI's part of the setup hook. The runtime is not installed on the
// machine: ndi_sources answers the loader's text (the stand-in runtime is exercised through
// the real program in tests/e2e and directly in tests/ndi).
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "fake_app.hpp"
#include "ndi/monitor.hpp"
#include "platform/page_channel.hpp"
#include "run_task.hpp"
#include "../ndi/standin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;

std::string ndi_log_text(const AppState& state)
{
    auto path = state.ndi->log->path();
    if (!path) return {};
    std::ifstream in(*path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct NdiApp : ::testing::Test {
    test_support::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
    }
    // The setup routed the "ndi" area to this state's file.
    void TearDown() override { route_log_area(std::string(kNdiLogArea), nullptr); }
};

TEST_F(NdiApp, SetupPutsNdiLogInTheLogFolderAndSendsCameraLinesThere)
{
    auto path = state->ndi->log->path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "com.orvaneworks.kelmar2/logs/ndi.log");
    state->readings.log("page: link: camera 1 test line");
    EXPECT_NE(ndi_log_text(*state).find("] page: link: camera 1 test line\n"), std::string::npos);
}

TEST_F(NdiApp, TheDeskChannelListFollowsTheDesk)
{
    {
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        (*desk)->channels[1].host = "10.0.0.2";
        (*desk)->channels[1].ndi_source = "CAM B";
        (*desk)->channels[1].is_enabled = true;
    }
    auto provider = state->ndi->channel_provider();
    ASSERT_TRUE(provider);
    auto list = test_support::run_task(app.runtime(), provider());
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[1], (DeskChannelEntry{"10.0.0.2", "CAM B", true}));
    EXPECT_FALSE(list[0].is_enabled);
}

TEST_F(NdiApp, NdiSourcesWithoutTheRuntimeAnswersWhy)
{
    auto a = call_command(app, "ndi_sources");
    ASSERT_FALSE(a.ok);
    const auto text = error_text(a);
    EXPECT_TRUE(text.starts_with("The NDI runtime was not found (not in any of the 9 places looked, including ")) << text;
    EXPECT_TRUE(text.ends_with("/../lib/libndi.so). Install NDI Tools from "
                               "https://ndi.video/for-developers/ndi-sdk/, then reopen the NDI layout."))
        << text;
    const auto log = ndi_log_text(*state);
    for (const char* place : {"/usr/local/lib/libndi.so\n", "/usr/local/lib/libndi.so.6\n", "no good at libndi.so.5\n"})
        EXPECT_NE(log.find(place), std::string::npos) << place << "\n" << log;
}

TEST_F(NdiApp, PageLinesAreOneLineEach)
{
    auto a = call_command(app, "ndi_log", R"({"line": "meters (camera:peak) none arriving\n[00001] finder: forged"})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    const auto log = ndi_log_text(*state);
    EXPECT_NE(log.find("] page: meters (camera:peak) none arriving\\n[00001] finder: forged\n"), std::string::npos) << log;
    EXPECT_FALSE(call_command(app, "ndi_log", R"({"line": 5})").ok);
}

// The application on the stand-in NDI runtime, with a page whose frame channel takes
// whatever is sent.
class NdiViewTurns : public ::testing::Test {
protected:
    class PageApp : public test_support::FakeAppHandle {
    public:
        std::shared_ptr<BinaryChannel> page_channel(std::string_view) override { return std::make_shared<Sink>(); }

    private:
        struct Sink : BinaryChannel {
            bool send(std::span<const std::uint8_t>) override { return true; }
        };
    };

    void SetUp() override
    {
        SetupOptions options{std::make_shared<MemoryCredentialStore>(), {}, false,
                             std::make_shared<test_support::ScriptedMidiBackend>(), false};
        options.ndi_runtime_candidates = {test_support::kStandinPath};
        ASSERT_TRUE(setup_application_with(app, std::move(options)).ok());
        state = app.try_state<AppState>();
    }
    void TearDown() override
    {
        ndi_stop(*state->ndi);
        route_log_area(std::string(kNdiLogArea), nullptr);
    }

    // A call's first step, as the router runs it when the call arrives; what it answers is
    // the body its task runs later.
    struct Arrived {
        std::unique_ptr<CommandArgs> args;
        TaskBody body;
    };
    Arrived arrive(const std::string& name, std::string payload = "{}")
    {
        const auto* row = command_table().find(name);
        EXPECT_TRUE(row && row->arriving) << name << " takes its turn as it arrives";
        if (!row || !row->arriving) return {};
        auto args = std::make_unique<CommandArgs>(name, payload, false);
        auto body = row->arriving(CommandContext{app, state, *args});
        return {std::move(args), std::move(body)};
    }
    void run(const Arrived& call)
    {
        ASSERT_TRUE(call.body);
        auto answer = test_support::run_task(app.runtime(), call.body(CommandContext{app, state, *call.args}));
        EXPECT_TRUE(answer) << answer.error();
    }
    bool view_runs()
    {
        return state->ndi->with_monitor_run([](MonitorRun& r) { return r.running; });
    }

    test_support::Standin standin;
    PageApp app;
    std::shared_ptr<AppState> state;
};

// The tasks of a start and a stop of the view may run in either order; the call that came
// last has its way whichever task runs last.
TEST_F(NdiViewTurns, TheCallThatArrivedLastHasItsWay)
{
    const std::string start_args = R"({"onFrame": "frames"})";
    {
        auto start = arrive("ndi_start", start_args);
        auto stop = arrive("ndi_stop");
        run(stop);
        run(start);
        EXPECT_FALSE(view_runs()) << "a start overtaken by a stop";
    }
    {
        auto stop = arrive("ndi_stop");
        auto start = arrive("ndi_start", start_args);
        run(start);
        ASSERT_TRUE(view_runs());
        run(stop);
        EXPECT_TRUE(view_runs()) << "a stop overtaken by a start";
    }
}

}  // namespace
}  // namespace kelmar
