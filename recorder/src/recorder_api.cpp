// The eight C functions, the handle's worker and the process-wide finishing count.
#include "kelmar_recorder.h"

#include "handle.hpp"
#include "output_file.hpp"
#include "recorder_log.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace kelmar::recorder {

namespace {

constexpr int spare_buffers = 4;
constexpr int max_cameras = 8;
// One thread cannot hold a 1080p30 camera in ProRes 422 or H.264 (about 40 and 26 ms a frame
// with the conversion, measured here); two can, while the worker converts the next frame.
constexpr int min_encoder_threads = 2;

struct Finishing {
    std::mutex mutex;
    std::condition_variable done;
    std::int64_t pending = 0;
};

// Never destroyed: a worker may leave it while the process runs its exit handlers.
Finishing& finishing()
{
    static Finishing* f = new Finishing;
    return *f;
}

void quiet_ffmpeg()
{
    // The encoders' information lines (one set per file and camera) would flood the
    // application's output; warnings and errors still show. Left alone when the process
    // has chosen a level of its own.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
    });
}

}  // namespace

int encoder_threads_for(int processors) { return std::max(min_encoder_threads, processors / max_cameras); }

int encoder_threads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
    return encoder_threads_for(processors);
}

void enter_finishing()
{
    auto& f = finishing();
    std::lock_guard lock(f.mutex);
    ++f.pending;
}

void leave_finishing()
{
    auto& f = finishing();
    std::lock_guard lock(f.mutex);
    if (--f.pending == 0) f.done.notify_all();
}

bool wait_finishing(int timeout_ms)
{
    auto& f = finishing();
    std::unique_lock lock(f.mutex);
    return f.done.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)), [&] { return f.pending == 0; });
}

Handle::Handle(std::unique_ptr<ChannelRecorder> recorder) : recorder_(std::move(recorder))
{
    try {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "kelmar-recorder");
            run();
            delete this;
            leave_finishing();
        }).detach();
    } catch (...) {
        recorder_->finish();  // removes the file that open created
        throw;
    }
}

void Handle::post(Task task)
{
    // Notified under the lock: once close's Finish is posted the worker may release the
    // handle as soon as it can take the lock, so nothing of it is touched after unlocking.
    std::lock_guard lock(lock_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
}

PixelBuffer Handle::buffer_for(std::size_t bytes)
{
    {
        std::lock_guard lock(lock_);
        if (spare_bytes_ == bytes && !spare_.empty()) {
            auto buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
    }
    return PixelBuffer(bytes);
}

void Handle::recycle(VideoFrame& frame)
{
    std::lock_guard lock(lock_);
    budget_.give_back(frame.bytes());
    if (spare_bytes_ != frame.bytes()) {
        spare_.clear();
        spare_bytes_ = frame.bytes();
    }
    if (static_cast<int>(spare_.size()) < spare_buffers) spare_.push_back(std::move(frame.pixels));
}

void Handle::video(const std::uint8_t* pixels, int width, int height, int line_stride, MediaTime time)
{
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t bytes = row * static_cast<std::size_t>(height);
    {
        std::lock_guard lock(lock_);
        if (!budget_.take(bytes)) {
            recorder_->note_dropped_video();
            return;
        }
        last_video_us_ = std::max(last_video_us_, av_rescale(time.value, 1'000'000, time.timescale));
    }
    VideoFrame frame;
    try {
        frame.pixels = buffer_for(bytes);
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(lock_);
        budget_.give_back(bytes);
        return;
    }
    for (int i = 0; i < height; ++i)
        std::memcpy(frame.pixels.get() + row * static_cast<std::size_t>(i),
                    pixels + static_cast<std::ptrdiff_t>(line_stride) * i, row);
    frame.width = width;
    frame.height = height;
    frame.time = time;
    post(std::move(frame));
}

namespace {

std::int64_t block_micros(int frames, int sample_rate)
{
    return av_rescale(frames, 1'000'000, sample_rate);
}

std::size_t block_bytes(int channels, int frames)
{
    return static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames) * sizeof(float);
}

}  // namespace

void Handle::give_back(const AudioBlock& block)
{
    std::lock_guard lock(lock_);
    audio_budget_.give_back(block_micros(block.frames, block.sample_rate), block_bytes(block.channels, block.frames));
}

void Handle::audio(const float* samples, int channels, int frames, int sample_rate, MediaTime time)
{
    // A block that ends before what the file holds by the time the block is taken could only
    // be left out there: it is not even copied (a burst of silence after a long outage is
    // mostly such blocks). Every queued frame fills the audio track with silence up to
    // audio_lag_ms before its own time.
    if (!recorder_->closed_to_samples.load()) {
        std::int64_t written_until = recorder_->audio_written_until_us.load();
        {
            std::lock_guard lock(lock_);
            if (last_video_us_ != INT64_MIN)
                written_until =
                    std::max(written_until, last_video_us_ - std::int64_t{ChannelRecorder::audio_lag_ms} * 1000);
        }
        if (written_until != INT64_MIN &&
            av_rescale(time.value, 1'000'000, time.timescale) + block_micros(frames, sample_rate) <= written_until)
            return;
    }
    const std::int64_t micros = block_micros(frames, sample_rate);
    const std::size_t bytes = block_bytes(channels, frames);
    {
        std::lock_guard lock(lock_);
        if (!audio_budget_.take(micros, bytes)) {
            ++recorder_->audio_dropped;
            return;
        }
    }
    AudioBlock block;
    try {
        block.samples.assign(samples, samples + static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(lock_);
        audio_budget_.give_back(micros, bytes);
        return;
    }
    block.channels = channels;
    block.frames = frames;
    block.sample_rate = sample_rate;
    block.time = time;
    post(std::move(block));
}

void Handle::origin(MediaTime time) { post(time); }

void Handle::dropped(std::int64_t& video, std::int64_t& audio) const
{
    video = recorder_->video_dropped.load();
    audio = recorder_->audio_dropped.load();
}

int Handle::frames_waiting() const
{
    std::lock_guard lock(lock_);
    return budget_.frames();
}

void Handle::close() { post(Finish{}); }

void Handle::run()
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [&] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (std::holds_alternative<Finish>(task)) break;
        try {
            if (auto* frame = std::get_if<VideoFrame>(&task)) {
                recorder_->append(*frame);
                recycle(*frame);
            } else if (auto* block = std::get_if<AudioBlock>(&task)) {
                const AudioBlock sizes{{}, block->channels, block->frames, block->sample_rate, {}};
                recorder_->append_audio(std::move(*block));
                give_back(sizes);
            } else if (auto* time = std::get_if<MediaTime>(&task)) {
                recorder_->set_origin(*time);
            }
        } catch (const std::bad_alloc&) {
            if (auto* frame = std::get_if<VideoFrame>(&task)) {
                recorder_->note_dropped_video();
                recycle(*frame);
            } else if (auto* block = std::get_if<AudioBlock>(&task)) {
                ++recorder_->audio_dropped;
                give_back(*block);
            }
        }
    }
    try {
        recorder_->finish();
    } catch (const std::bad_alloc&) {
        recorder_log(LogLevel::error, "out of memory while finishing a file");
    }
    recorder_.reset();
}

}  // namespace kelmar::recorder

