// What the recorder tests share: a scratch folder, test pictures and sound, and ffprobe's
// and ffmpeg's view of a written file.
#pragma once

#include "kelmar_recorder.h"
#include "recorder_log.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmar::recorder::test {

namespace fs = std::filesystem;

class ScratchFolder {
public:
    ScratchFolder()
    {
        char name[] = "/tmp/kelmar-recorder-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("no scratch folder");
        path_ = name;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// The library's log lines while this lives.
class LogLines {
public:
    LogLines()
    {
        set_recorder_log_sink([this](LogLevel, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { set_recorder_log_sink(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string text()
    {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A BGRA picture with a bar that moves with `n`, so every frame differs.
inline std::vector<std::uint8_t> picture(int width, int height, int n)
{
    std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* px = &p[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool bar = ((x + n * 4) % width) < width / 8;
            px[0] = static_cast<std::uint8_t>(bar ? 255 : x * 255 / width);
            px[1] = static_cast<std::uint8_t>(y * 255 / height);
            px[2] = static_cast<std::uint8_t>(bar ? 255 : 128);
            px[3] = 255;
        }
    return p;
}

// Interleaved float samples of a 440 Hz tone, `first` counting sample frames from its start.
inline std::vector<float> tone(int channels, int frames, std::int64_t first, int rate = 48000)
{
    std::vector<float> s(static_cast<std::size_t>(channels) * frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<std::size_t>(i) * channels + c] =
                0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(first + i) / rate));
    return s;
}

// Frames of noise, which does not compress: about a quarter of a megabyte each at 320 x 180
// in ProRes 4444, eight times that at 960 x 540.
class Noise {
public:
    explicit Noise(int width = 320, int height = 180)
        : width_(width), height_(height), pixels_(std::size_t(width) * height * 4)
    {
        std::uint32_t seed = 1;
        for (auto& b : pixels_) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    }
    void send(void* handle, int tick, int timescale = 30)
    {
        pixels_[static_cast<std::size_t>(tick) % pixels_.size()] ^= 0xff;
        kelmar_rec_video(handle, pixels_.data(), width_, height_, width_ * 4, tick, timescale);
    }

private:
    int width_, height_;
    std::vector<std::uint8_t> pixels_;
};

// A top-level box of a movie file: its four-letter type, where it starts and its size as
// written in its header.
struct Box {
    std::string type;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
};

// The file's top-level boxes in order; the last may run past the end of a cut-short file.
inline std::vector<Box> boxes(const std::string& path)
{
    std::vector<Box> found;
    std::ifstream in(path, std::ios::binary);
    std::uint64_t at = 0;
    for (;;) {
        unsigned char head[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), 8)) break;
        std::uint64_t size = (std::uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
        }
        found.push_back({std::string(reinterpret_cast<char*>(head + 4), 4), at, size});
        if (size < 8) break;
        at += size;
    }
    return found;
}

inline int count_boxes(const std::vector<Box>& found, const std::string& type)
{
    int n = 0;
    for (const auto& b : found) n += b.type == type;
    return n;
}

inline std::string run_output(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

// ffprobe's streams and format of a file; streams carry nb_read_packets.
inline nlohmann::json probe(const std::string& path)
{
    const auto out = run_output(
        "ffprobe -v error -count_packets -show_entries "
        "stream=codec_type,codec_name,profile,codec_tag_string,width,height,pix_fmt,nb_read_packets,duration,"
        "start_time,sample_rate,channels:format=format_name,duration,start_time -of json " +
        quoted(path) + " 2>/dev/null");
    if (out.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(out, nullptr, false);
}

inline const nlohmann::json* stream_of(const nlohmann::json& probed, const std::string& type)
{
    if (!probed.contains("streams")) return nullptr;
    for (const auto& s : probed["streams"])
        if (s.value("codec_type", "") == type) return &s;
    return nullptr;
}

inline double number(const nlohmann::json& j, const char* key)
{
    if (!j.contains(key)) return -1;
    const auto& v = j[key];
    return v.is_string() ? std::atof(v.get<std::string>().c_str()) : v.get<double>();
}

// The first audio track decoded to interleaved floats at its own rate and channels.
inline std::vector<float> decoded_audio(const std::string& path)
{
    const auto raw = run_output("ffmpeg -v error -i " + quoted(path) + " -map 0:a:0 -f f32le - 2>/dev/null");
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// The video frames ffmpeg decodes from a file (every packet decoded, not just counted);
// -1 when it cannot read the file at all.
inline int decoded_frames(const std::string& path)
{
    const auto out = run_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " + quoted(path) + " 2>/dev/null");
    return out.empty() ? -1 : std::atoi(out.c_str());
}

// The first sample frame at or after `from` whose first channel is louder than `level`.
inline std::int64_t onset(const std::vector<float>& samples, int channels, std::int64_t from, float level = 0.1f)
{
    for (std::int64_t i = from; i * channels < static_cast<std::int64_t>(samples.size()); ++i)
        if (std::fabs(samples[static_cast<std::size_t>(i * channels)]) > level) return i;
    return -1;
}

// Sends `count` frames of width x height at 30 per second from tick `first`, each with one
// tick of stereo 48 kHz tone when `with_audio`.
inline void send_frames(void* handle, int count, int first = 0, bool with_audio = true, int width = 320,
                        int height = 180)
{
    for (int i = first; i < first + count; ++i) {
        const auto p = picture(width, height, i);
        kelmar_rec_video(handle, p.data(), width, height, width * 4, i, 30);
        if (with_audio) {
            const auto s = tone(2, 1600, std::int64_t{i} * 1600);
            kelmar_rec_audio(handle, s.data(), 2, 1600, 48000, i, 30);
        }
    }
}

}  // namespace kelmar::recorder::test
