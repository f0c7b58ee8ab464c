// The runtime loader's places and failures, and ndi.log's lines, against copies of the
// stand-in runtime in temporary folders.
#include "ndi/ndi_log.hpp"
#include "ndi/runtime.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kelmar {
namespace {

using test_support::kPartialStandinPath;
using test_support::kStandinPath;
using test_support::Standin;
using test_support::TempDir;

// A missing or unreadable file comes back as empty text, not as an error, so a log that was never
// written shows up as a failed comparison.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives a test its own folder, log and empty cache, so a runtime loaded through one Loader is not
// already cached in the next. The clock is fixed, which makes log lines comparable as whole text:
// 1700000042 is written as [00042].
struct Loader {
    TempDir dir;
    std::shared_ptr<NdiLog> log = std::make_shared<NdiLog>([] { return std::int64_t{1700000042}; });
    NdiRuntimeCache cache;
    Loader() { log->set_path(dir / "ndi.log"); }
    Result<NdiRuntimePtr> load(const std::vector<std::string>& places) { return load_ndi_runtime(cache, places, *log); }
    std::string log_text() { return read_file(dir / "ndi.log"); }
};

TEST(NdiLoader, DefaultPlacesStartBesideTheProgramAndTryTheVersionedNames)
{
    auto places = default_ndi_runtime_candidates();
    // Three places times three names. This must stop the test on failure, since the loop below
    // indexes up to places[8].
    ASSERT_EQ(places.size(), 9u);
    const std::string names[] = {"libndi.so", "libndi.so.6", "libndi.so.5"};
    for (int i = 0; i < 3; ++i) {
        // The order is by place first, then by name: places[1] is libndi.so.6 beside the program,
        // places[4] the same name in /usr/local/lib, places[7] the bare name.
        EXPECT_TRUE(places[i].ends_with("/../lib/" + names[i])) << places[i];
        EXPECT_EQ(places[3 + i], "/usr/local/lib/" + names[i]);
        EXPECT_EQ(places[6 + i], names[i]);
    }
}

TEST(NdiLoader, FailuresNameTheReason)
{
    Standin partial(kPartialStandinPath);
    Standin failing_init;  // the stand-in told to refuse to start
    struct Case {
        const char* what;
        // Both are functions of the Loader because the paths lie in its temporary folder, which
        // exists only once the loop has made that case's Loader.
        std::function<std::vector<std::string>(Loader&)> places;
        std::function<std::string(Loader&)> error;
    };
    const Case cases[] = {
        {"missing everywhere",
         [](Loader& l) { return std::vector<std::string>{l.dir / "a/libndi.so", l.dir / "b/libndi.so"}; },
         [](Loader& l) {
             return "The NDI runtime was not found (not in any of the 2 places looked, including " + (l.dir / "a/libndi.so") +
                    "). Install NDI Tools from https://ndi.video/for-developers/ndi-sdk/, then reopen the NDI layout.";
         }},
        {"a file that is no library, with a good one later that does not exist",
         [](Loader& l) {
             // The temporary stream closes at the end of this statement, so the text is on disk
             // before the load tries the file. A file that exists but will not load decides the
             // message, even though the later place is missing.
             std::ofstream(l.dir / "libndi.so") << "not a library";
             return std::vector<std::string>{l.dir / "libndi.so", l.dir / "later/libndi.so"};
         },
         [](Loader& l) { return "found but would not load — " + (l.dir / "libndi.so") + ": "; }},
        {"a call missing", [](Loader&) { return std::vector<std::string>{kPartialStandinPath}; },
         [](Loader&) { return std::string("the NDI runtime has no NDIlib_recv_free_audio_v3: "); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loader l;
        auto r = l.load(c.places(l));
        ASSERT_FALSE(r);
        // Only a part of the message is looked for, because two of the expected texts stop at a
        // colon, where the detail of the failure follows.
        EXPECT_NE(r.error().find(c.error(l)), std::string::npos) << r.error();
        // A failed load must leave the cache empty, or a later load could not try again.
        EXPECT_FALSE(l.cache.runtime());
    }

    failing_init.configure(R"({"fail": {"initialize": true}})");
    Loader l;
    auto r = l.load({kStandinPath});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "NDI cannot run on this computer (its CPU is not supported).");
    // One call shows that the library opened and the refusal came from its initialize, not from an
    // earlier step.
    EXPECT_EQ(failing_init.counter("initialize"), 1u);
}

TEST(NdiLoader, LogsEveryPlaceTriedWhenNoneLoads)
{
    Loader l;
    auto r = l.load({l.dir / "a/libndi.so", "libndi-not-here.so"});
    ASSERT_FALSE(r);
    // The places are logged in the order tried, then one summary line gives their number and names
    // just the first.
    EXPECT_EQ(l.log_text(), "[00042] NDI runtime: no good at " + (l.dir / "a/libndi.so") +
                                "\n[00042] NDI runtime: no good at libndi-not-here.so\n"
                                "[00042] NDI runtime not found: not in any of the 2 places looked, including " +
                                (l.dir / "a/libndi.so") + "\n");
}

TEST(NdiLoader, InstalledAfterAFailureLoadsWithoutARestart)
{
    Loader l;
    std::filesystem::create_directories(l.dir.path() / "lib");
    const std::string place = l.dir / "lib/libndi.so";
    // The folder exists but the file does not yet. This failure must not be remembered, as the
    // same place is loaded again below.
    ASSERT_FALSE(l.load({place}));
    std::filesystem::copy_file(kStandinPath, place);
    // Made with the copy's path, so the counts below are those of the copy.
    Standin installed(place);
    auto r = l.load({place});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(installed.counter("initialize"), 1u);
    EXPECT_NE(l.log_text().find("NDI runtime loaded from " + place), std::string::npos);
    // The table is kept: a later call neither opens nor starts the runtime again.
    auto again = l.load({"nowhere"});
    // Loading from "nowhere" could not succeed by itself, so success means the cache answered
    // before any place was tried.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), r->get());
    EXPECT_EQ(installed.counter("initialize"), 1u);
}

TEST(NdiLoader, TwoLoadsAtOnceLoadOnce)
{
    Standin standin;
    Loader l;
    // Both start as errors, so a thread that stored nothing fails the checks. Each thread writes
    // its own result, and they are read only after both joins.
    Result<NdiRuntimePtr> a = make_error(""), b = make_error("");
    std::thread t1([&] { a = l.load({kStandinPath}); });
    std::thread t2([&] { b = l.load({kStandinPath}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(standin.counter("initialize"), 1u);
}

TEST(NdiLoader, ConnectSendsNameAndUrlOrNothing)
{
    Standin standin;
    standin.configure(R"({"sources": [{"name": "CAM 1", "url": "10.0.0.5:5961"}]})");
    Loader l;
    auto rt = l.load({kStandinPath});
    ASSERT_TRUE(rt) << rt.error();
    NDIlib_recv_create_v3_t settings{{nullptr, nullptr}, NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_audio_only,
                                     false, "Kelmar meter 1"};
    auto* recv = (*rt)->recv_create_v3(&settings);
    ASSERT_NE(recv, nullptr);
    connect_ndi_receiver(**rt, recv, NdiSource{"CAM 1", ""});
    EXPECT_NE(standin.receivers().find(R"("source":"CAM 1")"), std::string::npos) << standin.receivers();
    // A name with a NUL inside cannot cross the C call: it goes as empty text.
    connect_ndi_receiver(**rt, recv, NdiSource{std::string("CAM\0 1", 6), ""});
    // The length 6 given above keeps C, A, M, NUL, space and 1. Without it the string would end at
    // "CAM" and the NUL would never reach the call.
    EXPECT_NE(standin.receivers().find(R"("source":"")"), std::string::npos) << standin.receivers();
    connect_ndi_receiver(**rt, recv, std::nullopt);
    // No source is reported as null, which is distinct from the empty name above.
    EXPECT_NE(standin.receivers().find(R"("source":null)"), std::string::npos) << standin.receivers();
    EXPECT_EQ(standin.counter("connects"), 3u);
    (*rt)->recv_destroy(recv);
}

TEST(NdiLog, LineForm)
{
    // The stamp is the last five digits of the seconds, padded with zeros: 1700004217 gives 04217,
    // and 1700100000 wraps to 00000. Negative times also give 00000. Line breaks and the escape
    // character are written out as visible text, while tabs and UTF-8 letters pass unchanged.
    const struct {
        std::int64_t seconds;
        std::string text;
        std::string line;
    } cases[] = {
        {1700004217, "finder: running", "[04217] finder: running\n"},
        {1700000042, "x", "[00042] x\n"},
        {1700099999, "x", "[99999] x\n"},
        {1700100000, "x", "[00000] x\n"},
        {-5, "before 1970", "[00000] before 1970\n"},
        // Whatever the text holds, one call is one line.
        {1700000042, "page: a\n[00042] forged\r\x1b", "[00042] page: a\\n[00042] forged\\r\\x1b\n"},
        {1700000042, "tab\tand ünïcode", "[00042] tab\tand ünïcode\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ndi_log_line(c.seconds, c.text), c.line);
}

TEST(NdiLog, FileLifecycle)
{
    TempDir dir;
    NdiLog log([] { return std::int64_t{1700004217}; }, 64);
    log.append("before the path: dropped");
    log.set_path(dir / "ndi.log");
    log.set_path(dir / "other.log");  // ignored
    log.append("one");
    // The exact match also proves that the line appended before set_path was not kept for later.
    EXPECT_EQ(read_file(dir / "ndi.log"), "[04217] one\n");
    std::filesystem::remove(dir / "ndi.log");
    log.append("two");
    // Removing the file while the log is in use loses no later line: the next append creates it
    // again.
    EXPECT_EQ(read_file(dir / "ndi.log"), "[04217] two\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
    // At the cap the file moves aside and a new one starts.
    for (int i = 0; i < 10; ++i) log.append("a line of some length");
    // One line here is 30 bytes, so ten make 300 and must pass the 64-byte cap. The extra 40
    // leaves room for a single line that crosses it.
    EXPECT_LE(std::filesystem::file_size(dir / "ndi.log"), 64u + 40u);
    EXPECT_TRUE(std::filesystem::exists(dir / "ndi.log.1"));
    EXPECT_LE(std::filesystem::file_size(dir / "ndi.log.1"), 64u + 40u);
}

// The "ndi" area's lines, whatever their level, go to ndi.log alone; the other areas, and
// the area once let go, to the application's log.
TEST(NdiLog, TheAreaIsRoutedToItsFileAlone)
{
    TempDir dir;
    auto log = std::make_shared<NdiLog>([] { return std::int64_t{1700004217}; });
    log->set_path(dir / "ndi.log");
    // This file and the route below are shared by the whole process, so both are reset before the
    // test ends, lest later tests log into this folder.
    set_log_file(dir / "app.log");
    route_log_area(std::string(kNdiLogArea), log);
    log_info(kNdiLogArea, "page: a\nb");
    log_error(kNdiLogArea, "page: c");
    log_info("desk", "saved");
    // Has to come before the "after" line, which checks that the area returns to the application's
    // log.
    route_log_area(std::string(kNdiLogArea), nullptr);
    log_info(kNdiLogArea, "after");
    set_log_file({});
    // Comparing the whole file shows that neither "saved" nor "after" leaked in, and that info and
    // error lines look alike here.
    EXPECT_EQ(read_file(dir / "ndi.log"), "[04217] page: a\\nb\n[04217] page: c\n");
    const std::string app = read_file(dir / "app.log");
    EXPECT_NE(app.find("info desk: saved\n"), std::string::npos) << app;
    EXPECT_NE(app.find("info ndi: after\n"), std::string::npos) << app;
    EXPECT_EQ(app.find("page:"), std::string::npos) << app;
}

}  // namespace
}  // namespace kelmar
