// The recorder library at 1080p: encoding speed per format beside the ffmpeg command line
// with the same encoder and options on the same raw frames, real-time recording without
// drops on two processors, and how many real-time H.264 cameras this machine carries.
// The encoding rates are meant for two processors, as the real-time ones pin themselves:
//   taskset -c 2,3 build/bench/recorder/bench_recorder --benchmark_filter=EncodeRate
// On a machine shared with other work one run moves by a fifth either way; compare the
// medians of several, and cpu_ratio, which the load moves less.
#include "bench_support.hpp"

#include "handle.hpp"
#include "kelmar_recorder.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int width = 1920, height = 1080;
constexpr std::size_t frame_bytes = std::size_t{width} * height * 4;
constexpr int unique_frames = 15;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor seconds used so far by this process (who = RUSAGE_SELF) or by its ended
// children (RUSAGE_CHILDREN): on a busy machine they vary less than the wall clock.
double processor_seconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Fifteen frames of ffmpeg's moving test picture, in a file for the command line and in
// memory for the library.
struct Frames {
    kelmar::bench::TempHome home;
    std::string raw;
    std::vector<std::uint8_t> pixels;

    Frames() : raw((home.path() / "frames.bgra").string())
    {
        const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                                 std::to_string(unique_frames) + " -pix_fmt bgra -f rawvideo '" + raw + "'";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the test frames");
        pixels.resize(frame_bytes * unique_frames);
        std::ifstream(raw, std::ios::binary).read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
    }
    const std::uint8_t* frame(int n) const { return pixels.data() + frame_bytes * (n % unique_frames); }
    std::string out(const std::string& name) const { return (home.path() / name).string(); }
};

Frames& frames()
{
    static Frames f;
    return f;
}

struct FormatRow {
    int format;
    const char* name;
    const char* extension;
    std::string options;  // the same encoder and options as the library's, for the command line
};

std::vector<FormatRow> format_rows()
{
    const std::string t = std::to_string(kelmar::recorder::encoder_threads());
    const std::string prores = " -threads " + t + " -pix_fmt ";
    return {
        {0, "ProResProxy", "mov", "-c:v prores_aw -profile:v 0" + prores + "yuv422p10le"},
        {1, "ProResLT", "mov", "-c:v prores_aw -profile:v 1" + prores + "yuv422p10le"},
        {2, "ProRes422", "mov", "-c:v prores_aw -profile:v 2" + prores + "yuv422p10le"},
        {3, "ProResHQ", "mov", "-c:v prores_aw -profile:v 3" + prores + "yuv422p10le"},
        {4, "ProRes4444", "mov", "-c:v prores_aw -profile:v 4" + prores + "yuv444p10le"},
        {5, "H264", "mp4", "-c:v libx264 -preset superfast -profile:v high -b:v 7464960 -threads " + t + " -pix_fmt yuv420p"},
        {6, "HEVC", "mp4", "-c:v libx265 -preset ultrafast -profile:v main -b:v 7464960 -pix_fmt yuv420p -x265-params "
                          "log-level=error:pools=" + t + ":frame-threads=" + t},
    };
}