using namespace kelmar::recorder;

extern "C" {

void* kelmar_rec_open(const char* path, int32_t format, int32_t expectsAudio)
{
    if (!path) return nullptr;
    const auto recording_format = recording_format_from_raw(format);
    if (!recording_format) return nullptr;
    quiet_ffmpeg();
    try {
        std::string error;
        auto file = OutputFile::create(path, error);
        // The caller retries a refused file (once a second per camera while a disk is
        // missing): each reason is told once, until the file opens or the reason changes.
        if (!file) {
            recorder_log_on_change(path, LogLevel::error, std::string(path) + ": the file cannot be created: " + error);
            return nullptr;
        }
        auto recorder = std::make_unique<ChannelRecorder>(std::move(file), *recording_format, expectsAudio != 0,
                                                          encoder_threads());
        auto* handle = new Handle(std::move(recorder));
        recorder_log_forget(path);
        return handle;
    } catch (const std::exception& e) {
        recorder_log_on_change(path, LogLevel::error, std::string(path) + ": the recorder could not start: " + e.what());
        return nullptr;
    }
}

void kelmar_rec_video(void* handle, const uint8_t* pixels, int32_t width, int32_t height, int32_t lineStride,
                      int64_t ptsValue, int32_t timescale)
{
    if (!handle || !pixels || width <= 0 || height <= 0 || timescale <= 0) return;
    if (width > INT32_MAX / 4 || lineStride < 4 * width) return;
    static_cast<Handle*>(handle)->video(pixels, width, height, lineStride, MediaTime{ptsValue, timescale});
}

void kelmar_rec_audio(void* handle, const float* samples, int32_t channels, int32_t frames, int32_t sampleRate,
                      int64_t ptsValue, int32_t timescale)
{
    if (!handle || !samples || channels < 1 || frames < 1 || sampleRate < 1 || timescale <= 0) return;
    static_cast<Handle*>(handle)->audio(samples, channels, frames, sampleRate, MediaTime{ptsValue, timescale});
}

void kelmar_rec_origin(void* handle, int64_t value, int32_t timescale)
{
    if (!handle || timescale <= 0) return;
    static_cast<Handle*>(handle)->origin(MediaTime{value, timescale});
}

void kelmar_rec_dropped(void* handle, int32_t* video, int32_t* audio)
{
    if (!handle) return;
    std::int64_t v = 0, a = 0;
    static_cast<Handle*>(handle)->dropped(v, a);
    if (video) *video = static_cast<int32_t>(std::min<std::int64_t>(v, INT32_MAX));
    if (audio) *audio = static_cast<int32_t>(std::min<std::int64_t>(a, INT32_MAX));
}

void kelmar_rec_close(void* handle)
{
    if (!handle) return;
    // Entered before anything is queued, so a wait begun after close returns covers this file.
    enter_finishing();
    static_cast<Handle*>(handle)->close();
}

int32_t kelmar_rec_wait(int32_t timeoutMs) { return wait_finishing(timeoutMs) ? 1 : 0; }

int32_t kelmar_rec_state(void* handle, char* why, int32_t whySize)
{
    if (why && whySize > 0) why[0] = '\0';
    if (!handle) return 0;
    std::string text;
    const int flags = static_cast<Handle*>(handle)->state(why && whySize > 0 ? &text : nullptr);
    if (why && whySize > 0) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(whySize) - 1);
        std::memcpy(why, text.data(), n);
        why[n] = '\0';
    }
    return flags;
}

}  // extern "C"
