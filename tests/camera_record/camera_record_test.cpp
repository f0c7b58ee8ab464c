// The card recording switch, the card state read and the websocket messages, against the
// simulated OBSBOT camera on 127.0.61.20..39.
#include "camera_http/record/camera_record.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;
using sim::ObsbotAnswer;

namespace {

// Covers three things read from or sent to the camera: the switch that starts and stops card
// recording, the card state taken from the setting info, and the recording messages of the
// websocket. The parsing rules are tested as plain functions on tables of bodies, and the requests
// run through RecordFixture's runtime against simulated cameras. The camera's own state and its
// request log show what really arrived.
struct RecordFixture : ::testing::Test {
    Runtime rt{2, 1};
};

TEST_F(RecordFixture, TheSwitchStartsAndStopsTheCardRecording)
{
    sim::ObsbotCamera cam({.address = "127.0.61.20"});
    auto on = run_task(rt, camera_record_control(" 127.0.61.20 ", true));
    ASSERT_TRUE(on) << on.error();
    // The camera's state is checked between the two commands, so a switch that reports success
    // without any effect fails here.
    EXPECT_TRUE(cam.recording());
    auto off = run_task(rt, camera_record_control("127.0.61.20", false));
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(cam.recording());
    const auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/camera/sdk/record/control");
    EXPECT_EQ(reqs[0].body, R"({"recording":"on"})");
    EXPECT_EQ(reqs[1].body, R"({"recording":"off"})");
}

TEST_F(RecordFixture, TheSwitchJudgesTheStatusAndQuotesTheDetail)
{
    sim::ObsbotCamera cam({.address = "127.0.61.21"});
    struct Case {
        bool on;
        ObsbotAnswer answer;
        std::optional<std::string> error;  // nothing: success
    };
    // The status alone decides. A 2xx is a success even if the body is empty, is no JSON or holds
    // a code of 500. For other statuses the body supplies only the reason, and only when "detail"
    // is a string: the number 7 gives "no reason given".
    const Case cases[] = {
        {true, ObsbotAnswer::json(204, ""), std::nullopt},
        {true, ObsbotAnswer::json(200, R"({"code":500,"detail":"ignored"})"), std::nullopt},
        {true, ObsbotAnswer::json(200, "not json"), std::nullopt},
        {true, ObsbotAnswer::json(409, R"({"detail":"no card"})"), "The camera would not start recording (no card)."},
        {true, ObsbotAnswer::json(500, R"({"detail":"busy"})"), "The camera would not start recording (busy)."},
        {false, ObsbotAnswer::json(500, ""), "The camera would not stop recording (no reason given)."},
        {false, ObsbotAnswer::json(500, R"({"code":500})"), "The camera would not stop recording (no reason given)."},
        {false, ObsbotAnswer::json(503, R"({"detail":7})"), "The camera would not stop recording (no reason given)."},
        {false, ObsbotAnswer::json(599, "<html>"), "The camera would not stop recording (no reason given)."},
    };
    for (const auto& c : cases) {
        // Setting the answer again replaces that of the previous case, as method and path are the
        // same.
        cam.set_answer("PUT", "/camera/sdk/record/control", c.answer);
        auto r = run_task(rt, camera_record_control("127.0.61.21", c.on));
        if (c.error) {
            ASSERT_FALSE(r) << c.answer.status << " " << c.answer.body;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            // The operands after << are evaluated only when the check fails, so error() is not
            // read from a successful result.
            EXPECT_TRUE(r) << c.answer.status << " " << c.answer.body << ": " << r.error();
        }
    }
}

TEST_F(RecordFixture, TheSimulatedCameraRefusesAStartWithoutACard)
{
    sim::ObsbotCamera cam({.address = "127.0.61.22"});
    // No answer is set here: the simulated camera itself refuses without a card, and its reason
    // must come through in the text.
    cam.set_card(std::nullopt);
    auto r = run_task(rt, camera_record_control("127.0.61.22", true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The camera would not start recording (no card).");
    EXPECT_FALSE(cam.recording());
}

TEST_F(RecordFixture, NoReplyAndABadHost)
{
    // Nothing listens on 127.0.61.23.
    auto r = run_task(rt, camera_record_control("127.0.61.23", true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The camera did not answer (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(").")) << r.error();

    sim::ObsbotCamera cam({.address = "127.0.61.24"});
    // The camera takes the request and then closes without a reply. The operator gets the same
    // sentence as for an address where nobody listens.
    cam.set_answer("PUT", "/camera/sdk/record/control", ObsbotAnswer::of(ObsbotAnswer::Kind::close));
    auto closed = run_task(rt, camera_record_control("127.0.61.24", true));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("The camera did not answer (")) << closed.error();

    auto bad = run_task(rt, camera_record_control("127.0.61.24/x?", true));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "The camera address \"127.0.61.24/x?\" is not a host name or an IP address.");
    // The camera at this address is running, so a request built from the bad host could have been
    // logged. The count of 1 shows that none was sent.
    EXPECT_EQ(cam.requests().size(), 1u);  // only the closed one
}

TEST(CardReading, FromTheSettingInfoReply)
{
    struct Case {
        std::string body;
        CardReading reading;
    };
    // A card counts as present only with a status of 2 and a whole, positive total, so a status of
    // "2" or a total of 1.5 is not enough. The remaining time is kept even without a card, as in
    // the first row. Negative or fractional times become 0, and only the low 32 bits are kept:
    // 4294967297 is 2^32 + 1 and gives 1.
    const Case cases[] = {
        {R"({"sdcard": {"status": 1, "total": 0, "avail_time": 300}})", {false, 300}},
        {R"({"sdcard": {"status": 2, "total": 30000, "avail_time": 3600}})", {true, 3600}},
        {R"({"language": "en"})", {false, 0}},
        {R"({"sdcard": {"status": 0, "total": 30000, "avail_time": 10}})", {false, 10}},
        {R"({"sdcard": {"status": 2, "total": 1.5, "avail_time": -1}})", {false, 0}},
        {R"({"sdcard": {"status": "2", "total": 30000, "avail_time": 7.5}})", {false, 0}},
        {R"({"sdcard": {"status": 2, "total": 30000, "avail_time": 4294967297}})", {true, 1}},
        {R"({"sdcard": 3})", {false, 0}},
        {R"([1, 2])", {false, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(card_reading_from_reply(nlohmann::json::parse(c.body)), c.reading) << c.body;
}

TEST_F(RecordFixture, TheCardStateRead)
{
    sim::ObsbotCamera cam({.address = "127.0.61.25"});
    // The three values come back as status, total and remaining time; only the last shows up as a
    // number in the reading.
    cam.set_card(sim::ObsbotCard{2, 64000, 5400});
    auto r = run_task(rt, read_card_info("127.0.61.25"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (CardReading{true, 5400}));
    EXPECT_EQ(cam.requests().at(0).method, "GET");
    EXPECT_EQ(cam.requests().at(0).target, "/camera/sdk/setting_info");

    cam.set_card(std::nullopt);
    // A missing card is a successful read with nothing in it, so callers can tell it from a camera
    // that could not be asked.
    EXPECT_EQ(*run_task(rt, read_card_info("127.0.61.25")), (CardReading{false, 0}));

    // The body is valid JSON on purpose: the status must be judged first, or this would be read as
    // "no card".
    cam.set_answer("GET", "/camera/sdk/setting_info", ObsbotAnswer::json(503, R"({"sdcard":{}})"));
    auto refused = run_task(rt, read_card_info("127.0.61.25"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The camera refused the question (HTTP 503 Service Unavailable).");

    cam.set_answer("GET", "/camera/sdk/setting_info", ObsbotAnswer::json(200, "{\"sdcard\": "));
    auto garbled = run_task(rt, read_card_info("127.0.61.25"));
    ASSERT_FALSE(garbled);
    // The camera did reply, so the error must not claim that it was silent. Only the start is
    // checked, which leaves the parser's wording free.
    EXPECT_FALSE(garbled.error().starts_with("The camera did not answer")) << garbled.error();
    // A body that breaks off is an answer that cannot be read: the client's description alone.
    cam.set_answer("GET", "/camera/sdk/setting_info", ObsbotAnswer::of(ObsbotAnswer::Kind::cut_body));
    auto cut = run_task(rt, read_card_info("127.0.61.25"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("The answer from 127.0.61.25:")) << cut.error();

    // No camera was started at this address, so the connection itself fails.
    auto none = run_task(rt, read_card_info("127.0.61.26"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("The camera did not answer (")) << none.error();
}

TEST(RecordMessages, OnlyMessagesWithARecFlagCount)
{
    struct Case {
        std::string text;
        std::optional<RecordMessage> message;
    };
    // "rec" must be a JSON boolean; "yes" and 1 make the whole message not count. "rec_time" is
    // less strict: missing, negative, fractional or quoted, it becomes 0 and the flag is still
    // used. As with the card's time the low 32 bits are kept, so 4294967298, which is 2^32 + 2,
    // gives 2. Text that is not a JSON object gives nothing and raises no error.
    const Case cases[] = {
        {R"({"rec": true, "rec_time": 12})", RecordMessage{true, 12}},
        {R"({"rec": false})", RecordMessage{false, 0}},
        {R"({"rec": false, "rec_time": 0, "other": [1]})", RecordMessage{false, 0}},
        {R"({"rec": true, "rec_time": -3})", RecordMessage{true, 0}},
        {R"({"rec": true, "rec_time": 7.5})", RecordMessage{true, 0}},
        {R"({"rec": true, "rec_time": "12"})", RecordMessage{true, 0}},
        {R"({"rec": true, "rec_time": 4294967298})", RecordMessage{true, 2}},
        {R"({"rec": "yes"})", std::nullopt},
        {R"({"rec": 1})", std::nullopt},
        {R"({"rec_time": 5})", std::nullopt},
        {"not json", std::nullopt},
        {"[true]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_record_message(c.text), c.message) << c.text;
}

}  // namespace
