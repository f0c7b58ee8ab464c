// The link measurement: the medium, the script path, the figures, and whole measurements
// against the simulated OBSBOT camera on 127.0.62.1..19.
#include "camera_http/link/camera_link.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;
using sim::ObsbotAnswer;

namespace {

// Tests the link measurement first in its separate steps and then as a whole. The steps are
// choosing the medium from the camera's addresses, finding a script in its web page and turning a
// byte rate into figures. A whole measurement asks for the device info, loads the page, and then
// downloads the script it names three times. The LinkFixture tests run this against a simulated
// camera, and check the order of the requests, the failure texts and how long a silent camera may
// hold it up.
TEST(LinkMedium, FromTheDeviceAddresses)
{
    struct Case {
        nlohmann::json info;
        std::string host;
        std::string medium;
    };
    const Case cases[] = {
        {{{"wired_ip", "10.0.0.5"}, {"wireless_ip", "0.0.0.0"}}, "10.0.0.5", "eth"},
        {{{"wired_ip", "0.0.0.0"}, {"wireless_ip", "10.0.0.9"}}, "10.0.0.5", "wifi"},
        {{{"wired_ip", "10.0.0.5"}, {"wireless_ip", "10.0.0.9"}}, "10.0.0.9", "wifi"},
        {{{"wired_ip", "10.0.0.5"}, {"wireless_ip", "10.0.0.9"}}, "10.0.0.7", ""},
        {{{"wired_ip", "10.0.0.5"}, {"wireless_ip", "10.0.0.9"}}, "cam.local", ""},
        {{{"wired_ip", "10.0.0.5"}}, "cam.local", "eth"},
        {{{"wired_ip", 7}, {"wireless_ip", ""}}, "10.0.0.5", ""},
        {nlohmann::json::array(), "10.0.0.5", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(link_medium(c.info, c.host), c.medium) << c.info.dump() << " " << c.host;
}

TEST(LinkScriptPath, TheFirstAssetsThroughItsJs)
{
    // The leading slash is dropped, so the path is relative to the camera's root. The request log
    // further down shows it with the slash put back.
    EXPECT_EQ(link_script_path(R"(<script src="/assets/index-3f9a.js"></script>)"), "assets/index-3f9a.js");
    // The first "assets/" belongs to a stylesheet: the path would hold quotes and blanks.
    EXPECT_EQ(link_script_path(R"(<link href="assets/style.css"><script src="assets/app.js">)"), std::nullopt);
    EXPECT_EQ(link_script_path("<html>no script</html>"), std::nullopt);
    EXPECT_EQ(link_script_path("assets/index.css only"), std::nullopt);
}

TEST(LinkReadingFigures, RateToMbitAndGigabit)
{
    struct Case {
        double rate;
        std::uint32_t mbit;
        bool gigabit;
    };
    // The rate is in bytes per second: 20,000,000 x 8 / 1,000,000 = 160 Mbit/s. 62,500 is half a
    // megabit and comes out as 1, not 0. 1e20 would be 8e14 Mbit/s, which does not fit in 32 bits
    // and is held at 4294967295.
    const Case cases[] = {
        {20'000'000, 160, true}, {12'000'000, 96, false}, {13'000'000, 104, false}, {62'500, 1, false}, {1e12, 8'000'000, true},
        {1e20, 4294967295u, true},
    };
    for (const auto& c : cases) {
        const auto r = link_reading_from_rate("eth", c.rate);
        EXPECT_EQ(r.mbit_s, c.mbit) << c.rate;
        EXPECT_EQ(r.gigabit, c.gigabit) << c.rate;
    }
    EXPECT_EQ(write_json_value(LinkReading{"wifi", 96, false}).dump(), R"({"medium":"wifi","mbitS":96,"gigabit":false})");
    // A channel without a reading is written as null, not as a reading full of zeros.
    EXPECT_EQ(write_json_value(std::optional<LinkReading>{}).dump(), "null");
}

struct LinkFixture : ::testing::Test {
    Runtime rt{2, 1};
};

TEST_F(LinkFixture, MeasuresTheDelayedScriptThreeTimes)
{
    sim::ObsbotCamera cam({.address = "127.0.62.1"});
    cam.set_device_addresses("127.0.62.1", "0.0.0.0");
    // 16 pieces of 16 KiB, 5 ms apart: the 15 timed pieces take at least 75 ms, so the
    // rate cannot be above 245,760 B / 0.075 s (26 Mbit/s).
    cam.set_script({.path = "assets/index-3f9a.js", .bytes = 256 * 1024, .piece_bytes = 16 * 1024, .pause = 5ms});
    auto r = run_task(rt, measure_camera_link(" 127.0.62.1 "));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->medium, "eth");
    EXPECT_GE(r->mbit_s, 3u);
    // 245,760 B x 8 / 0.075 s is 26.2 Mbit/s, so 27 leaves room for rounding up. The lower limit
    // of 3 allows the same bytes to take about 0.65 s on a busy machine.
    EXPECT_LE(r->mbit_s, 27u);
    EXPECT_FALSE(r->gigabit);
    std::vector<std::string> targets;
    for (const auto& q : cam.requests()) targets.push_back(q.method + " " + q.target);
    // The whole list is compared, so a changed order, a second page load or a different number of
    // downloads fails here.
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /camera/sdk/device_info", "GET /", "GET /assets/index-3f9a.js",
                                                 "GET /assets/index-3f9a.js", "GET /assets/index-3f9a.js"}));
}

