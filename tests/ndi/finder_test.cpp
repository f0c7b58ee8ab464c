// The finder's list, its URL history and log lines, camera matching, and the finder
// thread against the stand-in runtime.
#include "eventually.hpp"
#include "ndi/finder.hpp"
#include "ndi/state.hpp"
#include "recording_event_sink.hpp"
#include "routed_log.hpp"
#include "run_task.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kelmar {
namespace {

using test_support::kStandinPath;
using test_support::Standin;
using test_support::TempDir;

struct Fixture {
    TempDir dir;
    RecordingEventSink events;
    std::shared_ptr<NdiState> state;
    explicit Fixture(std::vector<std::string> places = {kStandinPath})
        : state(std::make_shared<NdiState>(events, std::make_shared<NdiLog>([] { return std::int64_t{7}; }), std::move(places)))
    {
        state->log->set_path(dir / "ndi.log");
    }
    // Must stay below `state`, whose log its initializer reads. Members are destroyed in reverse
    // order, so the routing ends before the state and the directory go.
    test_support::RoutedLogArea routed{kNdiLogArea, state->log};
    // Reads the whole file afresh at each call. A file that cannot be opened gives empty text, so
    // callers can poll this before the first line is written.
    std::string log_text()
    {
        std::ifstream in(dir / "ndi.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (auto& s : state->finder_sources()) out.push_back(s.name);
        return out;
    }
};

// Feeds hand-written lists through the finder's own step without a thread. `last` is carried from
// run to run, so one Cycle must serve all runs of a test that compares a list with the one before.
struct Cycle {
    std::vector<std::string> last;
    void run(NdiState& state, std::vector<NDIlib_source_t> list)
    {
        take_finder_sources(state, list.data(), static_cast<std::uint32_t>(list.size()), last);
    }
};

TEST(NdiFinder, SortsByLowerCaseNameKeepingRuntimeOrderForEqualKeys)
{
    Fixture f;
    Cycle c;
    // "Cam A" and "cam a" share the key "cam a", so h:2 stays ahead of h:3. A null name becomes
    // empty text and sorts first, the invalid byte 0xFF becomes U+FFFD, and É sorts after the
    // ASCII names.
    c.run(*f.state, {{"cam b", "h:1"}, {"Cam A", "h:2"}, {"cam a", "h:3"}, {"ÉCLAIR", nullptr}, {nullptr, "h:4"},
                     {"bad \xff name", "h:5"}, {"cam", "h:6"}});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"", "bad \xEF\xBF\xBD name", "cam", "Cam A", "cam a", "cam b", "ÉCLAIR"}));
    auto list = f.state->finder_sources();
    EXPECT_EQ(list[6].url, "");  // a missing url is empty text
    // Lower-casing reaches beyond ASCII: É becomes é, while ß stays as it is.
    EXPECT_EQ(source_sort_key("ÉCLAIR Straße"), "éclair straße");
}

TEST(NdiFinder, KeepsTheLastFourUrlsPerName)
{
    Fixture f;
    Cycle c;
    // The lambda returns a copy, so looking up a missing name with [] cannot add it to the state's
    // history.
    auto history = [&] { return f.state->source_url_history(); };
    // One URL per cycle: the fifth pushes out the oldest, u1.
    for (const char* u : {"u1", "u2", "u3", "u4", "u5"}) c.run(*f.state, {{"CAM", u}});
    EXPECT_EQ(history()["CAM"], (std::vector<std::string>{"u2", "u3", "u4", "u5"}));
    // A URL already known moves to the newest place instead of being added twice, so nothing drops
    // out. A null URL leaves no history entry for its name.
    c.run(*f.state, {{"CAM", "u3"}, {"OTHER", nullptr}});
    EXPECT_EQ(history()["CAM"], (std::vector<std::string>{"u2", "u4", "u5", "u3"}));
    EXPECT_EQ(history().count("OTHER"), 0u);
}

