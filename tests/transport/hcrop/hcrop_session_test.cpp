// The HC ROP session against the simulated camcorder: login, errors, the reader, the
// control path and disconnecting.
#include "hcrop_fixture.hpp"

#include <algorithm>

using namespace kelmar;
using namespace kelmar::test;
using namespace std::chrono_literals;
using sim::HcRopCamera;
using sim::HcRopCameraOptions;
using sim::HcRopCameraRecord;

namespace {

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::size_t count(const std::vector<std::string>& v, const std::string& x)
{
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

// The derived fixture adds nothing; it gives these tests a suite name of their own.
struct HcRopSessionTest : HcRopFixture {};

TEST_F(HcRopSessionTest, CreateTrimsHostAndUserAndDefaultsThePort)
{
    // The host ends in a tab, so trimming has to cover more than the space character. Nothing
    // connects here: the expectations read back what create stored, so no camera is needed.
    auto s = HcRopSession::create(rt.executor(), "  cam.local\t", 0, " admin ", " pw ");
    EXPECT_EQ(s->host(), "cam.local");
    EXPECT_EQ(s->user_name(), "admin");
    EXPECT_EQ(s->port(), 49152);
    EXPECT_EQ(HcRopSession::create(rt.executor(), "h", 5000, "u", "p")->port(), 5000);
}

TEST_F(HcRopSessionTest, PortZeroReachesTheCameraOn49152)
{
    auto o = camera_at("127.0.0.40");
    // The session gets port 0 and falls back to its default, so the simulator has to listen on
    // exactly that port. Most other tests take the port from cam.control_port() instead.
    o.control_port = 49152;
    HcRopCamera cam(o);
    auto s = HcRopSession::create(rt.executor(), "127.0.0.40", 0, "admin", "secret");
    ASSERT_TRUE(connect(s).ok());
    disconnect(s);
}

TEST_F(HcRopSessionTest, ConnectLogsInOpensTheSessionAndSpeaksWithTheDigest)
{
    auto o = camera_at("127.0.0.41");
    o.values = {{"Irs", "1695"}};
    HcRopCamera cam(o);
    // The spaces round the host and the user name must be gone before the connect: the login
    // expected below reads admin with none.
    auto s = HcRopSession::create(rt.executor(), " 127.0.0.41 ", cam.control_port(), "  admin ", "secret");
    auto r = connect(s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s->model_name(), "SIM-HC1");
    EXPECT_EQ(s->readings().model_name, "SIM-HC1");

    // This query adds an authenticated message after connect, so the record covers normal control
    // traffic as well as the login steps.
    auto q = run(hcrop_query_control(s, "$Irs:?"));
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(*q, "1695");

    disconnect(s);
    // The camera handles the last message and the close in its own time. Taking the record before
    // the connection count is 0 could miss the closing $Connect:=Off that is checked below.
    ASSERT_TRUE(cam.wait_until([](const HcRopCameraRecord& r) { return r.open_connections == 0; }));
    auto rec = cam.record();
    ASSERT_FALSE(rec.messages.empty());
    // The login carries no Auth element, because the digest needs the nonce and that comes with
    // the camera's answer to the login.
    EXPECT_EQ(rec.messages.front(), "<P2Control><Login>admin</Login></P2Control>");
    // One entry means the first login was answered and not repeated. With a silent camera the
    // session sends it three times.
    EXPECT_EQ(rec.logins, std::vector<std::string>{"admin"});
    // Every message after the login carries the same digest, worked out apart from the
    // code under test for this user, realm, password and nonce.
    ASSERT_GE(rec.auths.size(), 3u);
    // This is the auth value for admin, MovieRemote, secret and nonce 5f3c9a1e; the digest tests
    // derive it in two steps. The environment query, the session opening and the controls all
    // carry Auth, hence at least three entries.
    for (const auto& a : rec.auths) EXPECT_EQ(a, "41a4396c0fbd270da0b236c15e68ffb9");
    EXPECT_TRUE(has(rec.controls, "$Connect:=On"));
    EXPECT_TRUE(has(rec.controls, "$MyName:sRC_AllianceApp"));
    // The test sends neither of these two :c controls. The session asks them by itself while
    // connecting, which is how control_range has its answers as soon as connect returns.
    EXPECT_TRUE(has(rec.controls, "$Irs:c"));
    EXPECT_TRUE(has(rec.controls, "$MPed:c"));
    EXPECT_EQ(rec.controls.back(), "$Connect:=Off");
    // The session id is the camera's choice, and messages that carry one have to repeat it
    // unchanged.
    for (const auto& id : rec.session_ids) EXPECT_EQ(id, "4711");
    // The password never leaves the machine.
    EXPECT_EQ(rec.raw.find("secret"), std::string::npos);
}

TEST_F(HcRopSessionTest, LoginWithoutRealmOrNonceText)
{
    {
        auto o = camera_at("127.0.0.42");
        // With no realm in the login answer the session must fall back to MovieRemote. The digest
        // therefore equals the one from a camera that names that realm.
        o.realm.reset();
        HcRopCamera cam(o);
        auto s = session_for(cam);
        auto r = connect(s);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(cam.record().auths.front(), "41a4396c0fbd270da0b236c15e68ffb9");  // realm MovieRemote
        disconnect(s);
    }
    {
        // The address is the same as in the block above. That works because the first session is
        // disconnected and its camera destroyed at the end of that block.
        auto o = camera_at("127.0.0.42");
        o.realm = "P2Cam";
        // A login answer without nonce text is still an answer. The session carries on with an
        // empty nonce, so the text hashed for the auth value ends in the colon.
        o.login = HcRopCameraOptions::Login::answer_without_nonce_text;
        o.env = HcRopCameraOptions::Env::model;
        HcRopCamera cam(o);
        auto s = session_for(cam);
        ASSERT_TRUE(connect(s).ok());
        // Empty nonce with the camera's realm: md5("dd6224dc9c1117a82e45328979a1669b:").
        EXPECT_EQ(cam.record().auths.front(), hcrop_md5_hex("dd6224dc9c1117a82e45328979a1669b:"));
        disconnect(s);
    }
}

TEST_F(HcRopSessionTest, UserNamesAndControlTextsAreEscapedOnTheWire)
{
    auto o = camera_at("127.0.0.43");
    // The camera has to expect the same odd name, otherwise the digest would not match and the
    // login would be refused before the escaping could be seen.
    o.user = "a<b>&c";
    HcRopCamera cam(o);
    auto s = session_for(cam, "a<b>&c");
    auto r = connect(s);
    ASSERT_TRUE(r.ok()) << r.error();
    // The count is taken once connect has finished, so the messages of the login do not enter into
    // the comparison at the end.
    const auto before = cam.record().messages.size();
    // Sent unescaped, this text would close its own element and message and start another one, and
    // the camera would count two messages.
    ASSERT_TRUE(run(hcrop_send_control(s, "$X:=</CamCtl></P2Control><P2Control>")).ok());
    // A successful send means the bytes were written, not that the camera has parsed them, so the
    // test waits for the message count to rise.
    ASSERT_TRUE(cam.wait_until([&](const HcRopCameraRecord& r) { return r.messages.size() > before; }));
    auto rec = cam.record();
    disconnect(s);
    EXPECT_EQ(rec.logins.front(), "a<b>&c");
    // The raw bytes hold the escaped name while rec.logins holds the plain one. Checking both
    // shows that the escaping happens on the wire and is undone by a normal reader.
    EXPECT_NE(rec.raw.find("<Login>a&lt;b&gt;&amp;c</Login>"), std::string::npos);
    EXPECT_TRUE(has(rec.controls, "$X:=</CamCtl></P2Control><P2Control>"));
    EXPECT_EQ(rec.messages.size(), before + 1);  // the control stayed one message
}

// The connect limit covers the name lookup: a resolver that hangs is abandoned.
TEST_F(HcRopSessionTest, ASlowNameLookupEndsAtTheConnectLimit)
{
    SlowLookup slow;
    slow.st->hold = true;
    app_clock().set_speed(20);  // the 4 s limit in 200 ms
    auto s = HcRopSession::create(rt.executor(), "cam.example", 5000, "admin", "secret");
    // The lookup is replaced before connect, so no real resolver is asked about cam.example.
    s->internals().lookup = slow.fn();
    // Real time is measured here, not app time. The limit should take about 200 ms at this speed,
    // and the 2 s bound leaves ten times that for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    auto r = connect(s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    // No address was ever found, so the text names the host as it was given to create.
    EXPECT_EQ(r.error(), "No answer from cam.example:5000");
    EXPECT_LT(took, 2s);
    EXPECT_EQ(slow.st->waiting.load(), 1);  // still in the resolver, and nobody waits for it
}

// Every connect error text, and the camera free again afterwards.
TEST_F(HcRopSessionTest, ConnectErrorTextsAndTheCameraIsLeftFree)
{
    using O = HcRopCameraOptions;
    // Each case changes one part of a camera that otherwise accepts the login, so the error text
    // belongs to that step of the connect.
    struct Case {
        const char* what;
        std::function<void(O&)> setup;
        std::string expected;  // "{}" stands for "address:port"
        // Cases that have to run into a time limit use 20; those that are answered or refused at
        // once run at normal speed.
        double speed;
        std::size_t logins_sent = 0;   // checked when not 0
        std::size_t opens_sent = 0;
    } cases[] = {
        {"no listener", [](O& o) { o.listen = false; }, "Cannot reach {} — Connection refused", 1},
        {"connect unanswered", [](O& o) { o.accept = false; }, "No answer from {}", 20},
        {"login unanswered", [](O& o) { o.login = O::Login::silent; },
         "The camera did not answer — another HC ROP client may still be connected", 20, 3},
        {"environment unanswered", [](O& o) { o.env = O::Env::silent; }, "The camera did not answer the login", 20},
        {"wrong password", [](O& o) { o.password = "other"; }, "The camera rejected the user name or password", 1},
        {"model and error", [](O& o) { o.env = O::Env::model_and_error; },
         "The camera rejected the user name or password", 1},
        {"session unanswered", [](O& o) { o.session = O::Session::silent; },
         "The camera logged this user in but opened no session — it serves one client at a time, so check "
         "nothing else (the HC ROP app, another desk) is connected",
         20, 0, 3},
        {"session refused", [](O& o) { o.session = O::Session::error; },
         "The camera refused the session: Too many clients", 1},
        {"session refused without end marker", [](O& o) { o.session = O::Session::error_unmarked; },
         "The camera refused the session: <P2Control><Response><Error>Too many clients</Response></P2Control>", 1},
        {"empty session id", [](O& o) { o.session = O::Session::empty_id; }, "The camera opened no session", 1},
    };
    // All cases share one address and each starts its own camera on it, so a camera must be gone
    // before the next one begins.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = camera_at("127.0.0.44");
        c.setup(o);
        HcRopCamera cam(o);
        app_clock().set_speed(c.speed);
        auto s = session_for(cam);
        // App time is measured so that the limits can be checked in their nominal seconds whatever
        // the speed: 15 s at speed 20 pass in 750 ms.
        const auto started = app_clock().now();
        auto r = connect(s);
        const auto took = app_clock().now() - started;
        // Normal speed comes back before the first check that can end the test, and the waiting
        // below no longer runs on a fast clock.
        app_clock().set_speed(1);
        ASSERT_FALSE(r.ok());
        std::string expected = c.expected;
        // The port is known only once the camera is listening, so the placeholder is filled in
        // here. Texts without it stay as they are.
        if (auto at = expected.find("{}"); at != std::string::npos) {
            expected.replace(at, 2, "127.0.0.44:" + std::to_string(cam.control_port()));
        }
        EXPECT_EQ(r.error(), expected);
        if (c.logins_sent) {
            EXPECT_EQ(cam.record().logins.size(), c.logins_sent);
            // Three rounds of 3 + 2 s make 15 s, and the bound allows one second less. It still
            // tells whether the pause follows the last round too: without it the total would be 13
            // s.
            EXPECT_GE(took, 14s);  // three rounds of 3 s waiting and 2 s pause
        }
        if (c.opens_sent) {
            // The opening message also carries $MyName, so counting just $Connect:=On gives the
            // number of opening attempts.
            EXPECT_EQ(count(cam.record().controls, "$Connect:=On"), c.opens_sent);
        }
        // Nothing of the failed attempt is left: no link, and the camera's one client
        // slot is free.
        EXPECT_EQ(run(hcrop_send_control(s, "$KpAlive:?")).error(), "Not connected");
        EXPECT_TRUE(cam.wait_until([](const HcRopCameraRecord& r) { return r.open_connections == 0; }));
    }
}

TEST_F(HcRopSessionTest, AFailedConnectDoesNotLockTheNextOneOut)
{
    auto o = camera_at("127.0.0.45");
    // The login is answered and the environment query is not, so the attempt fails when the camera
    // has already taken this client on.
    o.env = HcRopCameraOptions::Env::silent;
    HcRopCamera cam(o);
    app_clock().set_speed(10);
    auto first = session_for(cam);
    EXPECT_EQ(connect(first).error(), "The camera did not answer the login");
    app_clock().set_speed(1);

    // The running camera is changed, not replaced. Whatever the first attempt left behind in it
    // would still stand in the way of the second.
    cam.configure([](HcRopCameraOptions& o) { o.env = HcRopCameraOptions::Env::check; });
    auto second = session_for(cam);
    auto r = connect(second);
    ASSERT_TRUE(r.ok()) << r.error();
    // One connection for each attempt. A hidden retry would show as a third.
    EXPECT_EQ(cam.record().connections, 2u);
    disconnect(second);
}

TEST_F(HcRopSessionTest, TheCameraServesOneClientAtATime)
{
    HcRopCamera cam(camera_at("127.0.0.46"));
    auto first = session_for(cam);
    ASSERT_TRUE(connect(first).ok());
    // The second session goes through all its login rounds before it gives up, which the raised
    // speed shortens.
    app_clock().set_speed(20);
    auto second = session_for(cam);
    // A busy camera looks just like one that does not answer logins, so the text is the same as in
    // the login unanswered case and points to another client.
    EXPECT_EQ(connect(second).error(),
              "The camera did not answer — another HC ROP client may still be connected");
    app_clock().set_speed(1);
    // Only the first session's leaving changes between the second attempt and the third, so this
    // is what frees the slot.
    disconnect(first);
    auto third = session_for(cam);
    auto r = connect(third);
    ASSERT_TRUE(r.ok()) << r.error();
    disconnect(third);
}

TEST_F(HcRopSessionTest, ReaderReassemblesSplitAndCoalescedAnswers)
{
    for (auto delivery : {HcRopCameraOptions::Delivery::split, HcRopCameraOptions::Delivery::coalesced}) {
        SCOPED_TRACE(static_cast<int>(delivery));
        auto o = camera_at("127.0.0.47");
        // The delivery is set before the camera starts, so the login and session answers arrive in
        // this form as well as the two queries.
        o.delivery = delivery;
        o.values = {{"Irs", "2000"}, {"AIrsSw", "On"}};
        HcRopCamera cam(o);
        auto s = session_for(cam);
        auto r = connect(s);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(run(hcrop_query_control(s, "$Irs:?")).value(), "2000");
        EXPECT_EQ(run(hcrop_query_control(s, "$AIrsSw:?")).value(), "On");
        disconnect(s);
    }
}

TEST_F(HcRopSessionTest, ReaderDropsOversizeGarbageAndCarriesOn)
{
    auto o = camera_at("127.0.0.47");
    o.values = {{"Irs", "2000"}};
    HcRopCamera cam(o);
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    // The garbage is switched on after connect, so that it lands in front of the query's answer
    // and not in the login.
    cam.configure([](HcRopCameraOptions& o) { o.garbage_before_next_answer = true; });
    auto q = run(hcrop_query_control(s, "$Irs:?"));
    ASSERT_TRUE(q.ok()) << q.error();
    EXPECT_EQ(*q, "2000");
    // A second query shows that the reader is back in step and did not merely find one good answer
    // among the discarded bytes.
    EXPECT_EQ(run(hcrop_query_control(s, "$Irs:?")).value(), "2000");
    disconnect(s);
}

TEST_F(HcRopSessionTest, QueryAnswersAndErrors)
{
    auto o = camera_at("127.0.0.48");
    // These values cover three answers: sATW loses its leading s and is returned as ATW, an empty
    // text is a valid value and not an error, and Off comes back unchanged.
    o.values = {{"WBalSel", "sATW"}, {"NdFil", ""}, {"AFcSw", "Off"}};
    HcRopCamera cam(o);
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    EXPECT_EQ(run(hcrop_query_control(s, "$WBalSel:?")).value(), "ATW");
    EXPECT_EQ(run(hcrop_query_control(s, "$NdFil:?")).value(), "");
    EXPECT_EQ(run(hcrop_query_control(s, "$AFcSw:?")).value(), "Off");
    // ShtFix has no entry in the values above. The error names the bare control, without the
    // dollar sign and the :? of the query.
    EXPECT_EQ(run(hcrop_query_control(s, "$ShtFix:?")).error(), "ShtFix: this camera has no such control");

    cam.configure([](HcRopCameraOptions& o) { o.answer_controls = false; });
    app_clock().set_speed(10);
    // The link is still up here, so the query has to wait out its limit. After the disconnect the
    // same query fails with a different text.
    EXPECT_EQ(run(hcrop_query_control(s, "$Irs:?")).error(), "Irs: no answer");
    app_clock().set_speed(1);
    disconnect(s);
    EXPECT_EQ(run(hcrop_query_control(s, "$Irs:?")).error(), "Not connected");
}

TEST_F(HcRopSessionTest, RangesAreLearnedAtConnectAndClampValues)
{
    auto o = camera_at("127.0.0.48");
    // An answer without the leading i is no range, so RGain gets none. The s before BGain's answer
    // is taken off first, and i30,-30 is then kept in the order the camera gave.
    o.ranges = {{"Irs", "i1695,8000"}, {"RGain", "0,255"}, {"BGain", "si30,-30"}};  // MPed: "!"
    HcRopCamera cam(o);
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    EXPECT_EQ(s->control_range("Irs"), (HcRopRange{1695, 8000}));
    EXPECT_EQ(s->control_range("RGain"), std::nullopt);
    EXPECT_EQ(s->control_range("BGain"), (HcRopRange{30, -30}));
    EXPECT_EQ(s->control_range("MPed"), std::nullopt);

    // RGain 99 passes because there is no range to apply, not because it lies within 0 to 255.
    // BGain shows that a reversed range still limits both sides: 31 becomes 30 and -31 becomes
    // -30.
    struct Case {
        const char* name;
        std::int32_t value, expected;
    } cases[] = {
        {"Irs", 100, 1695}, {"Irs", 9000, 8000}, {"Irs", 4000, 4000}, {"RGain", 99, 99},
        {"BGain", 31, 30},  {"BGain", -31, -30}, {"MPed", -100, -100}, {"Unknown", 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        EXPECT_EQ(run(hcrop_clamp_to_range(s, c.name, c.value)), c.expected);
    }
    disconnect(s);
}

TEST_F(HcRopSessionTest, ReaderKeepsGainAndPedestalReadings)
{
    auto o = camera_at("127.0.0.49");
    o.values = {{"RGain", "-12"}, {"BGain", "s7"}, {"MPed", "!"}};
    HcRopCamera cam(o);
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    // Connect asks for ranges, not for values, so there is no gain reading until a query is
    // answered.
    EXPECT_EQ(s->readings().red_gain, std::nullopt);
    (void)run(hcrop_query_control(s, "$RGain:?"));
    (void)run(hcrop_query_control(s, "$BGain:?"));
    (void)run(hcrop_query_control(s, "$MPed:?"));
    auto r = s->readings();
    EXPECT_EQ(r.red_gain, -12);
    EXPECT_EQ(r.blue_gain, 7);
    // The answer ! is not a number and leaves the reading empty. A 0 here would look like a real
    // pedestal setting.
    EXPECT_EQ(r.master_pedestal, std::nullopt);

    // Two answers in one read both land, in order.
    cam.send_to_clients(
        "<P2Control><CamCtl>$MPed:5</CamCtl></P2Control><P2Control><CamCtl>$MPed:-6</CamCtl></P2Control>"
        "<P2Control><CamCtl>$RGain:3</CamCtl></P2Control>");
    // RGain is the last of the three messages. Once it reads 3 both pedestal values have been
    // handled, so the next check needs no wait and must find the later one, -6.
    EXPECT_TRUE(eventually([&] { return s->readings().red_gain == 3; }));
    EXPECT_EQ(s->readings().master_pedestal, -6);
    disconnect(s);
}

TEST_F(HcRopSessionTest, KeepAliveAndFocusStop)
{
    HcRopCamera cam(camera_at("127.0.0.49"));
    // The speed is raised before connect so that the keep-alive timer runs fast from its first
    // round.
    app_clock().set_speed(20);
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    // Two are needed to show that the message repeats.
    EXPECT_TRUE(cam.wait_until([](const HcRopCameraRecord& r) { return count(r.controls, "$KpAlive:?") >= 2; }));

    // The steady clock is used on purpose: the 250 ms are real time, which at this speed is 5 s on
    // the app clock.
    const auto started = std::chrono::steady_clock::now();
    auto stop = hcrop_focus_stop_task(s);
    // Joining waits for the task to end, so the time measured covers its delay as well as the
    // sending.
    run(stop.join());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_TRUE(cam.wait_until([](const HcRopCameraRecord& r) { return has(r.controls, "$FcSpd:=0"); }));
    disconnect(s);
    app_clock().set_speed(1);
}

TEST_F(HcRopSessionTest, AWriteTheCameraDoesNotTakeRunsIntoItsDeadline)
{
    HcRopCamera cam(camera_at("127.0.0.40"));
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    // The connection stays open but the camera stops reading, so the written data piles up in the
    // socket buffers.
    cam.pause_reading(true);
    app_clock().set_speed(20);
    const std::string big = "$Pad:=" + std::string(1 << 20, '0');
    Result<void> r;
    // The first writes may succeed, because the system's buffers take them. Each is about 1 MiB,
    // so up to 64 of them should fill the buffers, and the write that gets stuck then runs into
    // its deadline.
    for (int i = 0; i < 64 && r.ok(); ++i) r = run(hcrop_send_control(s, big));
    app_clock().set_speed(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Lost the camera: Connection timed out");
    // Half a message may be on the wire: the link is finished.
    EXPECT_EQ(run(hcrop_send_control(s, "$KpAlive:?")).error(), "Not connected");
    // The camera has to read again to notice that the connection was closed, or the wait below
    // could not finish.
    cam.pause_reading(false);
    disconnect(s);
    EXPECT_TRUE(cam.wait_until([](const HcRopCameraRecord& r) { return r.open_connections == 0; }));
}

TEST_F(HcRopSessionTest, AClosedConnectionIsALostCamera)
{
    HcRopCamera cam(camera_at("127.0.0.40"));
    auto s = session_for(cam);
    ASSERT_TRUE(connect(s).ok());
    cam.close_clients();
    Result<void> r;
    // A write just after the other side has closed can still succeed, since the system accepts the
    // bytes before it learns of the close. The loop therefore tries up to 100 times with 5 ms
    // between.
    for (int i = 0; i < 100 && r.ok(); ++i) {
        r = run(hcrop_send_control(s, "$KpAlive:?"));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(r.ok());
    // Only the start is compared, because the system's reason after it may differ, for example a
    // reset or a broken pipe.
    EXPECT_EQ(r.error().rfind("Lost the camera: ", 0), 0u) << r.error();
    disconnect(s);
}

TEST_F(HcRopSessionTest, DroppingASessionClosesItsConnection)
{
    HcRopCamera cam(camera_at("127.0.0.40"));
    {
        // The session is released at the end of this block without a disconnect. Its connection
        // can close only if no background task, such as the reader or the keep-alive, keeps the
        // session alive.
        auto s = session_for(cam);
        ASSERT_TRUE(connect(s).ok());
        ASSERT_EQ(cam.record().open_connections, 1u);
    }
    EXPECT_TRUE(cam.wait_until([](const HcRopCameraRecord& r) { return r.open_connections == 0; }));
}

}  // namespace
