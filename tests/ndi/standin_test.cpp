// The stand-in runtime's own promises, which the receiver tests and benchmarks build on:
// pictures at the scripted size, rate and format, honouring the receiver's colour format
// and bandwidth; planar-float audio; error frames; frames freed counted; time stamps as a
// real sender gives them, or none.
#include "ndi/ndi_log.hpp"
#include "ndi/runtime.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace kelmar {
namespace {

using test_support::kStandinPath;
using test_support::Standin;

struct Receiver {
    const NdiRuntime& rt;
    NDIlib_recv_instance_t recv;
    Receiver(const NdiRuntime& rt, NDIlib_recv_color_format_e color, NDIlib_recv_bandwidth_e bandwidth, const char* source)
        : rt(rt)
    {
        NDIlib_recv_create_v3_t s{{nullptr, nullptr}, color, bandwidth, false, "test"};
        recv = rt.recv_create_v3(&s);
        NDIlib_source_t src{source, nullptr};
        rt.recv_connect(recv, &src);
    }
    ~Receiver() { rt.recv_destroy(recv); }
    // The next frame of `type` within `ms`, the others freed.
    NDIlib_frame_type_e next(NDIlib_frame_type_e type, NDIlib_video_frame_v2_t& v, NDIlib_audio_frame_v3_t& a, int ms = 1000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            auto t = rt.recv_capture_v3(recv, &v, &a, nullptr, 100);
            if (t == type) return t;
            if (t == NDIlib_frame_type_video) rt.recv_free_video_v2(recv, &v);
            if (t == NDIlib_frame_type_audio) rt.recv_free_audio_v3(recv, &a);
        }
        return NDIlib_frame_type_none;
    }
};

TEST(NdiStandin, VideoFollowsTheScriptAndTheReceiver)
{
    Standin standin;
    standin.configure(R"({"sources": [
        {"name": "FLAT", "video": {"width": 640, "height": 360, "fps": 50, "stridePad": 64}, "audio": {"channels": 6}},
        {"name": "GRID", "video": {"width": 256, "height": 128, "fps": 25, "pattern": "edges", "fourcc": "BGRX"}},
        {"name": "BROKEN", "video": {"width": 16, "height": 16}, "errorEvery": 1}]})");
    NdiRuntimeCache cache;
    auto rt = load_ndi_runtime(cache, {kStandinPath});
    ASSERT_TRUE(rt) << rt.error();
    NDIlib_video_frame_v2_t v{};
    NDIlib_audio_frame_v3_t a{};
    const struct {
        NDIlib_recv_color_format_e color;
        NDIlib_recv_bandwidth_e bandwidth;
        const char* source;
        int xres, yres, stride;
        std::uint32_t fourcc;
    } cases[] = {
        {NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_highest, "FLAT", 640, 360, 640 * 4 + 64, NDIlib_FourCC_video_type_RGBA},
        {NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_bandwidth_highest, "FLAT", 640, 360, 640 * 4 + 64, NDIlib_FourCC_video_type_BGRA},
        {NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_lowest, "FLAT", 320, 180, 320 * 4 + 64, NDIlib_FourCC_video_type_RGBA},
        {NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_highest, "GRID", 256, 128, 256 * 4, NDIlib_FourCC_video_type_BGRX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.bandwidth) + " " + std::to_string(c.color));
        Receiver r(**rt, c.color, c.bandwidth, c.source);
        ASSERT_EQ(r.next(NDIlib_frame_type_video, v, a), NDIlib_frame_type_video);
        EXPECT_EQ(std::make_tuple(v.xres, v.yres, v.line_stride_in_bytes, v.FourCC), std::make_tuple(c.xres, c.yres, c.stride, c.fourcc));
        ASSERT_NE(v.p_data, nullptr);
        if (std::string(c.source) == "GRID") {
            // Sharp edges: black and white 64-pixel squares.
            EXPECT_EQ(v.p_data[0], 0);
            EXPECT_EQ(v.p_data[64 * 4], 255);
        } else {
            EXPECT_EQ(v.p_data[0], 128);
        }
        (*rt)->recv_free_video_v2(r.recv, &v);
    }

    // Paced: 50 frames a second.
    {
        Receiver r(**rt, NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_highest, "FLAT");
        const auto start = std::chrono::steady_clock::now();
        int frames = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400))
            if (r.next(NDIlib_frame_type_video, v, a, 100) == NDIlib_frame_type_video) {
                ++frames;
                (*rt)->recv_free_video_v2(r.recv, &v);
            }
        EXPECT_GE(frames, 10);
        EXPECT_LE(frames, 25);
    }

    // Audio only: no video at all, six planar-float channels of 20 ms.
    {
        Receiver r(**rt, NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_audio_only, "FLAT");
        ASSERT_EQ(r.next(NDIlib_frame_type_audio, v, a), NDIlib_frame_type_audio);
        EXPECT_EQ(std::make_tuple(a.no_channels, a.no_samples, a.sample_rate, a.FourCC),
                  std::make_tuple(6, 960, 48000, std::uint32_t(NDIlib_FourCC_audio_type_FLTP)));
        EXPECT_GE(a.channel_stride_in_bytes, 960 * 4);
        (*rt)->recv_free_audio_v3(r.recv, &a);
        EXPECT_EQ(r.next(NDIlib_frame_type_video, v, a, 300), NDIlib_frame_type_none);
    }

    Receiver broken(**rt, NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_highest, "BROKEN");
    EXPECT_EQ((*rt)->recv_capture_v3(broken.recv, &v, &a, nullptr, 100), NDIlib_frame_type_error);
    // A source that is not there sends nothing, and the wait honours its time-out.
    Receiver absent(**rt, NDIlib_recv_color_format_RGBX_RGBA, NDIlib_recv_bandwidth_highest, "ABSENT");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ((*rt)->recv_capture_v3(absent.recv, &v, &a, nullptr, 150), NDIlib_frame_type_none);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
    EXPECT_EQ(standin.counter("videoFreed"), standin.counter("videoCaptured"));
    EXPECT_EQ(standin.counter("framesHeld"), 0u);
    EXPECT_EQ(standin.counter("badFrees"), 0u);
    // The last frame freed once more: a bad free.
    (*rt)->recv_free_video_v2(broken.recv, &v);
    EXPECT_EQ(standin.counter("badFrees"), 1u);
}