TEST(NdiFinder, LogsOnlyChanges)
{
    Fixture f;
    Cycle c;
    c.run(*f.state, {});  // nothing found: nothing to say
    c.run(*f.state, {{"cam a", "h:1"}, {"CAM A", "h:2"}});
    c.run(*f.state, {{"cam a", "h:1"}, {"CAM A", "h:2"}});
    // Names equal but for case keep the runtime's order: a swap is a change.
    c.run(*f.state, {{"CAM A", "h:2"}, {"cam a", "h:1"}});
    // Same names in the same order: a new URL alone counts as a change.
    c.run(*f.state, {{"CAM A", "h:9"}, {"cam a", "h:1"}});
    // An empty list is logged here because the one before had sources, unlike the first run.
    c.run(*f.state, {});
    EXPECT_EQ(f.log_text(),
              "[00007] finder: 2 source(s): cam a @ h:1, CAM A @ h:2\n"
              "[00007] finder: 2 source(s): CAM A @ h:2, cam a @ h:1\n"
              "[00007] finder: 2 source(s): CAM A @ h:9, cam a @ h:1\n"
              "[00007] finder: 0 source(s): \n");
}

TEST(NdiMatching, CamerasFindTheirSources)
{
    // The order matters: "cam-3" stands before "CAM-3" to show that names match by exact case, and
    // A before B to show that the first source on a host wins.
    const std::vector<NdiSource> sources{{"cam-3", "10.0.0.9:5961"}, {"CAM-3", "10.0.0.7:5961"}, {"A", "10.0.0.5:5961"},
                                         {"B", "10.0.0.5:5962"},      {"C", "camera.local:5961"}, {"D", "[fe80::1]:5961"},
                                         {"E", ""}};
    // A name, once trimmed, takes precedence over the host. A host is compared without regard to
    // case against the URL's host part, so one written with a port or brackets matches nothing.
    // The empty host must not match E's empty URL, and a false flag rules out any match.
    const struct {
        DeskChannelEntry channel;
        std::optional<NdiSource> match;
    } cases[] = {
        {{"", "  CAM-3 \t", true}, NdiSource{"CAM-3", "10.0.0.7:5961"}},
        {{"10.0.0.5", "CAM-9", true}, NdiSource{"CAM-9", ""}},  // asked for by name before it is seen
        {{"10.0.0.5", "", true}, NdiSource{"A", "10.0.0.5:5961"}},
        {{" 10.0.0.5 ", "  ", true}, NdiSource{"A", "10.0.0.5:5961"}},
        {{"10.0.0.5:5961", "", true}, std::nullopt},
        {{"CAMERA.LOCAL", "", true}, NdiSource{"C", "camera.local:5961"}},
        {{"fe80::1", "", true}, NdiSource{"D", "[fe80::1]:5961"}},
        {{"[fe80::1]", "", true}, std::nullopt},
        {{"", "", true}, std::nullopt},
        {{"10.0.0.5", "CAM-3", false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel.host + "|" + c.channel.ndi_source);
        EXPECT_EQ(find_source_for_camera(c.channel, sources), c.match);
    }
}

TEST(NdiMatching, UrlHostPart)
{
    // The port and the brackets are cut off and blanks trimmed; a bracket that is never closed
    // still yields the rest.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.5:5961", "10.0.0.5"}, {"[fe80::1]:5961", "fe80::1"}, {" host ", "host"}, {"", ""}, {"[fe80::1", "fe80::1"},
    };
    for (auto [url, host] : cases) EXPECT_EQ(url_host_part(url), host) << url;
}

TEST(NdiMatching, ReceiverSourceGeneration)
{
    // The generation rises by one per real change: setting the same value again returns false and
    // leaves it alone, while a changed URL or clearing the source counts.
    ReceiverSource cell;
    EXPECT_FALSE(set_receiver_source(cell, std::nullopt));
    EXPECT_EQ(cell.generation(), 0u);
    EXPECT_TRUE(set_receiver_source(cell, NdiSource{"A", "u"}));
    EXPECT_FALSE(set_receiver_source(cell, NdiSource{"A", "u"}));
    EXPECT_EQ(cell.generation(), 1u);
    EXPECT_TRUE(set_receiver_source(cell, NdiSource{"A", ""}));
    EXPECT_TRUE(set_receiver_source(cell, std::nullopt));
    EXPECT_EQ(cell.generation(), 3u);
    EXPECT_EQ(cell.source(), std::nullopt);
}