TEST_F(LinkFixture, FailuresGiveTheirTexts)
{
    sim::ObsbotCamera cam({.address = "127.0.62.2"});
    cam.set_script({.bytes = 256 * 1024, .piece_bytes = 64 * 1024, .pause = 2ms});
    struct Case {
        // The setup is a function so that it runs on its own case's turn; done while the table is
        // built, the cases would overwrite each other's answers.
        std::function<void()> arrange;
        std::string error_prefix;
        std::size_t script_requests;
    };
    const Case cases[] = {
        {[&] { cam.set_script({.bytes = 150'000, .piece_bytes = 16 * 1024, .pause = 1ms}); },
         "The camera's file was too small to measure with.", 3},
        {[&] { cam.set_answer("GET", "/assets/index-3f9a.js", ObsbotAnswer::json(404, "")); },
         "The camera has no file to measure with (HTTP 404 Not Found).", 3},
        {[&] { cam.set_answer("GET", "/", ObsbotAnswer::json(200, "<link href=\"assets/a.css\"><script src=\"assets/b.js\">")); },
         "The camera's web page has no file to measure with.", 0},
        {[&] { cam.set_answer("GET", "/", ObsbotAnswer::of(ObsbotAnswer::Kind::close)); }, "The camera did not answer (", 0},
    };
    for (const auto& c : cases) {
        // Both calls must come before arrange(): the first removes the previous case's answers,
        // the second starts the request count at zero.
        cam.clear_answers();
        cam.clear_requests();
        c.arrange();
        auto r = run_task(rt, measure_camera_link("127.0.62.2"));
        ASSERT_FALSE(r) << c.error_prefix;
        // rfind with position 0 can match only at the start, so this is a prefix test. The full
        // text may go on with details of the connection error.
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
        EXPECT_EQ(cam.request_count("/assets/index-3f9a.js"), c.script_requests) << c.error_prefix;
    }
}

TEST_F(LinkFixture, ASilentDeviceInfoLeavesTheMediumEmpty)
{
    sim::ObsbotCamera cam({.address = "127.0.62.3"});
    cam.set_device_addresses("127.0.62.3", "");
    // This answer replaces the device info, so the addresses set above never reach the client. The
    // medium is then unknown, but the measurement must still succeed.
    cam.set_answer("GET", "/camera/sdk/device_info", ObsbotAnswer::of(ObsbotAnswer::Kind::silence));
    cam.set_script({.bytes = 256 * 1024, .piece_bytes = 32 * 1024, .pause = 2ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = run_task(rt, measure_camera_link("127.0.62.3"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->medium, "");
    EXPECT_GT(r->mbit_s, 0u);
    // The silent request is given up after its 6 s.
    EXPECT_GE(took, 5900ms);
    // A second 6 s wait would reach this bound, so it also shows that the silent request is not
    // repeated.
    EXPECT_LT(took, 12s);
}

TEST_F(LinkFixture, NoCameraAtTheAddress)
{
    auto r = run_task(rt, measure_camera_link("127.0.62.19"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("The camera did not answer (", 0), 0u) << r.error();
}

}  // namespace
