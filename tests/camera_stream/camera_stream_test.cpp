// Reading the output and recording settings: the format texts, the range reply, and whole
// readings against the simulated OBSBOT camera on 127.0.62.80..99.
#include "camera_http/stream/camera_stream.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;
using sim::ObsbotAnswer;

namespace {

// The two numbers fail separately: a half that cannot be read becomes 0 and the other is kept.
// "1080P30" has no X, so its height is 0 while the rate is still 30. Only capital X and P count. A
// leading plus passes and a minus does not. 4294967295 fits 32 bits, but 4294967296 gives 0
// instead of wrapping round.
TEST(ResolutionText, HeightAndRate)
{
    struct Case {
        const char* text;
        std::uint32_t height, fps;
    };
    const Case cases[] = {
        {"1920X1080P60", 1080, 60}, {"1080P30", 0, 30},      {"1920x1080p60", 0, 0}, {"3840X2160P", 2160, 0},
        {"1920X1080P+25", 1080, 25}, {"1920X-1P30", 0, 30},   {"1X4294967296P1", 0, 1}, {"1X4294967295P1", 4294967295u, 1},
        {"", 0, 0},                  {"X720P5.5", 720, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_resolution_text(c.text), std::make_pair(c.height, c.fps)) << c.text;
    }
}

TEST(MediaReply, TheFirstMatchingRateDecides)
{
    // The entry under test sits behind two unusable ones, a bare string and a rate given as text,
    // and ahead of a good 25 entry whose maximum is 1. A result of 120 means the tested entry
    // decided, and 1 means it was passed over.
    auto range = [](double fps, nlohmann::json max) {
        return nlohmann::json{{"media", {{"3840x2160", nlohmann::json::array({"junk", {{"fps_value", "25"}},
                                                                               {{"fps_value", fps}, {"bitrate_max", max}},
                                                                               {{"fps_value", 25}, {"bitrate_max", 1}}})}}}};
    };
    EXPECT_EQ(parse_media_reply(range(25, 120), 2160, 25), 120.0f);
    // Rates are compared with a small tolerance: 0.005 off still matches, 0.02 off no longer does.
    EXPECT_EQ(parse_media_reply(range(25.005, 120), 2160, 25), 120.0f);
    // 24.98 misses; the later plain 25 entry decides.
    EXPECT_EQ(parse_media_reply(range(24.98, 120), 2160, 25), 1.0f);
    // A matching rate ends the search even when its maximum is not a number, so the later entry's
    // 1 is not used as a fallback.
    EXPECT_EQ(parse_media_reply(range(25, "x"), 2160, 25), std::nullopt);
    EXPECT_EQ(parse_media_reply(range(25, 120), 1440, 25), std::nullopt);
    EXPECT_EQ(parse_media_reply(range(25, 120), 1080, 25), std::nullopt);
    EXPECT_EQ(parse_media_reply(nlohmann::json::object(), 2160, 25), std::nullopt);
}

TEST(StreamJson, KeysInOrderAndBitratesAsFloats)
{
    CameraStream s{"ndi", 1080, 60, "1920X1080P60", 2160, 25, "3840X2160P25", 100, 0, "h265"};
    // Comparing the dumped text also pins the key order, which a plain nlohmann::json object would
    // sort alphabetically.
    EXPECT_EQ(write_json_value(s).dump(),
              R"({"output":"ndi","height":1080,"fps":60,"resolution":"1920X1080P60","recordHeight":2160,"recordFps":25,)"
              R"("recordResolution":"3840X2160P25","recordBitrate":100.0,"recordMaxBitrate":0.0,"recordEncoder":"h265"})");
    s.record_bitrate = std::numeric_limits<float>::infinity();
    // JSON has no infinity. The value itself must already be null, since nlohmann would turn it
    // into null only when dumping.
    EXPECT_TRUE(write_json_value(s)["recordBitrate"].is_null());
}

// The range cache outlives a single reading, so it is emptied before each test; otherwise the
// request counts would depend on which tests ran earlier.
struct StreamFixture : ::testing::Test {
    Runtime rt{2, 1};
    void SetUp() override { clear_stream_range_cache(); }
};

TEST_F(StreamFixture, ReadsOutputAndRecordingAndCachesTheRange)
{
    sim::ObsbotCamera cam({.address = "127.0.62.80"});
    auto r = run_task(rt, read_camera_stream("127.0.62.80"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(write_json_value(*r).dump(),
              R"({"output":"ndi","height":1080,"fps":60,"resolution":"1920X1080P60","recordHeight":2160,"recordFps":25,)"
              R"("recordResolution":"3840X2160P25","recordBitrate":80.0,"recordMaxBitrate":120.0,"recordEncoder":"h265"})");
    // Two requests for the output (control, resolution), three for the recording (resolution,
    // bitrate, encoder) and one for the range.
    EXPECT_EQ(cam.requests().size(), 6u);
    cam.clear_requests();
    ASSERT_TRUE(run_task(rt, read_camera_stream("127.0.62.80")));
    EXPECT_EQ(cam.requests().size(), 5u);
    EXPECT_EQ(cam.request_count("/camera/sdk/range"), 0u);
}

TEST_F(StreamFixture, RecordingFailuresOnlyLeaveTheirFieldsEmpty)
{
    sim::ObsbotCamera cam({.address = "127.0.62.81"});
    // These are the recording half of a reading; the two output requests keep their normal
    // answers, so the reading as a whole must still succeed.
    for (const char* p : {"/camera/sdk/record/resolution", "/camera/sdk/record/bitrate", "/camera/sdk/record/encoder",
                          "/camera/sdk/range"})
        cam.set_answer("GET", p, ObsbotAnswer::json(500, ""));
    auto r = run_task(rt, read_camera_stream("127.0.62.81"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(write_json_value(*r).dump(),
              R"({"output":"ndi","height":1080,"fps":60,"resolution":"1920X1080P60","recordHeight":0,"recordFps":0,)"
              R"("recordResolution":"","recordBitrate":0.0,"recordMaxBitrate":0.0,"recordEncoder":""})");
    // A failed range request is not cached: the next reading asks again.
    cam.clear_answers();
    cam.clear_requests();
    ASSERT_TRUE(run_task(rt, read_camera_stream("127.0.62.81")));
    EXPECT_EQ(cam.request_count("/camera/sdk/range"), 1u);
}

TEST_F(StreamFixture, ReaderTexts)
{
    sim::ObsbotCamera cam({.address = "127.0.62.82"});
    struct Case {
        const char* path;
        ObsbotAnswer answer;
        std::string error;
    };
    const Case cases[] = {
        {"/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::json(404, ""), "control: HTTP 404 Not Found"},
        {"/camera/sdk/ndi-rtsp-srt/resolution", ObsbotAnswer::json(599, ""), "resolution: HTTP 599 <unknown status code>"},
        {"/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::json(200, R"({"control":1})"),
         "The camera's output reply was not understood."},
        {"/camera/sdk/ndi-rtsp-srt/resolution", ObsbotAnswer::json(200, R"({"code":200})"),
         "The camera's resolution reply was not understood."},
    };
    for (const auto& c : cases) {
        // Without this the first case's 404 on control would stay in force and hide the resolution
        // errors.
        cam.clear_answers();
        cam.set_answer("GET", c.path, c.answer);
        auto r = run_task(rt, read_camera_stream("127.0.62.82"));
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    // Here the label keeps its "record/" prefix, while the output errors above carry only the last
    // part of the path.
    EXPECT_EQ(run_task(rt, get_record_setting("127.0.62.82", "nothing")).error(), "record/nothing: HTTP 404 Not Found");
    // An answer whose body breaks off: the client's description alone, not "no reply".
    cam.clear_answers();
    cam.set_answer("GET", "/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::of(ObsbotAnswer::Kind::cut_body));
    auto cut = run_task(rt, read_camera_stream("127.0.62.82"));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("The answer from 127.0.62.82:")) << cut.error();
    // This covers the whole text, so even the colon that ends the prefix must not be followed by a
    // space.
    EXPECT_EQ(cut.error().find(": "), std::string::npos) << cut.error();
    cam.set_answer("GET", "/camera/sdk/ndi-rtsp-srt/control", ObsbotAnswer::json(200, "{bad"));
    auto bad = run_task(rt, read_camera_stream("127.0.62.82"));
    ASSERT_FALSE(bad);
    // Only the presence of a message is checked, which leaves the parser's wording free to change.
    EXPECT_FALSE(bad.error().empty());
    // No camera: the client's description with its causes.
    auto none = run_task(rt, read_camera_stream("127.0.62.99"));
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().empty());
}

}  // namespace
