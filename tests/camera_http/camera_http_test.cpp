// Camera HTTP access: which channels have the interface, how hosts become URLs (and which
// hosts are refused before anything is sent), the status and failure texts, the reply
// rules, and a request against the simulated OBSBOT camera on 127.0.61.1..19.
#include "camera_http/client/camera_http.hpp"
#include "camera_http/client/camera_url.hpp"
#include "desk/records.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;

namespace {

// Checks the HTTP layer from its plain functions up to whole requests: configs become hosts, hosts
// become URLs, reply bodies become typed values, and failures become texts for the operator. Most
// tests are tables whose rows are streamed into the assertion, so a failure names its input. The
// request tests share CameraRequestFixture and start a simulated camera on a loopback address of
// their own. They then compare the requests the camera logged with what the client was asked to
// send.
ChannelConfig channel(ProtocolKind kind, bool enabled, std::string host)
{
    ChannelConfig c;
    c.protocol_kind = kind;
    c.is_enabled = enabled;
    c.host = std::move(host);
    return c;
}

TEST(CameraHost, OnlyEnabledObsbotTail2ChannelsWithAHostHaveOne)
{
    struct Case {
        ChannelConfig config;
        std::optional<std::string> host;
    };
    // Blanks, tabs and line ends are trimmed from both ends, while a port stays part of the host.
    // A host that is empty after trimming gives no value at all, not an empty string, so callers
    // have one "no camera" case to test for.
    const Case cases[] = {
        {channel(ProtocolKind::obsbotTail2, true, " 10.0.0.5 "), "10.0.0.5"},
        {channel(ProtocolKind::obsbotTail2, true, "\tcam-2.local\n"), "cam-2.local"},
        {channel(ProtocolKind::obsbotTail2, true, "10.0.0.5:8080"), "10.0.0.5:8080"},
        {channel(ProtocolKind::obsbotTail2, false, "10.0.0.5"), std::nullopt},
        {channel(ProtocolKind::obsbotTailAir, true, "10.0.0.5"), std::nullopt},
        {channel(ProtocolKind::genericVisca, true, "10.0.0.5"), std::nullopt},
        {channel(ProtocolKind::obsbotTail2, true, "   "), std::nullopt},
        {channel(ProtocolKind::obsbotTail2, true, ""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http_camera_host_of(c.config), c.host) << c.config.host;
}

TEST(CameraUrls, HostsBecomeUrlsWithoutAnAddedPort)
{
    struct Case {
        std::string host, path, url;
    };
    // A port appears in the URL only if the host text had one. IPv6 addresses keep their brackets,
    // without which their colons could not be told from the one before a port. The query in the
    // last row must pass through unescaped.
    const Case cases[] = {
        {" 10.0.0.5 ", "/camera/sdk/device_info", "http://10.0.0.5/camera/sdk/device_info"},
        {"10.0.0.5:8080", "/camera/sdk/record/control", "http://10.0.0.5:8080/camera/sdk/record/control"},
        {"cam-2.local", "/", "http://cam-2.local/"},
        {"[fe80::1]", "/camera/sdk/range", "http://[fe80::1]/camera/sdk/range"},
        {"[fe80::1]:81", "/camera/sdk/range", "http://[fe80::1]:81/camera/sdk/range"},
        {"10.0.0.5", "/camera/album/filelist?offset=0&count=20&seek=newest&filter=video",
         "http://10.0.0.5/camera/album/filelist?offset=0&count=20&seek=newest&filter=video"},
    };
    for (const auto& c : cases) {
        auto u = camera_http_url(c.host, c.path);
        // This has to be an ASSERT, because the next line reads the URL. The streamed operands are
        // evaluated only on failure, so error() is read only when there is one.
        ASSERT_TRUE(u) << c.host << ": " << u.error();
        EXPECT_EQ(std::string(u->buffer()), c.url);
    }
    // A name that begins like an IPv4 address stays a name.
    auto odd = camera_http_url("0.0.0.5detail0085", "/");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->host_type(), boost::urls::host_type::name);
    EXPECT_EQ(odd->encoded_host(), "0.0.0.5detail0085");
    EXPECT_EQ(odd->encoded_target(), "/");
    // The websocket URL follows the same host rules, trimming included, but the path is fixed to
    // /ws/ and the caller gives only the host.
    auto ws = camera_ws_url("  10.0.0.5:8080 ");
    ASSERT_TRUE(ws);
    EXPECT_EQ(std::string(ws->buffer()), "ws://10.0.0.5:8080/ws/");
    EXPECT_EQ(std::string(camera_ws_url("cam")->buffer()), "ws://cam/ws/");
}

// A host could otherwise carry a path, credentials or another host into the URL.
TEST(CameraUrls, HostsThatAreNotAHostNameOrAnAddressAreRefused)
{
    // Each entry breaks the host in its own way: an added path, user, fragment, query or scheme, a
    // port that is empty, zero, one above 65535 or not a number, a bracket left open or without an
    // IPv6 address in it, and a percent escape. The last one holds a CR LF, which would begin a
    // new header line in the request.
    for (const std::string host : {"", "10.0.0.5/evil", "user@10.0.0.5", "10.0.0.5#x", "10.0.0.5?a=b", "a b",
                                   "http://10.0.0.5", "10.0.0.5:", "10.0.0.5:0", "10.0.0.5:65536", "10.0.0.5:8o",
                                   "[fe80::1", "[nothost]:80", "cam%2fx", "cam\r\nX-Evil: 1"}) {
        auto u = camera_http_url(host, "/camera/sdk/device_info");
        // The conditional reads the buffer only if a URL was wrongly produced, which is the case
        // where the message is needed.
        EXPECT_FALSE(u) << host << " gave " << std::string(u ? u->buffer() : "");
        EXPECT_FALSE(camera_ws_url(host)) << host;
    }
    // The refusal quotes the host as it was given, so the operator can see which characters were
    // typed.
    EXPECT_EQ(camera_http_url("a b", "/").error(), "The camera address \"a b\" is not a host name or an IP address.");
}

TEST(CameraReplies, StatusTextsAndRefusalReasons)
{
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    // A code without a known name still gives a usable text: the number stays and a fixed phrase
    // takes the place of the name.
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
    EXPECT_EQ(camera_texts::question_refused(503), "The camera refused the question (HTTP 503 Service Unavailable).");
    EXPECT_EQ(camera_texts::change_refused_status(404), "The camera refused the change (HTTP 404 Not Found).");
    EXPECT_EQ(camera_texts::setting_http_status("record/quality", 500), "record/quality: HTTP 500 Internal Server Error");
    // The reply is written out again from the parsed JSON, not copied from the raw body, so the
    // blank after the comma is gone in the expected text.
    EXPECT_EQ(camera_texts::change_refused_code(nlohmann::json::parse(R"({"code":1, "msg":"x"})")),
              R"(The camera refused the change: {"code":1,"msg":"x"})");
    EXPECT_EQ(camera_texts::reply_not_understood("volume"), "The camera's volume reply was not understood.");
    // The flag tells which command was refused, true for start and false for stop, and picks the
    // verb in the sentence.
    EXPECT_EQ(camera_texts::recording_refused(true, "busy"), "The camera would not start recording (busy).");
    EXPECT_EQ(camera_texts::recording_refused(false, "no reason given"),
              "The camera would not stop recording (no reason given).");

    struct Case {
        std::string body, reason;
    };
    // Only a string under "detail" in a JSON object counts as a reason. A number there, another
    // key, an array, an empty body and HTML all fall back to the same phrase, so an odd error body
    // never hides the refusal itself.
    const Case cases[] = {
        {R"({"detail":"busy"})", "busy"},
        {R"({"detail":17})", "no reason given"},
        {R"({"code":500})", "no reason given"},
        {"", "no reason given"},
        {"<html>busy</html>", "no reason given"},
        {R"(["busy"])", "no reason given"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_reason(reply_json_or_none(c.body)), c.reason) << c.body;
    // Unlike reply_json_or_none, reply_json reports unreadable text as an error, and that error
    // must carry a description.
    EXPECT_FALSE(reply_json(""));
    EXPECT_FALSE(reply_json("{\"a\":").error().empty());
}

TEST(CameraReplies, WholeNumbersAreNonNegativeIntegers)
{
    // "e" is 2^64 - 1, the largest value the type can hold, and "g" checks that a zero is told
    // apart from a member that is not given.
    const auto j = nlohmann::json::parse(
        R"({"a": 12, "b": -3, "c": 7.5, "d": "12", "e": 18446744073709551615, "f": true, "g": 0})");
    auto whole_number = [&j](std::string_view key) { return reply_member<std::uint64_t>(j, key); };
    EXPECT_EQ(whole_number("a"), 12u);
    // Nothing is converted to make it fit: -3 does not wrap round to a huge number, 7.5 is not cut
    // to 7, "12" is not parsed and true does not count as 1.
    EXPECT_EQ(whole_number("b"), std::nullopt);
    EXPECT_EQ(whole_number("c"), std::nullopt);
    EXPECT_EQ(whole_number("d"), std::nullopt);
    EXPECT_EQ(whole_number("e"), 18446744073709551615u);
    EXPECT_EQ(whole_number("f"), std::nullopt);
    EXPECT_EQ(whole_number("g"), 0u);
    EXPECT_EQ(whole_number("missing"), std::nullopt);
}

// Each type takes only its own kind of member; anything else, and any reply that is not
// an object, counts as not given.
TEST(CameraReplies, MembersAreReadByTheirType)
{
    const auto j = nlohmann::json::parse(
        R"({"t": "x", "y": true, "n": -3, "u": 18446744073709551615, "f": 7.5, "o": {"k": 1}, "l": [1], "z": null})");
    EXPECT_EQ(reply_member<std::string>(j, "t"), "x");
    EXPECT_EQ(reply_member<bool>(j, "y"), true);
    EXPECT_EQ(reply_member<std::int64_t>(j, "n"), -3);
    // An unsigned value too large for the signed type is held at 9223372036854775807. A plain cast
    // of 2^64 - 1 would give -1.
    EXPECT_EQ(reply_member<std::int64_t>(j, "u"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(reply_member<double>(j, "f"), 7.5);
    // A double accepts whole numbers too, but not the other way round: the loop below expects 7.5
    // to be refused as an integer.
    EXPECT_EQ(reply_member<double>(j, "n"), -3.0);
    for (const char* key : {"t", "y", "f", "o", "l", "z", "missing"})
        EXPECT_EQ(reply_member<std::int64_t>(j, key), std::nullopt) << key;
    for (const char* key : {"y", "n", "o", "z"}) EXPECT_EQ(reply_member<std::string>(j, key), std::nullopt) << key;
    EXPECT_EQ(reply_member<bool>(j, "n"), std::nullopt);
    EXPECT_EQ(reply_member<double>(j, "t"), std::nullopt);
    // The comparison is by address: the result points into j itself and is no copy, so it may be
    // used only while j lives and is unchanged.
    EXPECT_EQ(reply_object(j, "o"), &j["o"]);
    EXPECT_EQ(reply_object(j, "l"), nullptr);
    EXPECT_EQ(reply_list(j, "l"), &j["l"]);
    EXPECT_EQ(reply_list(j, "o"), nullptr);
    // An array, a string and null stand for replies that are valid JSON but no object. The first
    // two contain the text "t", which must not be mistaken for a key.
    for (const auto& other : {nlohmann::json::parse(R"(["t"])"), nlohmann::json("t"), nlohmann::json()}) {
        EXPECT_EQ(reply_member<std::string>(other, "t"), std::nullopt);
        EXPECT_EQ(reply_object(other, "o"), nullptr);
    }
}

TEST(CameraFailures, TheThreeFormsOfAClientFailure)
{
    CameraHttpFailure f;
    f.http.description = "Could not connect to 10.0.0.5:80";
    f.http.causes = {"Connection refused"};
    // wrapped() puts the description into a sentence for the operator, chained() appends the
    // causes after a colon, and bare() gives the description alone.
    EXPECT_EQ(f.wrapped(), "The camera did not answer (Could not connect to 10.0.0.5:80).");
    EXPECT_EQ(f.chained(), "Could not connect to 10.0.0.5:80: Connection refused");
    EXPECT_EQ(f.bare(), "Could not connect to 10.0.0.5:80");
    // With refused_host set, no request was made, so there is no client error to describe and all
    // three forms return the refusal text unchanged.
    CameraHttpFailure refused{"The camera address \"a/b\" is not a host name or an IP address.", {}};
    EXPECT_EQ(refused.wrapped(), *refused.refused_host);
    EXPECT_EQ(refused.chained(), *refused.refused_host);
    EXPECT_EQ(refused.bare(), *refused.refused_host);
}

// The tests keep their cameras as local variables, so each camera is gone before the runtime is
// destroyed. The client is only referred to, not owned.
struct CameraRequestFixture : ::testing::Test {
    Runtime rt{2, 1};
    const HttpClient& client = camera_module_client();
};

TEST_F(CameraRequestFixture, SendsCompactJsonBodiesToTheHostsPort)
{
    sim::ObsbotCamera cam({.address = "127.0.61.1", .port = 0});
    // The host text is all the request gets to find the camera by, so cam.host() has to carry the
    // port. The added blanks check that trimming happens on this path as well.
    auto reply = run_task(rt, send_camera_request(client, " " + cam.host() + " ", camera_endpoints::record_control,
                                                  nlohmann::json{{"recording", "on"}}));
    ASSERT_TRUE(reply) << reply.error().chained();
    EXPECT_EQ(reply->status, 200);
    const auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/camera/sdk/record/control");
    EXPECT_EQ(reqs[0].body, R"({"recording":"on"})");
    EXPECT_EQ(reqs[0].content_type, "application/json");

    auto info = run_task(rt, send_camera_request(client, cam.host(), camera_endpoints::device_info));
    ASSERT_TRUE(info);
    EXPECT_TRUE(reply_json(info->body));
    // The log keeps both requests, so index 1 is the second one. A request made without JSON must
    // have an empty body.
    EXPECT_EQ(cam.requests().at(1).body, "");
}

TEST_F(CameraRequestFixture, ARefusedHostSendsNothing)
{
    sim::ObsbotCamera cam({.address = "127.0.61.2"});
    // The trailing "?" matters: pasted in front of the endpoint's path, it would turn that path
    // into a query and send the request to another address on the camera. The empty log below
    // shows that the refusal came first.
    auto reply = run_task(rt, send_camera_request(client, "127.0.61.2/camera/sdk/device_info?",
                                                  camera_endpoints::record_control, nlohmann::json{{"recording", "on"}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().wrapped(),
              "The camera address \"127.0.61.2/camera/sdk/device_info?\" is not a host name or an IP address.");
    EXPECT_EQ(cam.requests().size(), 0u);
}

TEST_F(CameraRequestFixture, NoReplyIsAClientFailureAndATimeOutBoundsTheWholeExchange)
{
    // Nothing listens on 127.0.61.3: refused at once.
    auto refused = run_task(rt, send_camera_request(client, "127.0.61.3", camera_endpoints::device_info));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().wrapped().starts_with("The camera did not answer (")) << refused.error().wrapped();
    // An empty refused_host is how callers tell a camera that could not be reached from an address
    // that was never tried.
    EXPECT_FALSE(refused.error().refused_host);

    sim::ObsbotCamera cam({.address = "127.0.61.4"});
    cam.set_answer("GET", "/camera/sdk/device_info", sim::ObsbotAnswer::of(sim::ObsbotAnswer::Kind::silence));
    // The time limit belongs to the endpoint, so a copy with 300 ms keeps the test short. The 2 s
    // bound below leaves room for a busy machine.
    const CameraEndpoint quick{HttpMethod::get, "/camera/sdk/device_info", 300ms};
    const auto start = std::chrono::steady_clock::now();
    auto silent = run_task(rt, send_camera_request(client, cam.host(), quick));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().http.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
