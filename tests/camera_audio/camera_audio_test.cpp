// The audio change records, the reading and the changes, against the simulated OBSBOT
// camera on 127.0.62.40..59.
#include "camera_http/audio/camera_audio.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;
using sim::ObsbotAnswer;

namespace {

// Audio changes arrive as JSON text, are read into records and then applied to a simulated camera,
// whose recorded requests and later readings are checked. The reader tests go through read_change
// and compare its error texts; the camera tests run read_camera_audio and apply_audio_change as
// tasks on the fixture's runtime. A reading takes one request per setting, and a successful change
// is one PUT followed by such a reading. Scripted answers stay in force until they are cleared or
// replaced, so loops that reuse a camera clear them before each case.
Result<AudioChange> read_change(std::string_view text)
{
    return read_json_text(text, [](const JsonValue& v) { return read_audio_change(v); });
}

TEST(AudioChangeReader, KindsAndTheReadersTexts)
{
    // The "type" that picks the kind may come after the other fields, and an unknown field is
    // skipped. The value stays 150 here: the limit of 100 is applied when the change is sent, not
    // when it is read.
    auto vol = read_change(R"({"value": 150, "type": "volume", "other": [1]})");
    ASSERT_TRUE(vol) << vol.error();
    EXPECT_EQ(vol->kind, AudioChange::Kind::volume);
    EXPECT_EQ(vol->value, 150);
    auto noise = read_change(R"({"type": "noise", "on": true, "level": "strong"})");
    ASSERT_TRUE(noise) << noise.error();
    EXPECT_TRUE(noise->on);
    EXPECT_EQ(noise->level, "strong");

    struct Case {
        const char* text;
        const char* error_prefix;
    };
    // A value must fit its type exactly: 2.5 is not rounded, and 3000000000 is refused because an
    // i32 ends at 2147483647. A repeated field is an error even when both values are the same, as
    // with "type" given twice.
    const Case cases[] = {
        {R"({"type": "mute"})", "missing field `on`"},
        {R"({"value": 3})", "missing field `type`"},
        {R"({"type": "volume"})", "missing field `value`"},
        {R"({"type": "noise", "on": true})", "missing field `level`"},
        {R"({"type": "gain", "on": true})", "unknown variant `gain`, expected one of `volume`, `mute`, `agc`, `noise`, `source`"},
        {R"({"type": "agc", "on": true, "on": false})", "duplicate field `on`"},
        {R"({"type": "agc", "type": "agc", "on": true})", "duplicate field `type`"},
        {R"({"type": "volume", "value": 2.5})", "invalid type: floating point `2.5`, expected i32"},
        {R"({"type": "volume", "value": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"type": "source", "source": 1})", "invalid type: integer `1`, expected a string"},
        {R"([1])", "invalid type: sequence, expected internally tagged enum AudioChange"},
    };
    for (const auto& c : cases) {
        auto r = read_change(c.text);
        ASSERT_FALSE(r) << c.text;
        // rfind with position 0 matches at the very start or not at all, so this is a prefix test;
        // whatever the reader adds after the prefix is not checked.
        EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.text << " → " << r.error();
    }
}

struct AudioFixture : ::testing::Test {
    Runtime rt{2, 1};
};

TEST_F(AudioFixture, ReadsTheFiveSettings)
{
    sim::ObsbotCamera cam({.address = "127.0.62.40"});
    // The spaces around the address are deliberate: the host has to be trimmed before use.
    auto r = run_task(rt, read_camera_audio(" 127.0.62.40 "));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(write_json_value(*r).dump(),
              R"({"volume":80,"mute":false,"agc":true,"noiseReduction":true,"noiseLevel":"medium","source":"micIn"})");
    EXPECT_EQ(cam.requests().size(), 5u);
}

TEST_F(AudioFixture, ReaderTexts)
{
    sim::ObsbotCamera cam({.address = "127.0.62.41"});
    struct Case {
        const char* key;
        ObsbotAnswer answer;
        std::optional<std::string> error;  // nothing: read, check `check`
        std::function<void(const CameraAudio&)> check;
    };
    // Whole volumes outside 0 to 100 are pulled to the nearest end, but 37.5 is an error. Noise
    // reduction without a level reads as "weak", which must come from the reader, since the
    // simulated camera's own default is "medium". A wrong type names the setting in words, a bad
    // HTTP status by its key in the path.
    const Case cases[] = {
        {"volume", ObsbotAnswer::json(200, R"({"volume":250})"), std::nullopt, [](auto& a) { EXPECT_EQ(a.volume, 100); }},
        {"volume", ObsbotAnswer::json(200, R"({"volume":-4})"), std::nullopt, [](auto& a) { EXPECT_EQ(a.volume, 0); }},
        {"enc", ObsbotAnswer::json(200, R"({"enable":false})"), std::nullopt,
         [](auto& a) { EXPECT_EQ(a.noise_level, "weak"); }},
        {"volume", ObsbotAnswer::json(200, R"({"volume":37.5})"), "The camera's volume reply was not understood.", {}},
        {"mute", ObsbotAnswer::json(200, R"({"enable":"yes"})"), "The camera's mute reply was not understood.", {}},
        {"agc", ObsbotAnswer::json(200, R"({})"), "The camera's auto gain reply was not understood.", {}},
        {"enc", ObsbotAnswer::json(200, R"({"enable":1})"), "The camera's noise reduction reply was not understood.", {}},
        {"aux", ObsbotAnswer::json(200, R"({"source":null})"), "The camera's input reply was not understood.", {}},
        {"mute", ObsbotAnswer::json(404, ""), "mute: HTTP 404 Not Found", {}},
        {"aux", ObsbotAnswer::json(599, ""), "aux: HTTP 599 <unknown status code>", {}},
    };
    for (const auto& c : cases) {
        cam.clear_answers();
        // One setting gets the scripted answer while the other four keep the camera's normal
        // replies, so an error can come from this one alone.
        cam.set_answer("GET", std::string("/camera/sdk/audio/input/") + c.key, c.answer);
        auto r = run_task(rt, read_camera_audio("127.0.62.41"));
        if (c.error) {
            ASSERT_FALSE(r) << c.answer.body;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            // The cases that expect an error carry an empty function here, which would throw if
            // called, so this call must stay in the branch without an error.
            c.check(*r);
        }
    }
    // A body that is not JSON: the reader's description.
    cam.clear_answers();
    cam.set_answer("GET", "/camera/sdk/audio/input/agc", ObsbotAnswer::json(200, "{oops"));
    auto bad = run_task(rt, read_camera_audio("127.0.62.41"));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
    // A body that breaks off: the client's description alone, not "no reply".
    cam.clear_answers();
    cam.set_answer("GET", "/camera/sdk/audio/input/agc", ObsbotAnswer::of(ObsbotAnswer::Kind::cut_body));
    auto cut = run_task(rt, read_camera_audio("127.0.62.41"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("The answer from 127.0.62.41:")) << cut.error();
    // A prefix such as "agc: " would put a colon and a space into the text. The colon after the
    // address does not match, because no space follows it.
    EXPECT_EQ(cut.error().find(": "), std::string::npos) << cut.error();
}

TEST_F(AudioFixture, ASilentSettingEndsTheReadingAfterItsTimeOut)
{
    sim::ObsbotCamera cam({.address = "127.0.62.42"});
    cam.set_answer("GET", "/camera/sdk/audio/input/enc", ObsbotAnswer::of(ObsbotAnswer::Kind::silence));
    const auto start = std::chrono::steady_clock::now();
    auto r = run_task(rt, read_camera_audio("127.0.62.42"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The lower bound proves that the reading really waited for the silent setting, about two
    // seconds. The upper bound leaves no room for a second wait of that length, so a retry would
    // fail the test.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
}

TEST_F(AudioFixture, ChangesSendTheirBodyAndReadBack)
{
    sim::ObsbotCamera cam({.address = "127.0.62.43"});
    struct Case {
        const char* change;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {R"({"type":"volume","value":150})", "/camera/sdk/audio/input/volume", R"({"volume":100})"},
        {R"({"type":"volume","value":-5})", "/camera/sdk/audio/input/volume", R"({"volume":0})"},
        {R"({"type":"mute","on":true})", "/camera/sdk/audio/input/mute", R"({"enable":true})"},
        {R"({"type":"agc","on":false})", "/camera/sdk/audio/input/agc", R"({"enable":false})"},
        {R"({"type":"noise","on":true,"level":"strong"})", "/camera/sdk/audio/input/enc", R"({"enable":true,"level":"strong"})"},
        {R"({"type":"source","source":"LineIn"})", "/camera/sdk/audio/input/aux", R"({"source":"LineIn"})"},
    };
    for (const auto& c : cases) {
        cam.clear_requests();
        auto r = run_task(rt, apply_audio_change("127.0.62.43", *read_change(c.change)));
        ASSERT_TRUE(r) << r.error();
        const auto reqs = cam.requests();
        // Six requests are the PUT and the five of the reading back. The record was cleared before
        // the change, so index 0 is the PUT.
        ASSERT_EQ(reqs.size(), 6u) << c.change;
        EXPECT_EQ(reqs[0].method, "PUT");
        EXPECT_EQ(reqs[0].path, c.path);
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(reqs[0].content_type, "application/json");
    }
    auto last = run_task(rt, read_camera_audio("127.0.62.43"));
    ASSERT_TRUE(last);
    // The camera keeps its state between the cases, so this shows their sum: the volume is 0
    // because -5 came after 150, and the level is "strong" from the noise change.
    EXPECT_EQ(write_json_value(*last).dump(),
              R"({"volume":0,"mute":true,"agc":false,"noiseReduction":true,"noiseLevel":"strong","source":"LineIn"})");
}

TEST_F(AudioFixture, RefusedChanges)
{
    sim::ObsbotCamera cam({.address = "127.0.62.44"});
    struct Case {
        const char* change;
        std::optional<ObsbotAnswer> answer;
        std::string error;
        std::size_t requests;
    };
    // The first two changes are refused before anything is sent, since the names are matched with
    // their exact case: "LineIn" passes and "lineIn" does not. The other two reach the camera and
    // stop after the PUT, with no reading back. A code in a 200 reply is quoted with its whole
    // body, while a bad HTTP status is reported without it.
    const Case cases[] = {
        {R"({"type":"noise","on":true,"level":"Strong"})", std::nullopt,
         "Noise reduction level must be weak, medium or strong, not \"Strong\".", 0},
        {R"({"type":"source","source":"lineIn"})", std::nullopt, "Audio input must be micIn or LineIn, not \"lineIn\".", 0},
        {R"({"type":"mute","on":true})", ObsbotAnswer::json(200, R"({"code":500,"msg":"busy"})"),
         R"(The camera refused the change: {"code":500,"msg":"busy"})", 1},
        {R"({"type":"mute","on":true})", ObsbotAnswer::json(503, R"({"detail":"busy"})"),
         "The camera refused the change (HTTP 503 Service Unavailable).", 1},
    };
    for (const auto& c : cases) {
        cam.clear_answers();
        cam.clear_requests();
        if (c.answer) cam.set_answer("PUT", "/camera/sdk/audio/input/mute", *c.answer);
        auto r = run_task(rt, apply_audio_change("127.0.62.44", *read_change(c.change)));
        ASSERT_FALSE(r) << c.change;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(cam.requests().size(), c.requests) << c.change;
    }
    // 204 without a body fails the JSON reading; a reply without "code" is accepted.
    cam.set_answer("PUT", "/camera/sdk/audio/input/mute", ObsbotAnswer::json(204, ""));
    EXPECT_FALSE(run_task(rt, apply_audio_change("127.0.62.44", *read_change(R"({"type":"mute","on":true})"))));
    cam.set_answer("PUT", "/camera/sdk/audio/input/mute", ObsbotAnswer::json(200, R"({"ok":1})"));
    // The scripted answer covers the PUT alone, so the reading that follows gets the camera's
    // normal replies and the change can succeed.
    EXPECT_TRUE(run_task(rt, apply_audio_change("127.0.62.44", *read_change(R"({"type":"mute","on":true})"))));
}

}  // namespace
