// The recorder through its C interface: files written in every format and checked with
// ffprobe, time stamps, splitting, argument checks, the wait, and the back-pressure.
#include "recorder_files.hpp"

#include "handle.hpp"
#include "output_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace kelmar::recorder::test {
namespace {

std::pair<int, int> dropped(void* handle)
{
    int32_t video = -1, audio = -1;
    kelmar_rec_dropped(handle, &video, &audio);
    return {video, audio};
}

// Closes and waits; the wait must not time out.
void finish(void* handle)
{
    kelmar_rec_close(handle);
    ASSERT_EQ(kelmar_rec_wait(20000), 1);
}

struct FormatCase {
    int format;
    const char* codec;
    const char* profile;
    const char* tag;
    const char* audio_codec;
};

// Names the case in test lists by its codec and profile (the default printer shows the
// struct's bytes, pointers included, so the names changed from build to build).
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.codec << '-' << c.profile;
}

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EveryFormat, WritesThePicturesAndTheSound)
{
    const auto& c = GetParam();
    ScratchFolder folder;
    const auto path = folder.file("camera.mov");
    void* handle = kelmar_rec_open(path.c_str(), c.format, 1);
    ASSERT_NE(handle, nullptr);
    send_frames(handle, 30);
    const auto [video_dropped, audio_dropped] = dropped(handle);
    finish(handle);
    EXPECT_EQ(video_dropped, 0);
    EXPECT_EQ(audio_dropped, 0);

    const auto probed = probe(path);
    EXPECT_NE(probed["format"].value("format_name", "").find(c.format < 5 ? "mov" : "mp4"), std::string::npos);
    const auto* video = stream_of(probed, "video");
    ASSERT_NE(video, nullptr) << probed.dump();
    EXPECT_EQ(video->value("codec_name", ""), c.codec);
    EXPECT_EQ(video->value("profile", ""), c.profile);
    EXPECT_EQ(video->value("codec_tag_string", ""), c.tag);
    EXPECT_EQ(video->value("width", 0), 320);
    EXPECT_EQ(video->value("height", 0), 180);
    EXPECT_EQ(number(*video, "nb_read_packets"), 30);
    EXPECT_EQ(decoded_frames(path), 30);
    EXPECT_NEAR(number(*video, "duration"), 1.0, 0.01);
    EXPECT_NEAR(number(probed["format"], "duration"), 1.0, 0.03);
    const auto* audio = stream_of(probed, "audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->value("codec_name", ""), c.audio_codec);
    EXPECT_EQ(number(*audio, "sample_rate"), 48000);
    EXPECT_EQ(audio->value("channels", 0), 2);
    EXPECT_NEAR(number(*audio, "duration"), 1.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Recorder, EveryFormat,
                         ::testing::Values(FormatCase{0, "prores", "Proxy", "apco", "pcm_f32le"},
                                           FormatCase{1, "prores", "LT", "apcs", "pcm_f32le"},
                                           FormatCase{2, "prores", "Standard", "apcn", "pcm_f32le"},
                                           FormatCase{3, "prores", "HQ", "apch", "pcm_f32le"},
                                           FormatCase{4, "prores", "4444", "ap4h", "pcm_f32le"},
                                           FormatCase{5, "h264", "High", "avc1", "aac"},
                                           FormatCase{6, "hevc", "Main", "hvc1", "aac"}));

// A fragment a second, whatever the rate: a player reads every fragment's header when it
// opens a file, so a file of many small fragments opens slowly.
TEST(Recorder, FragmentsHoldAboutASecondEach)
{
    struct Case {
        int format;
        bool noise;  // a picture that does not compress: about 7 MB a second in ProRes 4444
    };
    for (const Case c : {Case{4, true}, Case{5, false}}) {
        SCOPED_TRACE(c.format);
        ScratchFolder folder;
        const auto path = folder.file(c.format < 5 ? "cam.mov" : "cam.mp4");
        void* handle = kelmar_rec_open(path.c_str(), c.format, 0);
        ASSERT_NE(handle, nullptr);
        Noise noise;
        for (int tick = 0; tick < 120; ++tick) {
            if (c.noise)
                noise.send(handle, tick);
            else
                send_frames(handle, 1, tick, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A busy machine may still refuse a few frames: about four seconds are there all the same.
        kelmar_rec_close(handle);
        ASSERT_EQ(kelmar_rec_wait(20000), 1);
        EXPECT_GT(decoded_frames(path), 90);
        const int fragments = count_boxes(boxes(path), "moof");
        EXPECT_GE(fragments, 3);
        EXPECT_LE(fragments, 5) << "four seconds of video";
    }
}

TEST(Recorder, BitRateFollowsTheFirstFrameSize)
{
    EXPECT_EQ(average_bit_rate(1920, 1080), 7'464'960);
    EXPECT_EQ(average_bit_rate(1920, 1088), 7'520'255);
    EXPECT_EQ(average_bit_rate(1280, 720), 3'317'760);
}

TEST(Recorder, LaterFramesOfAnotherSizeAreScaledToTheFirst)
{
    ScratchFolder folder;
    const auto path = folder.file("sizes.mp4");
    void* handle = kelmar_rec_open(path.c_str(), 5, 0);
    ASSERT_NE(handle, nullptr);
    send_frames(handle, 10, 0, false);
    send_frames(handle, 10, 10, false, 640, 360);
    send_frames(handle, 10, 20, false, 161, 91);
    finish(handle);
    const auto probed = probe(path);
    const auto* video = stream_of(probed, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->value("width", 0), 320);
    EXPECT_EQ(video->value("height", 0), 180);
    EXPECT_EQ(number(*video, "nb_read_packets"), 30);
    EXPECT_EQ(stream_of(probed, "audio"), nullptr) << "no sound expected, none came: no audio track";
}

// The file holds the camera's picture in BT.709 limited range, in every band of the frame
// (the conversion runs in slices on several threads: a slice missed or converted with
// another matrix shows as a band of the wrong colour).
TEST(Recorder, PictureIsConvertedInBt709AcrossTheWholeFrame)
{
    struct Band {
        const char* name;
        std::uint8_t r, g, b;
        int y, u, v;  // 8-bit BT.709, limited range
    };
    constexpr Band bands[] = {{"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
                              {"red", 255, 0, 0, 63, 102, 240},         {"green", 0, 255, 0, 173, 42, 26},
                              {"blue", 0, 0, 255, 32, 240, 118},        {"grey", 128, 128, 128, 126, 128, 128}};
    constexpr int width = 320, height = 180, band_rows = height / 6;
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Band& band = bands[y / band_rows];
            auto* px = &pixels[(std::size_t(y) * width + x) * 4];
            px[0] = band.b, px[1] = band.g, px[2] = band.r, px[3] = 255;
        }
    for (const auto& [format, name] : {std::pair{2, "prores422"}, std::pair{4, "prores4444"}, std::pair{5, "h264"}}) {
        SCOPED_TRACE(name);
        ScratchFolder folder;
        const auto path = folder.file("bands.mov");
        void* handle = kelmar_rec_open(path.c_str(), format, 0);
        ASSERT_NE(handle, nullptr);
        for (int i = 0; i < 5; ++i) kelmar_rec_video(handle, pixels.data(), width, height, width * 4, i, 30);
        finish(handle);
        const auto yuv = run_output("ffmpeg -v error -i " + quoted(path) +
                                    " -frames:v 1 -f rawvideo -pix_fmt yuv444p - 2>/dev/null");
        ASSERT_EQ(yuv.size(), std::size_t{width} * height * 3);
        const auto plane = [&](int p, int x, int y) {
            return int(static_cast<std::uint8_t>(yuv[std::size_t(p) * width * height + std::size_t(y) * width + x]));
        };
        for (int i = 0; i < 6; ++i)
            for (const int y : {i * band_rows + 4, i * band_rows + band_rows / 2, (i + 1) * band_rows - 5})
                for (const int x : {8, width / 2, width - 9}) {
                    SCOPED_TRACE(std::string(bands[i].name) + " at " + std::to_string(x) + "," + std::to_string(y));
                    EXPECT_NEAR(plane(0, x, y), bands[i].y, 5);
                    EXPECT_NEAR(plane(1, x, y), bands[i].u, 5);
                    EXPECT_NEAR(plane(2, x, y), bands[i].v, 5);
                }
    }
}

// A camera without sound keeps every frame from the first and gets no audio track; sound
// that comes only after the frames that wait for it is not recorded in that file.
TEST(Recorder, CameraWithoutSoundKeepsEveryFrameWithoutAnAudioTrack)
{
    LogLines log;
    ScratchFolder folder;
    const auto path = folder.file("silent.mov");
    void* handle = kelmar_rec_open(path.c_str(), 2, 1);
    ASSERT_NE(handle, nullptr);
    send_frames(handle, 40, 0, false);
    send_frames(handle, 10, 40, true);
    const auto [video_dropped, audio_dropped] = dropped(handle);
    finish(handle);
    EXPECT_EQ(video_dropped, 0);
    EXPECT_EQ(audio_dropped, 0);
    const auto probed = probe(path);
    const auto* video = stream_of(probed, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(number(*video, "nb_read_packets"), 50);
    EXPECT_NEAR(number(*video, "start_time"), 0.0, 0.001);
    EXPECT_EQ(stream_of(probed, "audio"), nullptr);
    EXPECT_NE(log.text().find("starting video-only — no audio showed up within 15 ticks"), std::string::npos)
        << log.text();
}

// The state tells the caller, while it writes, whether the file is on disk and whether it
// records sound: a camera whose sound comes only after the wait gets a file without it.
TEST(Recorder, StateSaysWhetherTheFileIsWrittenAndHasSound)
{
    ScratchFolder folder;
    struct Case {
        const char* what;
        bool sound_from_the_start;
        int expected;
    } cases[] = {
        {"sound from the start", true, KELMAR_REC_STATE_WRITTEN | KELMAR_REC_STATE_SOUND},
        {"sound after the wait", false, KELMAR_REC_STATE_WRITTEN | KELMAR_REC_STATE_SILENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = folder.file(std::string(c.what) + ".mov");
        void* handle = kelmar_rec_open(path.c_str(), 0, 1);
        ASSERT_NE(handle, nullptr);
        char why[64] = "x";
        EXPECT_EQ(kelmar_rec_state(handle, why, sizeof why), 0) << "nothing is written before the first frame";
        EXPECT_STREQ(why, "");
        if (!c.sound_from_the_start) send_frames(handle, 20, 0, false);
        send_frames(handle, 60, c.sound_from_the_start ? 0 : 20);
        int state = 0;
        for (int i = 0; i < 1000 && (state & KELMAR_REC_STATE_WRITTEN) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = kelmar_rec_state(handle, why, sizeof why);
        }
        EXPECT_EQ(state, c.expected);
        EXPECT_STREQ(why, "");
        finish(handle);
    }
    EXPECT_EQ(kelmar_rec_state(nullptr, nullptr, 0), 0);
}

// Sound that starts while the first frames wait for it joins the file where it belongs,
// with silence before it, and says so in one line for the file however many blocks come.
TEST(Recorder, LateSoundJoinsWithSilenceBeforeIt)
{
    LogLines log;
    ScratchFolder folder;
    const auto path = folder.file("late.mov");
    void* handle = kelmar_rec_open(path.c_str(), 0, 1);
    ASSERT_NE(handle, nullptr);
    send_frames(handle, 10, 0, false);
    send_frames(handle, 20, 10, true);
    EXPECT_EQ(dropped(handle), std::make_pair(0, 0));
    finish(handle);
    EXPECT_EQ(number(*stream_of(probe(path), "video"), "nb_read_packets"), 30);
    const auto samples = decoded_audio(path);
    ASSERT_NEAR(double(samples.size()) / 2 / 48000, 1.0, 0.01);
    const std::size_t joined = std::size_t{10} * 1600 * 2;
    for (std::size_t i = 0; i < joined; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
    const auto sent = tone(2, 20 * 1600, 10 * 1600);
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(samples[joined + i], sent[i]) << i;
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

// The audio track takes the camera's own rate and channels, each channel kept apart.
TEST(Recorder, SoundKeepsItsRateAndChannels)
{
    for (const int format : {0, 5}) {
        SCOPED_TRACE(format);
        ScratchFolder folder;
        const auto path = folder.file(format < 5 ? "four.mov" : "four.mp4");
        void* handle = kelmar_rec_open(path.c_str(), format, 1);
        ASSERT_NE(handle, nullptr);
        constexpr int channels = 4, rate = 44100, per_tick = rate / 30;
        for (int tick = 0; tick < 30; ++tick) {
            const auto p = picture(320, 180, tick);
            kelmar_rec_video(handle, p.data(), 320, 180, 320 * 4, tick, 30);
            // Channel c carries the tone at (c + 1) / 4 of its level.
            auto s = tone(channels, per_tick, std::int64_t{tick} * per_tick, rate);
            for (std::size_t i = 0; i < s.size(); ++i) s[i] *= float(i % channels + 1) / channels;
            kelmar_rec_audio(handle, s.data(), channels, per_tick, rate, tick, 30);
        }
        finish(handle);
        const auto probed = probe(path);
        const auto* audio = stream_of(probed, "audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(number(*audio, "sample_rate"), rate);
        EXPECT_EQ(audio->value("channels", 0), channels);
        EXPECT_NEAR(number(*audio, "duration"), 1.0, 0.03);
        const auto samples = decoded_audio(path);
        ASSERT_GT(samples.size(), std::size_t{channels} * rate / 2);
        double energy[channels] = {};
        for (std::size_t i = 0; i < samples.size(); ++i) energy[i % channels] += double(samples[i]) * samples[i];
        for (int c = 1; c < channels; ++c)
            EXPECT_NEAR(std::sqrt(energy[c] / energy[0]), c + 1, 0.1 * (c + 1)) << "channel " << c;
    }
}

// The camera's thread sends a sender's sound at its own time on the recording's clock, in
// samples: a late first picture and a pause of the sound leave sound and picture within a
// frame of each other.
class CameraThread {
public:
    // Two seconds at 30 frames a second stay within the frames a handle queues.
    static constexpr int rate = 48000, ticks_per_second = 30, per_tick = rate / ticks_per_second;
    explicit CameraThread(void* handle) : handle_(handle) {}

    void tick(int z, bool sound)
    {
        const auto p = picture(160, 90, z);
        kelmar_rec_video(handle_, p.data(), 160, 90, 160 * 4, z, ticks_per_second);
        if (!sound) return;
        const auto s = tone(2, per_tick, std::int64_t{z} * per_tick);
        kelmar_rec_audio(handle_, s.data(), 2, per_tick, rate, std::int64_t{z} * per_tick, rate);
    }

private:
    void* handle_;
};

TEST(Recorder, SoundStaysWithItsPictureAfterALateStartAndAPause)
{
    for (const int format : {0, 5}) {
        SCOPED_TRACE(format);
        ScratchFolder folder;
        const auto path = folder.file(format < 5 ? "gaps.mov" : "gaps.mp4");
        void* handle = kelmar_rec_open(path.c_str(), format, 1);
        ASSERT_NE(handle, nullptr);
        kelmar_rec_origin(handle, 0, CameraThread::ticks_per_second);
        CameraThread camera(handle);
        // The first picture comes 0.5 s after the start; the sound pauses from 1 s to 1.6 s.
        for (int z = 15; z < 60; ++z) camera.tick(z, z < 30 || z >= 48);
        EXPECT_EQ(dropped(handle), std::make_pair(0, 0));
        finish(handle);
        const auto samples = decoded_audio(path);
        const std::int64_t frame = CameraThread::per_tick;
        const auto first = onset(samples, 2, 0);
        EXPECT_NEAR(double(first), 15.0 * frame, frame) << "sound at the first picture";
        const auto resumed = onset(samples, 2, 32 * frame);
        EXPECT_NEAR(double(resumed), 48.0 * frame, frame) << "sound after the pause";
        EXPECT_NEAR(double(samples.size()) / 2, 60.0 * frame, frame) << "the track ends with the pictures";
    }
}

// After a long outage the camera's thread sends the whole gap as one-second blocks of
// silence at once. The file already holds silence up to a second before its picture: the
// blocks before that are left out without being copied or counted, and the sound that
// follows lands at its time.
TEST(Recorder, SilenceBurstAfterAnOutageIsLeftOutWithoutCounting)
{
    ScratchFolder folder;
    const auto path = folder.file("outage.mov");
    void* handle = kelmar_rec_open(path.c_str(), 0, 1);
    ASSERT_NE(handle, nullptr);
    constexpr int rate = 8000, outage = 120;
    const auto p = picture(64, 36, 0);
    const auto s = tone(1, rate, 0, rate);
    const std::vector<float> silence(rate, 0.0f);
    kelmar_rec_video(handle, p.data(), 64, 36, 64 * 4, 0, 1);
    kelmar_rec_audio(handle, s.data(), 1, rate, rate, 0, 1);
    kelmar_rec_video(handle, p.data(), 64, 36, 64 * 4, outage, 1);
    for (int second = 1; second < outage - 1; ++second) kelmar_rec_audio(handle, silence.data(), 1, rate, rate, second, 1);
    kelmar_rec_audio(handle, s.data(), 1, rate, rate, outage - 1, 1);
    kelmar_rec_video(handle, p.data(), 64, 36, 64 * 4, outage + 1, 1);
    EXPECT_EQ(dropped(handle), std::make_pair(0, 0));
    finish(handle);
    const auto samples = decoded_audio(path);
    EXPECT_NEAR(double(samples.size()) / rate, outage + 2, 0.01);
    EXPECT_LE(onset(samples, 1, 0), 1);
    EXPECT_NEAR(double(onset(samples, 1, rate)), double(outage - 1) * rate, rate / 30.0);
}

// After a skipped tick the caller stamps two ticks of sound with the later tick: the
// samples still follow each other without overlap or hole.
TEST(Recorder, SoundFollowsTheSamplesWrittenNotItsStamps)
{
    ScratchFolder folder;
    const auto path = folder.file("stamps.mov");
    void* handle = kelmar_rec_open(path.c_str(), 1, 1);
    ASSERT_NE(handle, nullptr);
    std::int64_t written = 0;
    for (int tick = 0; tick < 30; ++tick) {
        if (tick == 10) continue;  // a skipped tick: no frame and no sound
        const auto p = picture(320, 180, tick);
        kelmar_rec_video(handle, p.data(), 320, 180, 320 * 4, tick, 30);
        const int frames = tick == 11 ? 3200 : 1600;
        const auto s = tone(2, frames, written);
        kelmar_rec_audio(handle, s.data(), 2, frames, 48000, tick, 30);
        written += frames;
    }
    finish(handle);
    const auto samples = decoded_audio(path);
    const auto sent = tone(2, static_cast<int>(written), 0);
    ASSERT_GE(samples.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(samples[i], sent[i]) << i;
}

// Sound stamped well before what the file already holds is left out, not appended late,
// and not counted as dropped.
TEST(Recorder, SoundStampedBeforeWhatIsWrittenIsLeftOut)
{
    ScratchFolder folder;
    const auto path = folder.file("stale.mov");
    void* handle = kelmar_rec_open(path.c_str(), 0, 1);
    ASSERT_NE(handle, nullptr);
    const std::vector<float> stale(std::size_t{2} * 1600, 0.9f);
    send_frames(handle, 15);
    kelmar_rec_audio(handle, stale.data(), 2, 1600, 48000, 10, 30);
    send_frames(handle, 15, 15);
    EXPECT_EQ(dropped(handle), std::make_pair(0, 0));
    finish(handle);
    const auto samples = decoded_audio(path);
    const auto sent = tone(2, 30 * 1600, 0);
    ASSERT_EQ(samples.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(samples[i], sent[i]) << i;
}

// The origin moves the start of the file's timeline earlier, only when it comes before the
// first frame: the first frame then sits at its own time after the origin.
TEST(Recorder, OriginBeforeTheFirstFrameStartsTheTimeline)
{
    struct Case {
        const char* name;
        bool origin_first;
        bool origin_after;
        double start;
    };
    for (const Case c : {Case{"no origin", false, false, 0.0}, Case{"origin first", true, false, 0.5},
                         Case{"origin late", false, true, 0.0}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const auto path = folder.file("origin.mp4");
        void* handle = kelmar_rec_open(path.c_str(), 5, 0);
        ASSERT_NE(handle, nullptr);
        if (c.origin_first) kelmar_rec_origin(handle, 0, 30);
        send_frames(handle, 1, 15, false);
        if (c.origin_after) kelmar_rec_origin(handle, 0, 30);
        send_frames(handle, 29, 16, false);
        finish(handle);
        const auto probed = probe(path);
        EXPECT_NEAR(number(probed["format"], "start_time"), c.start, 0.02);
        EXPECT_NEAR(number(probed["format"], "duration"), 1.0, 0.02);
        EXPECT_EQ(decoded_frames(path), 30);
    }
}

// The caller splits by closing one file and opening the next at the same tick: every
// frame lands in one of the two, and each part runs from its own first frame.
TEST(Recorder, SplitLosesNoFrame)
{
    ScratchFolder folder;
    const auto first = folder.file("cam.mov"), second = folder.file("cam part 2.mov");
    void* a = kelmar_rec_open(first.c_str(), 2, 1);
    ASSERT_NE(a, nullptr);
    kelmar_rec_origin(a, 0, 30);
    send_frames(a, 45);
    kelmar_rec_close(a);
    void* b = kelmar_rec_open(second.c_str(), 2, 1);
    ASSERT_NE(b, nullptr);
    send_frames(b, 45, 45);
    finish(b);
    for (const auto& path : {first, second}) {
        SCOPED_TRACE(path);
        const auto probed = probe(path);
        const auto* video = stream_of(probed, "video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(number(*video, "nb_read_packets"), 45);
        EXPECT_NEAR(number(probed["format"], "duration"), 1.5, 0.02);
        EXPECT_NEAR(double(decoded_audio(path).size()) / 2 / 48000, 1.5, 0.01);
    }
}

// A sender whose clock runs fast or slow against ours (0.3 %, far more than real clocks):
// over 40 s its stamps and its samples part by 120 ms, three frames. The resampler takes
// that up as it comes: no silence inserted, nothing cut, and the sound of the last seconds
// sits within a frame of its stamps.
TEST(Recorder, ClockDriftIsTakenUpSmoothly)
{
    for (const double clock : {1.003, 0.997}) {
        SCOPED_TRACE(clock);
        ScratchFolder folder;
        const auto path = folder.file("drift.mov");
        std::string error;
        auto file = OutputFile::create(path, error);
        ASSERT_TRUE(file) << error;
        ChannelRecorder recorder(std::move(file), KELMAR_REC_PRORES_PROXY, true, 1);
        recorder.set_origin({0, 25});
        constexpr int rate = 48000, fps = 25, seconds = 40, block = rate / 50;
        // A 200 Hz tone, four times louder from two seconds before the end (at a zero crossing).
        const std::int64_t louder = std::int64_t{seconds - 2} * rate;
        auto sample = [&](std::int64_t i) {
            return (i < louder ? 0.2f : 0.8f) * static_cast<float>(std::sin(2 * M_PI * 200.0 * double(i) / rate));
        };
        const auto p = picture(64, 36, 0);
        std::int64_t sent = 0;
        for (int tick = 0; tick < seconds * fps; ++tick) {
            VideoFrame frame;
            frame.pixels = PixelBuffer(p.size());
            std::memcpy(frame.pixels.get(), p.data(), p.size());
            frame.width = 64;
            frame.height = 36;
            frame.time = {tick, fps};
            recorder.append(frame);
            // The sender's sound up to this frame's time on its own clock, each block
            // stamped with that clock's time of its first sample.
            while (double(sent) * clock < double(tick + 1) * rate / fps) {
                AudioBlock b;
                for (int i = 0; i < block; ++i) b.samples.push_back(sample(sent + i));
                b.channels = 1;
                b.frames = block;
                b.sample_rate = rate;
                b.time = {std::llround(double(sent) * clock), rate};
                recorder.append_audio(std::move(b));
                sent += block;
            }
        }
        recorder.finish();
        EXPECT_EQ(recorder.video_dropped.load(), 0);
        EXPECT_EQ(recorder.audio_dropped.load(), 0);

        const auto x = decoded_audio(path);
        ASSERT_GT(x.size(), std::size_t{seconds - 1} * rate);
        std::size_t run = 0, longest = 0;
        float bend = 0;
        for (std::size_t i = rate / 10; i + 1 < x.size() - rate / 10; ++i) {
            run = x[i] == 0.0f ? run + 1 : 0;
            longest = std::max(longest, run);
            bend = std::max(bend, std::fabs(x[i + 1] - 2 * x[i] + x[i - 1]));
        }
        EXPECT_LT(longest, 10u) << "silence inserted";
        // The tone bends by 0.0003 a sample, the step to the louder part by 0.016.
        EXPECT_LT(bend, 0.03f) << "sound cut or inserted";
        EXPECT_NEAR(double(onset(x, 1, rate, 0.5f)), double(louder) * clock + 26, rate / fps)
            << "the louder part within a frame of its stamp";
    }
}

// A camera that joins a recording two minutes late: its file's timeline still starts with
// the recording, but the file carries nothing for those two minutes (its sound track
// begins at most a second before its first sound, where the file's index places it), and
// every picture is there, its sound with it.
TEST(Recorder, ALateCameraCostsNothingForTheTimeItMissed)
{
    for (const int format : {0, 5}) {
        SCOPED_TRACE(format);
        ScratchFolder folder;
        const auto path = folder.file(format < 5 ? "late.mov" : "late.mp4");
        void* handle = kelmar_rec_open(path.c_str(), format, 1);
        ASSERT_NE(handle, nullptr);
        kelmar_rec_origin(handle, 0, 25);
        constexpr int late = 120 * 25, frames = 50, per_frame = 48000 / 25;
        for (int i = 0; i < frames; ++i) {
            const auto p = picture(160, 90, i);
            kelmar_rec_video(handle, p.data(), 160, 90, 160 * 4, late + i, 25);
            const auto s = tone(2, per_frame, std::int64_t{i} * per_frame);
            kelmar_rec_audio(handle, s.data(), 2, per_frame, 48000, std::int64_t{late + i} * per_frame, 48000);
        }
        finish(handle);
        EXPECT_LT(fs::file_size(path), 4u << 20) << "no two minutes of sound in the file";
        EXPECT_EQ(decoded_frames(path), frames);
        const auto probed = probe(path);
        const auto* video = stream_of(probed, "video");
        const auto* audio = stream_of(probed, "audio");
        ASSERT_TRUE(video && audio) << probed.dump();
        EXPECT_NEAR(number(*video, "start_time"), 120.0, 0.001) << "the first picture at its time in the recording";
        const double audio_start = number(*audio, "start_time");
        EXPECT_GE(audio_start, 118.9);
        EXPECT_LE(number(*audio, "duration"), 3.1);
        const auto samples = decoded_audio(path);
        EXPECT_NEAR(audio_start + double(onset(samples, 2, 0)) / 48000, 120.0, 1.0 / 25) << "sound with its picture";
    }
}

// When the encoder takes neither the camera's channels nor its rate, the track is 48 kHz
// stereo and the sound is converted into it, in tune, at its time and length.
TEST(Recorder, SoundTheEncoderRefusesIsRecordedAs48kHzStereo)
{
    struct Case {
        const char* name;
        int channels;
        int rate;
    };
    for (const Case c : {Case{"twelve channels", 12, 48000}, Case{"192 kHz", 2, 192000}}) {
        SCOPED_TRACE(c.name);
        LogLines log;
        ScratchFolder folder;
        const auto path = folder.file("refused.mp4");
        void* handle = kelmar_rec_open(path.c_str(), 5, 1);
        ASSERT_NE(handle, nullptr);
        const int per_tick = c.rate / 30;
        for (int tick = 0; tick < 30; ++tick) {
            const auto p = picture(160, 90, tick);
            kelmar_rec_video(handle, p.data(), 160, 90, 160 * 4, tick, 30);
            const auto s = tone(c.channels, per_tick, std::int64_t{tick} * per_tick, c.rate);
            kelmar_rec_audio(handle, s.data(), c.channels, per_tick, c.rate, tick, 30);
        }
        EXPECT_EQ(dropped(handle), std::make_pair(0, 0));
        finish(handle);
        EXPECT_NE(log.text().find("sound of " + std::to_string(c.channels) + " channels at " + std::to_string(c.rate) +
                                  " Hz is recorded as 2 channels at 48000 Hz"),
                  std::string::npos)
            << log.text();
        const auto probed = probe(path);
        const auto* audio = stream_of(probed, "audio");
        ASSERT_NE(audio, nullptr) << probed.dump();
        EXPECT_EQ(number(*audio, "sample_rate"), 48000);
        EXPECT_EQ(audio->value("channels", 0), 2);
        EXPECT_NEAR(number(*audio, "duration"), 1.0, 0.03);
        const auto x = decoded_audio(path);
        ASSERT_GT(x.size(), std::size_t{2} * 40000);
        // The 440 Hz tone: 528 zero crossings in the 0.6 s from 0.2 s on, in both channels.
        for (int channel : {0, 1}) {
            int crossings = 0;
            double energy = 0;
            for (std::size_t i = 9600; i < 38400; ++i) {
                const float a = x[2 * i + channel], b = x[2 * (i + 1) + channel];
                crossings += (a < 0) != (b < 0);
                energy += double(a) * a;
            }
            EXPECT_NEAR(crossings, 528, 6) << channel;
            EXPECT_GT(std::sqrt(energy / 28800), 0.05) << channel;
        }
    }
}

TEST(Recorder, OpenRefusesBadArgumentsAndFilesItCannotCreate)
{
    LogLines log;
    ScratchFolder folder;
    const auto good = folder.file("x.mov");
    EXPECT_EQ(kelmar_rec_open(nullptr, 2, 1), nullptr);
    for (int format : {7, -1, 100}) EXPECT_EQ(kelmar_rec_open(good.c_str(), format, 1), nullptr) << format;
    EXPECT_FALSE(fs::exists(good));

    // A folder that does not exist: the file cannot be created, so there is no handle.
    const auto missing = folder.file("gone/x.mov");
    EXPECT_EQ(kelmar_rec_open(missing.c_str(), 2, 1), nullptr);

    // An existing file is never replaced.
    const auto existing = folder.file("earlier.mov");
    std::ofstream(existing) << "an earlier recording";
    EXPECT_EQ(kelmar_rec_open(existing.c_str(), 2, 1), nullptr);
    EXPECT_EQ(fs::file_size(existing), 20u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Recorder, CloseWithoutFramesLeavesNoFile)
{
    ScratchFolder folder;
    const auto path = folder.file("empty.mov"), audio_only = folder.file("audio only.mp4");
    void* handle = kelmar_rec_open(path.c_str(), 3, 1);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(fs::exists(path)) << "open creates the file";
    void* sound = kelmar_rec_open(audio_only.c_str(), 5, 1);
    ASSERT_NE(sound, nullptr);
    const auto s = tone(2, 1600, 0);
    kelmar_rec_audio(sound, s.data(), 2, 1600, 48000, 0, 30);
    kelmar_rec_close(handle);
    kelmar_rec_close(sound);
    EXPECT_EQ(kelmar_rec_wait(5000), 1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(audio_only));
}

TEST(Recorder, InvalidSamplesAreIgnoredWithoutCounting)
{
    ScratchFolder folder;
    const auto path = folder.file("args.mov");
    void* handle = kelmar_rec_open(path.c_str(), 0, 0);
    ASSERT_NE(handle, nullptr);
    const auto p = picture(320, 180, 0);
    kelmar_rec_video(handle, p.data(), 320, 180, 320 * 4 - 1, 0, 30);  // stride too short
    kelmar_rec_video(handle, nullptr, 320, 180, 320 * 4, 0, 30);
    kelmar_rec_video(handle, p.data(), 0, 180, 320 * 4, 0, 30);
    kelmar_rec_video(handle, p.data(), 320, 180, 320 * 4, 0, 0);  // no time scale
    kelmar_rec_video(handle, p.data(), 320, 180, 320 * 4, 0, 30);  // the one good frame
    const auto s = tone(2, 1600, 0);
    kelmar_rec_audio(handle, s.data(), 0, 1600, 48000, 0, 30);
    kelmar_rec_audio(handle, s.data(), 2, 0, 48000, 0, 30);
    kelmar_rec_audio(handle, nullptr, 2, 1600, 48000, 0, 30);

    // Null handles do nothing; one null counter pointer fills only the other.
    kelmar_rec_video(nullptr, p.data(), 320, 180, 320 * 4, 0, 30);
    kelmar_rec_origin(nullptr, 0, 30);
    kelmar_rec_close(nullptr);
    int32_t audio = -1;
    kelmar_rec_dropped(handle, nullptr, &audio);
    EXPECT_EQ(audio, 0);
    int32_t untouched = -1;
    kelmar_rec_dropped(nullptr, &untouched, &untouched);
    EXPECT_EQ(untouched, -1);

    EXPECT_EQ(dropped(handle), std::make_pair(0, 0));
    finish(handle);
    const auto probed = probe(path);
    const auto* video = stream_of(probed, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(number(*video, "nb_read_packets"), 1);
}

// However fast the encoder, wait answers 1 only once every closed file is complete: the
// first time it does, the file plays to its last frame.
TEST(Recorder, WaitCoversEveryClosedFile)
{
    EXPECT_EQ(kelmar_rec_wait(0), 1) << "nothing pending";
    ScratchFolder folder;
    const auto first = folder.file("wait.mp4"), second = folder.file("wait.mov");
    void* a = kelmar_rec_open(first.c_str(), 6, 1);
    void* b = kelmar_rec_open(second.c_str(), 4, 1);
    ASSERT_TRUE(a && b);
    send_frames(a, 30);
    send_frames(b, 30);
    kelmar_rec_close(a);
    kelmar_rec_close(b);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kelmar_rec_wait(0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_EQ(kelmar_rec_wait(0), 1);
    for (const auto& path : {first, second}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(number(*stream_of(probe(path), "video"), "nb_read_packets"), 30);
        EXPECT_EQ(decoded_frames(path), 30);
    }
}

// Frames sent faster than the encoder takes them wait up to sixty; the rest are dropped and
// counted, so frames in the file and frames counted add up to frames sent.
TEST(Recorder, BackPressureDropsAndCountsEveryFrameItRefuses)
{
    ScratchFolder folder;
    const auto path = folder.file("burst.mov");
    void* handle = kelmar_rec_open(path.c_str(), 3, 0);
    ASSERT_NE(handle, nullptr);
    // Sent until the queue is full (however fast the encoder), then sixty more.
    const auto p = picture(640, 360, 0);
    int sent = 0, more = 60;
    while (sent < 3000 && more > 0) {
        kelmar_rec_video(handle, p.data(), 640, 360, 640 * 4, sent++, 30);
        if (dropped(handle).first > 0) --more;
    }
    const int refused = dropped(handle).first;
    finish(handle);
    const double kept = number(*stream_of(probe(path), "video"), "nb_read_packets");
    EXPECT_GT(refused, 0);
    EXPECT_GE(kept, FrameBudget::max_frames);
    EXPECT_EQ(kept + refused, sent);
}

TEST(Recorder, FrameBudgetBoundsFramesAndBytes)
{
    struct Case {
        const char* name;
        std::size_t frame_bytes;
        int fits;
    };
    for (const Case c : {Case{"1080p", 1920u * 1080 * 4, 60}, Case{"4K", 3840u * 2160 * 4, 15},
                         Case{"small", 320u * 180 * 4, 60}, Case{"larger than all", FrameBudget::max_bytes + 1, 0}}) {
        SCOPED_TRACE(c.name);
        FrameBudget budget;
        int taken = 0;
        while (taken < 1000 && budget.take(c.frame_bytes)) ++taken;
        EXPECT_EQ(taken, c.fits);
        EXPECT_LE(budget.bytes(), FrameBudget::max_bytes);
        if (taken > 0) {
            budget.give_back(c.frame_bytes);
            EXPECT_TRUE(budget.take(c.frame_bytes)) << "room comes back as frames leave";
        }
    }
}

TEST(Recorder, AudioBudgetBoundsTimeAndBytes)
{
    struct Case {
        const char* name;
        std::int64_t block_micros;
        std::size_t block_bytes;
        int fits;
    };
    for (const Case c : {Case{"one-second stereo blocks", 1'000'000, 48000u * 2 * 4, 10},
                         Case{"one-tick blocks", 33'333, 1600u * 2 * 4, 300},
                         Case{"many channels", 1'000'000, 192000u * 64 * 4, 0},
                         Case{"32 channels", 100'000, 19200u * 32 * 4, 13}}) {
        SCOPED_TRACE(c.name);
        AudioBudget budget;
        int taken = 0;
        while (taken < 1000 && budget.take(c.block_micros, c.block_bytes)) ++taken;
        EXPECT_EQ(taken, c.fits);
        EXPECT_LE(budget.micros(), AudioBudget::max_micros);
        if (taken > 0) {
            budget.give_back(c.block_micros, c.block_bytes);
            EXPECT_TRUE(budget.take(c.block_micros, c.block_bytes)) << "room comes back as blocks leave";
        }
    }
}

}  // namespace
}  // namespace kelmar::recorder::test