TEST(NdiMatching, RefreshUsesTheInstalledChannelList)
{
    Runtime rt(1, 1);
    Fixture f;
    // With no channel provider installed, every entry comes back empty.
    auto none = test_support::run_task(rt, refresh_ndi_sources(*f.state));
    for (auto& s : none) EXPECT_FALSE(s);
    Cycle c;
    c.run(*f.state, {{"CAM 2", "10.0.0.2:5961"}});
    f.state->install_channel_provider([]() -> Async<std::vector<DeskChannelEntry>> {
        co_return std::vector<DeskChannelEntry>{{"10.0.0.1", "", true}, {"10.0.0.2", "", true}};
    });
    auto got = test_support::run_task(rt, refresh_ndi_sources(*f.state));
    EXPECT_FALSE(got[0]);
    EXPECT_EQ(got[1], (NdiSource{"CAM 2", "10.0.0.2:5961"}));
    for (std::size_t i = 2; i < 8; ++i) EXPECT_FALSE(got[i]);
}

using test_support::eventually;

TEST(NdiFinderThread, FollowsTheRuntimesListAndItsChanges)
{
    // Declared before the fixture, so it outlives the state that uses it.
    Standin standin;
    standin.configure(R"({"sources": [{"name": "cam b", "url": "127.0.0.1:1"}, {"name": "Cam A", "url": null}]})");
    Fixture f;
    auto first = ensure_ndi_finder(f.state);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(eventually([&] { return f.names() == std::vector<std::string>{"Cam A", "cam b"}; }));
    // A change reaches the list well before the finder's 2 s wait would end.
    const auto changed_at = std::chrono::steady_clock::now();
    standin.configure(R"({"sources": [{"name": "cam b", "url": "127.0.0.1:2"}]})");
    ASSERT_TRUE(eventually([&] {
        auto l = f.state->finder_sources();
        return l.size() == 1 && l[0].url == "127.0.0.1:2";
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - changed_at, std::chrono::milliseconds(1500));
    EXPECT_EQ(standin.counter("finders"), 1u);
    auto again = ensure_ndi_finder(f.state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(standin.counter("finders"), 1u);  // one finder per process
    EXPECT_NE(f.log_text().find("[00007] finder: running\n"), std::string::npos);
}

// A missing library is an error to the caller and leaves the finder unstarted. A runtime that
// loads but refuses a finder shows only in the log: the calls succeed, with an empty list.
TEST(NdiFinderThread, NoRuntimeOrNoFinder)
{
    Fixture missing({"/nonexistent/libndi.so"});
    auto r = ensure_ndi_finder(missing.state);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The NDI runtime was not found")) << r.error();
    EXPECT_FALSE(missing.state->finder_started());

    Standin standin;
    standin.configure(R"({"sources": [{"name": "A"}], "fail": {"findCreate": true}})");
    Fixture f;
    ASSERT_TRUE(ensure_ndi_finder(f.state));
    ASSERT_TRUE(eventually([&] { return f.log_text().find("finder: the NDI runtime would not start a finder") != std::string::npos; }));
    auto later = ensure_ndi_finder(f.state);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->empty());
}

TEST(NdiFinderThread, AFinderThatWouldNotStartStartsAtTheNextCall)
{
    Standin standin;
    standin.configure(R"({"sources": [{"name": "A", "url": "127.0.0.1:1"}]})");
    Fixture f;
    // Takes the place of the function that starts the thread and fails as a system short of
    // threads would. Its error text must reach the caller unchanged, and the failure must not mark
    // the finder as started.
    auto refused = [](std::string, std::function<void(std::stop_token)>) -> Result<WorkerThread> {
        return make_error("Resource temporarily unavailable");
    };
    auto first = ensure_ndi_finder(f.state, refused);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Resource temporarily unavailable");
    ASSERT_TRUE(ensure_ndi_finder(f.state));
    EXPECT_TRUE(eventually([&] { return f.names() == std::vector<std::string>{"A"}; }));
    EXPECT_EQ(standin.counter("finders"), 1u);
}

}  // namespace
}  // namespace kelmar
