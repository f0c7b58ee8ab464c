// The Panasonic AW client against the simulated AW camera: exact request targets, the
// reply rules and every error text, the command table, and the focus-stop task.
#include "transport/aw.hpp"

#include "aw_camera/aw_camera.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <limits>
#include <tuple>

using namespace kelmar;
using namespace kelmar::test;
using sim::AwCamera;
using sim::AwCameraAnswer;
using sim::AwCameraOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Several expectations below spell this address out as text, among them the base URL, the Host
// header and the "Could not connect" message, so a new value here has to be carried into those
// strings as well.
constexpr const char* cam_addr = "127.0.0.80";

// Address and port are overwritten whatever the caller set, while other options such as legacy
// pass through. Port 0 lets the system pick a free port, so the real number is known only from
// cam.port() once the camera exists.
AwCameraOptions on_any_port(AwCameraOptions o = {})
{
    o.address = cam_addr;
    o.port = 0;
    return o;
}

struct AwTest : RuntimeTest {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The short default timeout keeps a test brief when no answer
    // comes; tests that measure time or run requests in parallel pass their own.
    std::shared_ptr<AwClient> client_for(const AwCamera& cam, HttpDuration timeout = 300ms)
    {
        auto c = AwClient::create(cam.address(), cam.port(), timeout);
        EXPECT_TRUE(c.ok());
        return *c;
    }
};

}  // namespace

TEST_F(AwTest, RequestsGoToTheCgiWithTheCommandAsItIs)
{
    AwCamera cam(on_any_port());
    auto c = client_for(cam);
    EXPECT_EQ(c->base_url(), "http://127.0.0.80:" + std::to_string(cam.port()));

    // The caller passes "O" and the PTZ call puts the "#" in front. In the target it has to appear
    // as %23, since a bare "#" would start a URL fragment and the command would be lost; the
    // colons of the camera command stay as they are.
    auto power = run(aw_ptz_command(*c, "O"));
    ASSERT_TRUE(power.ok()) << power.error();
    EXPECT_EQ(*power, "p1");
    auto set = run(aw_camera_command(*c, "OSD:B0:80"));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, "OSD:B0:80");
    // The simulator files a setting under the command text without its leading "O", so "OSD:B0:80"
    // is found as "SD:B0" with the value "80".
    EXPECT_EQ(cam.setting("SD:B0").value_or(""), "80");

    const auto cmds = cam.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].target, "/cgi-bin/aw_ptz?cmd=%23O&res=1");
    EXPECT_EQ(cmds[0].command, "#O");
    EXPECT_EQ(cmds[1].target, "/cgi-bin/aw_cam?cmd=OSD:B0:80&res=1");
    EXPECT_EQ(cmds[1].connection, cmds[0].connection);  // kept alive
}