// Sends `count` frames as fast as the library encodes them and waits for the file: frames
// per second encoded. Like the command line, which reads a frame when its encoder wants one,
// the bench keeps only a few frames waiting: filling the library's whole queue (60 frames,
// 480 MB at 1080p, a burst the real-time benchmarks below cover) would measure how fast
// this machine hands out fresh memory rather than how fast the library encodes.
double library_rate(const std::string& path, int format, int count)
{
    // Enough to keep the worker and the encoder's threads busy between two looks.
    constexpr int waiting = 6;
    const auto start = Clock::now();
    void* handle = kelmar_rec_open(path.c_str(), format, 0);
    if (!handle) throw std::runtime_error("open failed");
    const auto& queue = *static_cast<const kelmar::recorder::Handle*>(handle);
    int32_t refused = 0;
    for (int i = 0; i < count;) {
        if (queue.frames_waiting() >= waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        kelmar_rec_video(handle, frames().frame(i), width, height, width * 4, i, 30);
        int32_t now = 0;
        kelmar_rec_dropped(handle, &now, nullptr);
        if (now == refused) ++i;
        else refused = now;  // refused by the back-pressure: sent again
    }
    kelmar_rec_close(handle);
    kelmar_rec_wait(600000);
    return count / seconds_since(start);
}

double command_line_rate(const FormatRow& row, int count)
{
    const auto out = frames().out(std::string("reference.") + row.extension);
    const std::string command = "ffmpeg -v error -y -stream_loop -1 -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i '" +
                                frames().raw + "' -frames:v " + std::to_string(count) +
                                " -sws_flags bilinear " + row.options + " '" + out + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
    return count / seconds_since(start);
}

void encode_rate(benchmark::State& state, FormatRow row)
{
    constexpr int count = 240;
    frames();
    double ours = 0, reference = 0, ours_cpu = 0, reference_cpu = 0;
    for (auto _ : state) {
        const auto path = frames().out(std::string("ours.") + row.extension);
        std::remove(path.c_str());
        const double self = processor_seconds(RUSAGE_SELF);
        rusage before {};
        getrusage(RUSAGE_SELF, &before);
        ours = library_rate(path, row.format, count);
        rusage after {};
        getrusage(RUSAGE_SELF, &after);
        state.counters["faults_per_frame"] = double(after.ru_minflt - before.ru_minflt) / count;
        ours_cpu = processor_seconds(RUSAGE_SELF) - self;
        const double children = processor_seconds(RUSAGE_CHILDREN);
        reference = command_line_rate(row, count);
        reference_cpu = processor_seconds(RUSAGE_CHILDREN) - children;
    }
    state.counters["fps"] = ours;
    state.counters["ffmpeg_fps"] = reference;
    state.counters["ratio"] = reference > 0 ? ours / reference : 0;
    // Frames per processor second, ours over the command line's (the copy into the library
    // is counted on our side).
    state.counters["cpu_ratio"] = ours_cpu > 0 && reference_cpu > 0 ? reference_cpu / ours_cpu : 0;
    // Processors kept busy on average (2 is all of them when pinned to two): below that, a
    // side waits on itself or is held back by other work on the machine.
    state.counters["cpus"] = ours_cpu * ours / count;
    state.counters["ffmpeg_cpus"] = reference_cpu * reference / count;
    state.counters["threads"] = kelmar::recorder::encoder_threads();
}

// One camera in real time: 30 frames and 30 blocks of stereo sound a second; the frames
// the library dropped (0 is the goal).
std::int64_t real_time_camera(const std::string& path, int format, double seconds)
{
    void* handle = kelmar_rec_open(path.c_str(), format, 1);
    if (!handle) return -1;
    std::vector<float> sound(1600 * 2, 0.1f);
    const auto start = Clock::now();
    const int count = static_cast<int>(seconds * 30);
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000LL / 30));
        kelmar_rec_video(handle, frames().frame(i), width, height, width * 4, i, 30);
        kelmar_rec_audio(handle, sound.data(), 2, 1600, 48000, i, 30);
    }
    // The last frames are still on the worker: the count is final once it has drained.
    int32_t dropped = 0;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kelmar_rec_dropped(handle, &dropped, nullptr);
    kelmar_rec_close(handle);
    kelmar_rec_wait(600000);
    std::remove(path.c_str());
    return dropped;
}

void two_processors(benchmark::State& state, int format)
{
    frames();
    cpu_set_t all, two;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    // Threads started from here (the handle's worker, the encoder's) inherit the two.
    sched_setaffinity(0, sizeof two, &two);
    std::int64_t dropped = 0;
    for (auto _ : state) dropped = real_time_camera(frames().out("two.mov"), format, 6);
    sched_setaffinity(0, sizeof all, &all);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["threads_on_two"] = kelmar::recorder::encoder_threads_for(2);
}

// Adds real-time H.264 cameras until one drops a frame; reports the most that did not.
void cameras_without_drops(benchmark::State& state)
{
    frames();
    int most = 0;
    for (auto _ : state) {
        for (int cameras = 1; cameras <= 8; ++cameras) {
            std::vector<std::thread> threads;
            std::atomic<std::int64_t> dropped{0};
            for (int c = 0; c < cameras; ++c)
                threads.emplace_back([&, c] {
                    dropped += real_time_camera(frames().out("cam" + std::to_string(c) + ".mp4"), 5, 5);
                });
            for (auto& t : threads) t.join();
            if (dropped != 0) break;
            most = cameras;
        }
    }
    state.counters["cameras"] = most;
}

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& row : format_rows())
        benchmark::RegisterBenchmark((std::string("EncodeRate1080p/") + row.name).c_str(), encode_rate, row)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RealTimeOnTwoProcessors/H264", two_processors, 5)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RealTimeOnTwoProcessors/ProRes422", two_processors, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RealTimeH264CamerasWithoutDrops", cameras_without_drops)->Iterations(1)->Unit(benchmark::kMillisecond);
    return kelmar::bench::run_benchmarks(argc, argv);
}
