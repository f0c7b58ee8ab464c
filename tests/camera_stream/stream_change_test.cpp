// Changing the output and recording settings: the change reader, the format check, and
// each kind's requests with the pauses between them, against the simulated OBSBOT camera
// on 127.0.64.1..9 with the application clock running fast.
#include "camera_http/stream/stream_change.hpp"
#include "core/clock.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;
using sim::ObsbotAnswer;

namespace {

// Folds every outcome into one string so that a table row needs a single expected text. Success
// gives kind, number and text separated by spaces, and the unused ones show as 0 or nothing:
// "frameRate 50 " ends in a space because its text is empty.
std::string read_result(std::string_view text)
{
    auto v = parse_json(text);
    // The prefix keeps a JSON syntax error from being mistaken for one of the reader's own
    // messages.
    if (!v) return "parse: " + v.error();
    try {
        // The reader reports a refusal by throwing. Repeated keys come back as its own "duplicate
        // field" errors, so the parsed value has to keep both copies of a key.
        const StreamChange c = read_stream_change(*v);
        // The kind's numeric value is the index here, so the name table must stay in the order of
        // the enum.
        return std::string(stream_change_kind_names[static_cast<std::size_t>(c.kind)]) + " " + std::to_string(c.number) +
               " " + c.text;
    } catch (const JsonReadError& e) {
        return e.message();
    }
}

TEST(StreamChangeReader, Texts)
{
    struct Case {
        const char* json;
        const char* result;
    };
    // The reader checks shape, not meaning: "NDI" in capitals passes here and is refused only when
    // the change is carried out. Numbers must be whole and fit 32 unsigned bits, so 4294967295 is
    // taken, 4294967296 is an invalid value, and 1080.0 is an invalid type although it is whole. A
    // field that the kind does not use is skipped even with a wrong type, as recordBest shows, and
    // for recordQuality a "value" does not stand in for "height".
    const Case cases[] = {
        // Accepted: "type" anywhere, other keys skipped, the two kinds without a field.
        {R"({"value":50,"type":"frameRate","extra":[1]})", "frameRate 50 "},
        {R"({"type":"output","value":"NDI"})", "output 0 NDI"},
        {R"({"type":"recordQuality","height":4294967295})", "recordQuality 4294967295 "},
        {R"({"type":"recordMatch","height":-0})", "recordMatch 0 "},
        {R"({"type":"recordBest","value":"x","height":"y"})", "recordBest 0 "},
        {R"({"type":"recordMatchAll"})", "recordMatchAll 0 "},
        {R"({"type":"recordCodec","value":"h264"})", "recordCodec 0 h264"},
        {R"({"type":"height","value":2160})", "height 2160 "},
        // The change as a whole.
        {R"([])", "invalid type: sequence, expected internally tagged enum StreamChange"},
        {R"("output")", "invalid type: string \"output\", expected internally tagged enum StreamChange"},
        {R"({})", "missing field `type`"},
        {R"({"type":"output","type":"height","value":1})", "duplicate field `type`"},
        {R"({"type":5})", "invalid type: integer `5`, expected internally tagged enum StreamChange"},
        {R"({"type":"Output"})", "unknown variant `Output`, expected one of `output`, `height`, `frameRate`, "
                                 "`recordQuality`, `recordBest`, `recordMatchAll`, `recordMatch`, `recordCodec`"},
        // The kind's field.
        {R"({"type":"output"})", "missing field `value`"},
        {R"({"type":"recordQuality","value":1080})", "missing field `height`"},
        {R"({"type":"height","value":720,"value":1080})", "duplicate field `value`"},
        {R"({"type":"output","value":1})", "invalid type: integer `1`, expected struct variant StreamChange::Output"},
        {R"({"type":"recordCodec","value":null})", "invalid type: null, expected struct variant StreamChange::RecordCodec"},
        {R"({"type":"height","value":"1080"})",
         "invalid type: string \"1080\", expected struct variant StreamChange::Height"},
        {R"({"type":"frameRate","value":-1})", "invalid value: integer `-1`, expected struct variant StreamChange::FrameRate"},
        {R"({"type":"recordMatch","height":4294967296})",
         "invalid value: integer `4294967296`, expected struct variant StreamChange::RecordMatch"},
        {R"({"type":"recordQuality","height":1080.0})",
         "invalid type: floating point `1080.0`, expected struct variant StreamChange::RecordQuality"},
        {R"({"type":"height","value":1e3})", "invalid type: floating point `1000.0`, expected struct variant StreamChange::Height"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_result(c.json), c.result) << c.json;
}

TEST(StreamFormat, Texts)
{
    // The width follows from the height: 720 gives 1280, 1080 gives 1920 and 2160 gives 3840. The
    // capital X and P are the form that parse_resolution_text accepts.
    EXPECT_EQ(*check_stream_format(720, 50), "1280X720P50");
    EXPECT_EQ(*check_stream_format(1080, 25), "1920X1080P25");
    EXPECT_EQ(*check_stream_format(2160, 48), "3840X2160P48");
    EXPECT_EQ(check_stream_format(1440, 30).error(), "The camera has no 1440p output; it sends 720, 1080 or 2160.");
    // The height is judged first.
    EXPECT_EQ(check_stream_format(0, 0).error(), "The camera has no 0p output; it sends 720, 1080 or 2160.");
    EXPECT_EQ(check_stream_format(1080, 24).error(), "The camera takes 25, 30, 48, 50 or 60 frames a second, not 24.");
}

// The camera's requests as steps: each PUT with its body, and each reading as one "read";
// with when each step began.
struct Step {
    std::string what;
    // Real time on arrival at the camera, not application time, so expected pauses must be
    // converted before they are compared.
    std::chrono::steady_clock::time_point at;
};
// Reduces the request log to what a change is judged by. A reading that fails at its first request
// still counts as one "read", because the control request was received.
std::vector<Step> steps_of(const std::vector<sim::ObsbotRequest>& requests)
{
    std::vector<Step> out;
    for (const auto& r : requests) {
        if (r.method == "GET") {
            // Every reading asks for the output kind; its other requests belong to it.
            if (r.path == "/camera/sdk/ndi-rtsp-srt/control") out.push_back({"read", r.received});
            continue;
        }
        // Drops the common path prefix, so a PUT to /camera/sdk/record/encoder becomes "PUT
        // record/encoder" followed by its body. The body is compared as exact text, which makes
        // 50.0 different from 50.
        out.push_back({r.method + " " + r.path.substr(std::string_view("/camera/sdk/").size()) + " " + r.body, r.received});
    }
    return out;
}

// One row of the table below. Rows are filled by position, so the member order matters; the last
// two have defaults and a row for a plain success can stop after its steps.
struct ChangeCase {
    const char* name;
    StreamChange change;
    // The camera's settings before the change ("key=json" pairs) and its scripted answers.
    std::vector<std::pair<std::string, std::string>> settings;
    // Runs after the settings are in place and may be left empty.
    std::function<void(sim::ObsbotCamera&)> script;
    // The steps and the pause (application time) that must come before each.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> steps;
    std::string error = {};  // empty: the change succeeds
    // The output kind the camera must hold at the end, checked after failed changes as well as
    // successful ones.
    std::string output_after = "ndi";
};

struct StreamChangeFixture : ::testing::Test {
    // Application time runs ten times faster than real time, so a pause of 1200 ms takes 120 ms in
    // the test.
    static constexpr double speed = 10;
    Runtime rt{2, 1};
    void SetUp() override
    {
        clear_stream_range_cache();
        app_clock().set_speed(speed);
    }
    // The application clock is shared by the whole process, so its normal speed has to be put back
    // for the tests that follow.
    void TearDown() override { app_clock().set_speed(1); }
};

const std::string off = R"(PUT ndi-rtsp-srt/control {"control":"off"})";
const std::string ndi = R"(PUT ndi-rtsp-srt/control {"control":"ndi"})";
using Kind = StreamChange::Kind;

// Runs every row against one camera and checks four things: the result or error, the output the
// camera is left with, the order and bodies of the requests, and the shortest pause before each
// step. A failed ASSERT leaves the whole function, so the rows after it do not run.
TEST_F(StreamChangeFixture, EachKindsRequestsAndPauses)
{
    sim::ObsbotCamera cam({.address = "127.0.64.1"});
    const std::string host = cam.host();
    // The word after the colon comes from "detail" in the camera's answer; an answer that is not
    // JSON, or is empty, gives "no reason given" instead.
    const std::string refused_busy = "The camera refused it (HTTP 400 Bad Request: busy).";
    const auto busy = ObsbotAnswer::json(400, R"({"code":400,"detail":"busy"})");
    // A format write is wrapped in a stop and a restore when the output is running: off, 1200 ms,
    // the format, 600 ms, the old output again. With the output already off, the format is written
    // directly and the output stays off. The half of the format that was not asked for comes from
    // the current reading, so height 1080 on "3840X2160P25" writes "1920X1080P25". Every
    // successful change ends with a 400 ms pause and a second reading, which is why even a height
    // already in use shows two reads and no PUT.
    const std::vector<ChangeCase> cases = {
        {"height with the output running",
         {Kind::height, 1080, ""},
         {{"ndi-rtsp-srt/resolution", R"({"resolution":"3840X2160P25"})"}},
         {},
         {{"read", 0ms},
          {off, 0ms},
          {R"(PUT ndi-rtsp-srt/resolution {"resolution":"1920X1080P25"})", 1200ms},
          {ndi, 600ms},
          {"read", 400ms}}},
        {"height with the output stopped",
         {Kind::height, 1080, ""},
         {{"ndi-rtsp-srt/resolution", R"({"resolution":"3840X2160P25"})"}, {"ndi-rtsp-srt/control", R"({"control":"off"})"}},
         {},
         {{"read", 0ms}, {R"(PUT ndi-rtsp-srt/resolution {"resolution":"1920X1080P25"})", 0ms}, {"read", 400ms}},
         "",
         "off"},
        {"height already sent",
         {Kind::height, 1080, ""},
         {{"ndi-rtsp-srt/resolution", R"({"resolution":"1920X1080P25"})"}},
         {},
         {{"read", 0ms}, {"read", 400ms}}},
        {"frame rate keeps the height; a height that cannot be read counts as 1080",
         {Kind::frameRate, 50, ""},
         {{"ndi-rtsp-srt/resolution", R"({"resolution":"P30"})"}},
         {},
         {{"read", 0ms},
          {off, 0ms},
          {R"(PUT ndi-rtsp-srt/resolution {"resolution":"1920X1080P50"})", 1200ms},
          {ndi, 600ms},
          {"read", 400ms}}},
        {"output, written even when it is the current one",
         {Kind::output, 0, "ndi"},
         {},
         {},
         {{"read", 0ms}, {ndi, 0ms}, {"read", 400ms}}},
        {"a PUT answered 200 with any body is done",
         {Kind::output, 0, "srt"},
         {},
         [](sim::ObsbotCamera& c) { c.set_answer("PUT", "/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::json(200, "<html>")); },
         {{"read", 0ms}, {R"(PUT ndi-rtsp-srt/control {"control":"srt"})", 0ms}, {"read", 400ms}}},
        {"recording quality: format, then the top bitrate of the new format",
         {Kind::recordQuality, 1080, ""},
         {},
         {},
         {{"read", 0ms},
          {off, 0ms},
          {R"(PUT record/resolution {"resolution":"1920X1080P25"})", 1200ms},
          {ndi, 600ms},
          {R"(PUT record/bitrate {"bitrate":50.0})", 600ms},
          {"read", 400ms}}},
        {"recording height already set: only the bitrate",
         {Kind::recordMatch, 2160, ""},
         {},
         {},
         {{"read", 0ms}, {R"(PUT record/bitrate {"bitrate":120.0})", 0ms}, {"read", 400ms}}},
        {"best bitrate; a recording format that cannot be read counts as 1080 at 25",
         {Kind::recordBest, 0, ""},
         {{"record/resolution", R"({"resolution":"unknown"})"}},
         {},
         {{"read", 0ms}, {R"(PUT record/bitrate {"bitrate":50.0})", 0ms}, {"read", 400ms}}},
        {"codec",
         {Kind::recordCodec, 0, "h264"},
         {},
         {},
         {{"read", 0ms}, {R"(PUT record/encoder {"encoder":"h264"})", 0ms}, {"read", 400ms}}},
        {"codec refused once: again with the output stopped",
         {Kind::recordCodec, 0, "h264"},
         {},
         [busy](sim::ObsbotCamera& c) { c.set_answer_for("PUT", "/camera/sdk/record/encoder", 0, 1, busy); },
         {{"read", 0ms},
          {R"(PUT record/encoder {"encoder":"h264"})", 0ms},
          {off, 0ms},
          {R"(PUT record/encoder {"encoder":"h264"})", 1200ms},
          {ndi, 600ms},
          {"read", 400ms}}},
        // Refusals after the current reading: nothing is written.
        {"height 1440", {Kind::height, 1440, ""}, {}, {}, {{"read", 0ms}},
         "The camera has no 1440p output; it sends 720, 1080 or 2160."},
        {"frame rate 24", {Kind::frameRate, 24, ""}, {}, {}, {{"read", 0ms}},
         "The camera takes 25, 30, 48, 50 or 60 frames a second, not 24."},
        {"output in capitals", {Kind::output, 0, "NDI"}, {}, {}, {{"read", 0ms}},
         "The output must be ndi, rtsp, srt or off, not \"NDI\"."},
        {"codec in capitals", {Kind::recordCodec, 0, "H264"}, {}, {}, {{"read", 0ms}},
         "The recording codec is h264 or h265, not \"H264\"."},
        {"recording quality 720", {Kind::recordQuality, 720, ""}, {}, {}, {{"read", 0ms}},
         "Recording quality is HD (1080) or 4K (2160)."},
        {"no top bitrate for the recording format",
         {Kind::recordBest, 0, ""},
         {{"record/resolution", R"({"resolution":"3840X2160P48"})"}},
         {},
         {{"read", 0ms}},
         "The camera did not say what its highest bitrate is."},
        {"no current reading", {Kind::output, 0, "srt"}, {},
         [](sim::ObsbotCamera& c) { c.set_answer("GET", "/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::json(404, "")); },
         {{"read", 0ms}}, "control: HTTP 404 Not Found"},
        // The guarded write: the output comes back whatever the write gave.
        {"format write refused: the output is restored and the write's refusal told",
         {Kind::height, 720, ""},
         {},
         [busy](sim::ObsbotCamera& c) { c.set_answer("PUT", "/camera/sdk/ndi-rtsp-srt/resolution", busy); },
         {{"read", 0ms},
          {off, 0ms},
          {R"(PUT ndi-rtsp-srt/resolution {"resolution":"1280X720P60"})", 1200ms},
          {ndi, 600ms}},
         refused_busy},
        {"a refusal without a readable reason",
         {Kind::recordQuality, 1080, ""},
         {},
         [](sim::ObsbotCamera& c) { c.set_answer("PUT", "/camera/sdk/record/resolution", ObsbotAnswer::json(400, "busy")); },
         {{"read", 0ms}, {off, 0ms}, {R"(PUT record/resolution {"resolution":"1920X1080P25"})", 1200ms}, {ndi, 600ms}},
         "The camera refused it (HTTP 400 Bad Request: no reason given)."},
        {"restore refused: its refusal is told and the output stays stopped",
         {Kind::height, 720, ""},
         {},
         [](sim::ObsbotCamera& c) {
             // The numbers are how many matching requests to let through and how many to answer
             // this way. The first control PUT, which stops the output, therefore works, and the
             // second, which should bring it back, gets the 500.
             c.set_answer_for("PUT", "/camera/sdk/ndi-rtsp-srt/control", 1, 1, ObsbotAnswer::json(500, ""));
         },
         {{"read", 0ms},
          {off, 0ms},
          {R"(PUT ndi-rtsp-srt/resolution {"resolution":"1280X720P60"})", 1200ms},
          {ndi, 600ms}},
         "The camera refused it (HTTP 500 Internal Server Error: no reason given).",
         "off"},
        {"stopping refused: nothing else is written",
         {Kind::height, 720, ""},
         {},
         [busy](sim::ObsbotCamera& c) { c.set_answer("PUT", "/camera/sdk/ndi-rtsp-srt/control", busy); },
         {{"read", 0ms}, {off, 0ms}},
         refused_busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The range may have been cached by the row before, and a cached range would be used in
        // place of the camera's present one.
        clear_stream_range_cache();
        cam.clear_answers();
        // Changes made by earlier rows stay in the camera, so the common starting point is written
        // again each time: output running at 1080 and 60, recording at 2160 and 25.
        cam.set_stream_setting("ndi-rtsp-srt/control", R"({"control":"ndi"})");
        cam.set_stream_setting("ndi-rtsp-srt/resolution", R"({"resolution":"1920X1080P60"})");
        cam.set_stream_setting("record/resolution", R"({"resolution":"3840X2160P25"})");
        cam.set_stream_setting("record/encoder", R"({"encoder":"h265"})");
        // Both heights list only 25 frames a second, with top bitrates of 120 and 50. That is why
        // the row recording at 48 finds no top bitrate.
        cam.set_stream_setting(
            "range", R"({"media":{"3840x2160":[{"fps_value":25,"bitrate_max":120}],"1920x1080":[{"fps_value":25,"bitrate_max":50}]}})");
        // Comes after the common settings so that a row's own values replace them.
        for (const auto& [k, v] : c.settings) cam.set_stream_setting(k, v);
        if (c.script) c.script(cam);
        // Last of the preparation, so the log holds nothing but the requests of the change itself.
        cam.clear_requests();

        // The spaces check that the address is trimmed before it is used to reach the camera.
        auto r = run_task(rt, change_camera_stream(" " + host + " ", c.change));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // This is the output as read back through the client; the camera's own copy is checked
            // separately below.
            EXPECT_EQ(r->output, c.output_after);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        // Asked of the simulator directly, so it also holds for changes that returned an error.
        // After a refused format write the output must be "ndi" again; only a refused restore
        // leaves "off".
        EXPECT_EQ(cam.stream_setting("ndi-rtsp-srt/control"), R"({"control":")" + c.output_after + R"("})");

        const auto seen = steps_of(cam.requests());
        std::vector<std::string> names, expected;
        for (const auto& s : seen) names.push_back(s.what);
        for (const auto& s : c.steps) expected.push_back(s.first);
        // Has to stop the test on a mismatch, because the loop below indexes the expected steps by
        // the position of the seen ones.
        ASSERT_EQ(names, expected);
        // Starts at the second step, since nothing comes before the first; the 0 ms given for a
        // first step is never compared.
        for (std::size_t i = 1; i < seen.size(); ++i) {
            // Converts application time to real time at the current speed: 600 ms becomes 60 ms at
            // speed 10.
            const auto pause = app_clock().real(c.steps[i].second);
            // Only a lower bound is checked, so a slow machine cannot fail the test. It also means
            // that 0 ms says only that no pause is required, not that there was none.
            EXPECT_GE(seen[i].at - seen[i - 1].at, pause) << "before step " << i << ": " << seen[i].what;
        }
    }
}

TEST_F(StreamChangeFixture, ReadBackIsTheResult)
{
    sim::ObsbotCamera cam({.address = "127.0.64.2"});
    // Replaces the default range with one that knows only 1080, so the 50 expected below can come
    // only from the new recording format and not from the 2160 one in use before.
    cam.set_stream_setting("range", R"({"media":{"1920x1080":[{"fps_value":25,"bitrate_max":50}]}})");
    auto r = run_task(rt, change_camera_stream(cam.host(), {Kind::recordQuality, 1080, ""}));
    ASSERT_TRUE(r) << r.error();
    // The recording fields show the new format and its top bitrate, while the output is back at
    // its former kind and format.
    EXPECT_EQ(write_json_value(*r).dump(),
              R"({"output":"ndi","height":1080,"fps":60,"resolution":"1920X1080P60","recordHeight":1080,"recordFps":25,)"
              R"("recordResolution":"1920X1080P25","recordBitrate":50.0,"recordMaxBitrate":50.0,"recordEncoder":"h265"})");

    // A read-back that fails is the answer, though the change was made.
    cam.set_answer_for("GET", "/camera/sdk/ndi-rtsp-srt/control", 1, 1, ObsbotAnswer::json(503, ""));
    // One control request passes, which is the reading before the change, and the next one, the
    // read-back, gets the 503. The count starts when the answer is set, so the readings of the
    // first change do not use it up.
    auto failed = run_task(rt, change_camera_stream(cam.host(), {Kind::output, 0, "rtsp"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "control: HTTP 503 Service Unavailable");
    // The write is not taken back when the read-back fails, so a caller that gets this error
    // cannot conclude that the camera is unchanged.
    EXPECT_EQ(cam.stream_setting("ndi-rtsp-srt/control"), R"({"control":"rtsp"})");
}

}  // namespace