// Stamps count 100 ns units since 1970 on the sender's clock: a picture's is when it was
// sent, an audio frame's is its first sample's, so one frame's stamp plus its length is the
// next one's. A sender that stamps nothing gives the undefined stamp. The sound runs on
// across frames, and a pause of the sender's sound shows as a jump of its stamps.
TEST(NdiStandin, FramesAreStampedLikeARealSendersOrNotAtAll)
{
    Standin standin;
    standin.configure(R"({"sources": [
        {"name": "STAMPED", "video": {"width": 64, "height": 36, "fps": 25},
         "audio": {"channels": 2, "freq": 440, "pauseAtMs": 200, "pauseForMs": 100}},
        {"name": "UNSTAMPED", "video": {"width": 64, "height": 36, "fps": 25}, "audio": {}, "timestamps": false},
        {"name": "SHORT", "audio": {"shortStride": true}}]})");
    NdiRuntimeCache cache;
    auto rt = load_ndi_runtime(cache, {kStandinPath});
    ASSERT_TRUE(rt) << rt.error();
    NDIlib_video_frame_v2_t v{};
    NDIlib_audio_frame_v3_t a{};
    using namespace std::chrono;
    const std::int64_t now = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                                 system_clock::now().time_since_epoch()).count();
    {
        Receiver r(**rt, NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_bandwidth_highest, "STAMPED");
        ASSERT_EQ(r.next(NDIlib_frame_type_video, v, a), NDIlib_frame_type_video);
        const std::int64_t first_video = v.timestamp;
        EXPECT_NEAR(static_cast<double>(first_video - now), 0, 10'000'000.0) << "within a second of this clock";
        (*rt)->recv_free_video_v2(r.recv, &v);
        ASSERT_EQ(r.next(NDIlib_frame_type_video, v, a), NDIlib_frame_type_video);
        EXPECT_EQ(v.timestamp - first_video, 400'000) << "one picture at 25 a second";
        (*rt)->recv_free_video_v2(r.recv, &v);

        std::vector<std::int64_t> stamps;
        float last = 0;
        bool smooth = true;
        while (stamps.size() < 20 && r.next(NDIlib_frame_type_audio, v, a) == NDIlib_frame_type_audio) {
            stamps.push_back(a.timestamp);
            ASSERT_GE(a.channel_stride_in_bytes, a.no_samples * 4);
            const auto* row = reinterpret_cast<const float*>(a.p_data);
            // A 440 Hz tone moves by at most 0.058 of full scale from one sample to the next.
            if (stamps.size() > 1 && stamps[stamps.size() - 1] - stamps[stamps.size() - 2] == 200'000)
                smooth = smooth && std::fabs(row[0] - last) < 0.07f;
            last = row[a.no_samples - 1];
            (*rt)->recv_free_audio_v3(r.recv, &a);
        }
        ASSERT_EQ(stamps.size(), 20u);
        EXPECT_TRUE(smooth) << "the sound runs on from frame to frame";
        EXPECT_EQ((stamps[0] - first_video) % 200'000, 0) << "sound and picture on one clock, both from the connection";
        int jumps = 0;
        for (std::size_t i = 1; i < stamps.size(); ++i) {
            const auto step = stamps[i] - stamps[i - 1];
            if (step == 1'200'000) ++jumps;  // the pause: 100 ms more than a frame
            else EXPECT_EQ(step, 200'000) << i << ": an audio frame is 20 ms long";
        }
        EXPECT_EQ(jumps, 1);
    }
    {
        Receiver r(**rt, NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_bandwidth_highest, "UNSTAMPED");
        ASSERT_EQ(r.next(NDIlib_frame_type_video, v, a), NDIlib_frame_type_video);
        EXPECT_EQ(v.timestamp, NDIlib_recv_timestamp_undefined);
        (*rt)->recv_free_video_v2(r.recv, &v);
        ASSERT_EQ(r.next(NDIlib_frame_type_audio, v, a), NDIlib_frame_type_audio);
        EXPECT_EQ(a.timestamp, NDIlib_recv_timestamp_undefined);
        (*rt)->recv_free_audio_v3(r.recv, &a);
    }
    {
        Receiver r(**rt, NDIlib_recv_color_format_BGRX_BGRA, NDIlib_recv_bandwidth_highest, "SHORT");
        ASSERT_EQ(r.next(NDIlib_frame_type_audio, v, a), NDIlib_frame_type_audio);
        EXPECT_EQ(a.channel_stride_in_bytes, (a.no_samples - 1) * 4);
        (*rt)->recv_free_audio_v3(r.recv, &a);
    }
    EXPECT_EQ(standin.counter("badFrees"), 0u);
    EXPECT_EQ(standin.counter("framesHeld"), 0u);
}

}  // namespace
}  // namespace kelmar