TEST_F(AwTest, RequestsCarryNoHeadersOfOurOwn)
{
    // A plain scripted server stands in for the camera because it records the raw request head.
    // The head is compared whole, so an added User-Agent, Accept or Connection header would fail
    // the test.
    sim::HttpServer server(cam_addr, 0, [](const sim::HttpServerRequest&) { return sim::HttpServerAnswer::text(200, "p1"); });
    auto c = AwClient::create(cam_addr, server.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(run(aw_ptz_command(**c, "O")).ok());
    EXPECT_EQ(server.requests().at(0).head, "GET /cgi-bin/aw_ptz?cmd=%23O&res=1 HTTP/1.1\r\nHost: 127.0.0.80:" +
                                                std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(AwTest, RepliesAndErrorTexts)
{
    AwCamera cam(on_any_port());
    auto c = client_for(cam);
    struct Case {
        const char* cgi;
        std::string answer;
        int status;
        bool ok;
        std::string text;
    };
    // The rows fix the order of the checks. The status comes first: "er2" with 500 reads "HTTP
    // 500", not "Camera busy". Then blanks and quotes are stripped from both ends, however many
    // there are, so three quotes become an empty success. Error codes match in either case, but
    // the message keeps the camera's spelling. A bare "er" is no error code and passes as an
    // answer, and the invalid byte FF becomes the replacement character EF BF BD.
    const Case cases[] = {
        {"aw_cam", "er1", 200, false, "aw_cam does not support this command: er1"},
        {"aw_ptz", "er1", 200, false, "aw_ptz does not support this command: er1"},
        {"aw_cam", "er1:QSG", 200, false, "aw_cam does not support this command: er1:QSG"},
        {"aw_cam", "er2", 200, false, "Camera busy: er2"},
        {"aw_cam", "\"ER3\"", 200, false, "Value rejected: ER3"},
        {"aw_cam", " \"Er3:OSD\" \r\n", 200, false, "Value rejected: Er3:OSD"},
        {"aw_cam", "\"OAF:1\"", 200, true, "OAF:1"},
        {"aw_cam", "  OAF:1\n", 200, true, "OAF:1"},
        {"aw_cam", "", 200, true, ""},
        {"aw_cam", " \"\"\" \n", 200, true, ""},
        {"aw_cam", "er", 200, true, "er"},
        {"aw_cam", "gz\xFF", 200, true, "gz\xEF\xBF\xBD"},
        {"aw_cam", "<html>404 Not Found</html>", 404, false, "HTTP 404"},
        {"aw_cam", "er2", 500, false, "HTTP 500"},
        {"aw_cam", "OK", 204, true, ""},
    };
    for (const auto& k : cases) {
        // The simulator looks answers up by the command as it receives it, so the PTZ entry needs
        // the "#" that the client adds, while both calls below pass plain "X".
        cam.set_answer(std::string(k.cgi) == "aw_ptz" ? "#X" : "X", AwCameraAnswer{k.answer, k.status});
        auto r = std::string(k.cgi) == "aw_ptz" ? run(aw_ptz_command(*c, "X")) : run(aw_camera_command(*c, "X"));
        ASSERT_EQ(r.ok(), k.ok) << k.answer;
        EXPECT_EQ(r.ok() ? *r : r.error(), k.text) << k.answer;
    }
}

TEST_F(AwTest, QuotedAnswersAndTheOlderCommandSet)
{
    auto o = on_any_port();
    o.legacy = true;
    // The expected answer below has no quotes, which shows that the client removes them before the
    // caller sees the text.
    o.quoted = true;
    AwCamera cam(o);
    auto c = client_for(cam);
    auto newer = run(aw_camera_command(*c, "QSG:39"));
    ASSERT_FALSE(newer.ok());
    EXPECT_THAT(newer.error(), HasSubstr("does not support"));
    auto older = run(aw_camera_command(*c, "QRI"));
    ASSERT_TRUE(older.ok());
    // 096 is hexadecimal for 150, the offset of the older gain commands, so this answer means a
    // red gain of 0. The table test below writes the same scale from -150 as 000 to 150 as 12C.
    EXPECT_EQ(*older, "ORI:096");
}

TEST_F(AwTest, PagesThatAreNotAwRepliesAreErrors)
{
    AwCamera cam(on_any_port());
    auto c = client_for(cam);
    cam.set_login_required(true);
    // The error is the bare status, with nothing of the page's body in it, so a login page never
    // reaches the user as camera text.
    EXPECT_EQ(run(aw_ptz_command(*c, "O")).error(), "HTTP 401");
    cam.set_login_required(false);

    sim::HttpServer other(cam_addr, 0, [](const sim::HttpServerRequest&) {
        return sim::HttpServerAnswer::text(404, "<html><body>No such page</body></html>", "text/html");
    });
    auto web = AwClient::create(cam_addr, other.port());
    EXPECT_EQ(run(aw_ptz_command(**web, "O")).error(), "HTTP 404");
}

TEST_F(AwTest, ASilentCameraGivesTheClientsTimeOut)
{
    AwCamera cam(on_any_port());
    cam.set_silent(true);
    auto c = client_for(cam, 150ms);
    Stopwatch sw;
    auto r = run(aw_camera_command(*c, "QRS"));
    ASSERT_FALSE(r.ok());
    // The lower bound sits 10 ms under the limit to allow for timer rounding, and the upper one is
    // wide so that a loaded machine does not fail the test.
    EXPECT_GE(sw.elapsed(), 140ms);
    EXPECT_LT(sw.elapsed(), 2s);
    EXPECT_THAT(r.error(), HasSubstr("did not answer within 150 ms"));

    // A camera that stops after the head is bounded by the same whole-request limit.
    sim::HttpServer trickle(cam_addr, 0, [](const sim::HttpServerRequest&) {
        auto a = sim::HttpServerAnswer::text(200, "OSD:B0:80");
        a.kind = sim::HttpServerAnswer::Kind::trickle_body;
        // Pieces come 100 ms apart, inside the 150 ms limit, so a timer restarted by each piece
        // would not fire. Only a limit over the whole request ends this one, and the text says
        // "complete" instead of "answer" because the head had arrived.
        a.trickle_interval = 100ms;
        return a;
    });
    auto slow = AwClient::create(cam_addr, trickle.port(), 150ms);
    auto r2 = run(aw_camera_command(**slow, "QSD:B0"));
    ASSERT_FALSE(r2.ok());
    EXPECT_THAT(r2.error(), HasSubstr("did not complete within 150 ms"));

    std::uint16_t free_port;
    {
        // The server exists only to be given a free port. Once the block ends nothing listens
        // there, so the next connection attempt is refused at once and does not run into a
        // timeout.
        sim::HttpServer gone(cam_addr, 0, nullptr);
        free_port = gone.port();
    }
    auto refused = AwClient::create(cam_addr, free_port);
    auto r3 = run(aw_ptz_command(**refused, "O"));
    ASSERT_FALSE(r3.ok());
    EXPECT_THAT(r3.error(), HasSubstr("Could not connect to 127.0.0.80"));
}

TEST_F(AwTest, HostsAndCommandsAreCheckedBeforeAnyRequest)
{
    auto bad = AwClient::create("cam.local/evil?x=", 80);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "The camera address \"cam.local/evil?x=\" is not a host name or an IP address.");
    auto trimmed = AwClient::create("  127.0.0.81 ", 8080);
    ASSERT_TRUE(trimmed.ok());
    EXPECT_EQ((*trimmed)->base_url(), "http://127.0.0.81:8080");

    AwCamera cam(on_any_port());
    auto c = client_for(cam);
    // Each entry would change the request if it were pasted into the target: "&" adds a parameter,
    // "#" starts a fragment, "%2" is half an escape, and a blank or line break ends the request
    // line. The empty command is refused too. The camera's empty command list afterwards proves
    // that none was sent.
    for (const char* cmd : {"OAF:1&cmd=OWS", "O AF", "#O", "OAF%2", "", "QRS\r\n"}) {
        auto r = run(aw_camera_command(*c, cmd));
        EXPECT_FALSE(r.ok()) << cmd;
    }
    EXPECT_TRUE(cam.commands().empty());
    EXPECT_FALSE(run(aw_request(*c, "aw_other", "O")).ok());
}

TEST_F(AwTest, ConcurrentRequestsOverOneClient)
{
    AwCamera cam(on_any_port());
    auto c = client_for(cam, 2s);
    std::atomic<int> ok{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 6; ++i)
        tasks.push_back(spawn_fn(rt.executor(), [&, i]() -> Async<void> {
            auto r = co_await aw_camera_command(*c, "OAW:" + std::to_string(i));
            if (r.ok() && *r == "OAW:" + std::to_string(i)) ++ok;
        }));
    for (auto& t : tasks) run(t.join());
    EXPECT_EQ(ok, 6);
}

TEST_F(AwTest, FocusStopFollowsTheStepEvenWhenTheStepFailed)
{
    AwCamera cam(on_any_port());
    cam.set_answer("#F60", AwCameraAnswer{"", 200, true});  // the step is never answered
    auto c = client_for(cam, 100ms);
    Stopwatch sw;
    // The unanswered step uses up the client's 100 ms timeout. The stopwatch already runs here, so
    // the 250 ms floor below leaves roughly 150 ms that must come from the stop task's own delay.
    auto step = run(aw_send(*c, AwCommand::focus_step_up));
    EXPECT_FALSE(step.ok());
    auto stop = spawn_aw_focus_stop(rt.executor(), c);
    c.reset();  // the task keeps its own reference
    // The simulator counts the step although it never answered it, so two commands means that the
    // stop has arrived. The join that follows lets the task finish before the camera is destroyed.
    ASSERT_TRUE(cam.wait_for_commands(2, 2s));
    run(stop.join());
    EXPECT_GE(sw.elapsed(), 250ms);
    EXPECT_THAT(cam.command_texts(), ElementsAre("#F60", "#F50"));
}

TEST(AwCommands, TheTableWritesEveryForm)
{
    using C = AwCommand;
    // Values are clamped, then shifted, then written in a fixed width, in upper-case hexadecimal
    // except for presets. Presets count from 1 for the caller and from 0 on the wire: 5 gives R04,
    // and both 0 and 1 give R00. Red gain is centred on 800: 150 is hex 96 and gives 896, while
    // -200 is clamped to -150 and gives 76A. Saturation is centred on 80, so -99 gives 1D.
    // Commands without a parameter, such as home, are passed 0.
    const std::tuple<C, int, const char*> cases[] = {
        {C::power_query, 0, "O"},
        {C::iris_position, 0x555, "AXI555"},
        {C::iris_position, 5000, "AXIFFF"},
        {C::iris_position, -3, "AXI000"},
        {C::iris_position, 10, "AXI00A"},
        {C::recall_preset, 1, "R00"},
        {C::recall_preset, 5, "R04"},
        {C::recall_preset, 0, "R00"},
        {C::recall_preset, 150, "R99"},
        {C::store_preset, 3, "M02"},
        {C::home, 0, "APC80008000"},
        {C::focus_step_down, 0, "F40"},
        {C::focus_step_up, 0, "F60"},
        {C::focus_stop, 0, "F50"},
        {C::auto_iris, 1, "ORS:1"},
        {C::backlight, 0, "OSE:73:0"},
        {C::auto_tracking, 1, "OSL:B6:1"},
        {C::auto_focus, 0, "OAF:0"},
        {C::one_push_af, 0, "OSE:69:1"},
        {C::one_push_wb, 0, "OWS"},
        {C::wb_mode, 3, "OAW:3"},
        {C::gain, 0x80, "OGU:80"},
        {C::gain, 8, "OGU:08"},
        {C::shutter_step_shorter, 0, "OSJ:04:01"},
        {C::shutter_step_longer, 0, "OSJ:05:01"},
        {C::shutter_legacy, 10, "OSH:A"},
        {C::shutter_legacy, 3, "OSH:3"},
        {C::shutter_legacy, 0, "OSH:0"},
        {C::red_gain, 0, "OSG:39:800"},
        {C::red_gain, 150, "OSG:39:896"},
        {C::red_gain, -200, "OSG:39:76A"},
        {C::blue_gain, -1, "OSG:3A:7FF"},
        {C::red_gain_legacy, -150, "ORI:000"},
        {C::blue_gain_legacy, 150, "OBI:12C"},
        {C::pedestal, 10, "OSJ:0F:80A"},
        {C::pedestal_legacy, 0, "OTP:096"},
        {C::saturation, 0, "OSD:B0:80"},
        {C::saturation, -99, "OSD:B0:1D"},
        {C::saturation, 40, "OSD:B0:A8"},
        {C::color_temperature_legacy, 56, "OSD:B1:038"},
        {C::color_temperature_legacy, 121, "OSD:B1:078"},
        {C::query_auto_iris, 0, "QRS"},
        {C::query_red_gain, 0, "QSG:39"},
        {C::query_pedestal_legacy, 0, "QTP"},
    };
    for (const auto& [cmd, v, text] : cases) EXPECT_EQ(aw_command_text(cmd, v), text) << text;

    // Drives are centred on 50, which means standing still. Only the sign of the direction counts,
    // so -5 at speed 7 gives 43. The speed is held between 1 and 49: 60 backwards becomes 01, and
    // speed 0 with a direction still moves, as 51. Direction 0 gives 50 at speed 20.
    const std::tuple<C, int, int, const char*> drives[] = {
        {C::pan_drive, 1, 10, "P60"}, {C::pan_drive, -1, 60, "P01"}, {C::pan_drive, 0, 20, "P50"},
        {C::tilt_drive, 1, 0, "T51"}, {C::zoom_drive, -5, 7, "Z43"},  {C::focus_drive, 1, 49, "F99"},
    };
    for (const auto& [cmd, dir, speed, text] : drives) EXPECT_EQ(aw_drive_text(cmd, dir, speed), text) << text;

    // Every command is in the table once, with its endpoint.
    for (const auto& row : aw_command_table) EXPECT_EQ(&aw_command_spec(row.command), &row);
    EXPECT_EQ(aw_command_spec(C::zoom_query).endpoint, AwEndpoint::ptz);
    EXPECT_EQ(aw_command_spec(C::query_gain).endpoint, AwEndpoint::cam);
}

// Action values come from the page unchecked: the extremes of int are clamped, never
// overflowed by the table's offset.
TEST(AwCommands, ExtremeValuesAreClamped)
{
    using C = AwCommand;
    constexpr int lo = std::numeric_limits<int>::min();
    constexpr int hi = std::numeric_limits<int>::max();
    // The clamp has to come before the arithmetic. Taking 1 from the lowest int for a preset, or
    // adding 80 hex to the highest for saturation, would be signed overflow, which is undefined
    // behaviour in C++.
    const std::tuple<C, int, const char*> cases[] = {
        {C::recall_preset, lo, "R00"},      {C::recall_preset, hi, "R99"}, {C::store_preset, lo, "M00"},
        {C::saturation, hi, "OSD:B0:FF"},   {C::saturation, lo, "OSD:B0:00"}, {C::gain, hi, "OGU:FF"},
        {C::red_gain, lo, "OSG:39:76A"},    {C::pedestal, hi, "OSJ:0F:896"}, {C::pan_drive, lo, "P01"},
        {C::pan_drive, hi, "P99"},
    };
    for (const auto& [cmd, v, text] : cases) EXPECT_EQ(aw_command_text(cmd, v), text) << text;
}

TEST_F(AwTest, TableCommandsGoToTheirEndpoint)
{
    AwCamera cam(on_any_port());
    auto c = client_for(cam);
    ASSERT_TRUE(run(aw_send(*c, AwCommand::home)).ok());
    ASSERT_TRUE(run(aw_send(*c, AwCommand::gain, 0x80)).ok());
    // Direction -1 at speed 20 is 50 minus 20, hence P30 in the last target. The caller names no
    // endpoint in these three sends: the table decides between aw_ptz with the "#" and aw_cam
    // without it.
    ASSERT_TRUE(run(aw_send_drive(*c, AwCommand::pan_drive, -1, 20)).ok());
    const auto cmds = cam.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].target, "/cgi-bin/aw_ptz?cmd=%23APC80008000&res=1");
    EXPECT_EQ(cmds[1].target, "/cgi-bin/aw_cam?cmd=OGU:80&res=1");
    EXPECT_EQ(cmds[2].target, "/cgi-bin/aw_ptz?cmd=%23P30&res=1");
}

TEST_F(AwTest, DefaultPortEighty)
{
    auto o = on_any_port();
    // With a fixed port the address must be one that no other test uses, or two cameras running at
    // the same time would compete for it.
    o.address = "127.0.0.89";
    // Many Unix systems reserve ports below 1024, so this test needs an environment that allows
    // binding port 80. The base URL is expected to show ":80" although it is the default for http.
    o.port = 80;
    AwCamera cam(o);
    auto c = AwClient::create("127.0.0.89", 80);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->base_url(), "http://127.0.0.89:80");
    auto r = run(aw_ptz_command(**c, "GZ"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "gz555");
}
