// The object behind the C interface's opaque handle: one recorder, one serial worker thread
// that runs everything touching the recorder in call order, and the bound on what waits for it.
#pragma once

#include "channel_recorder.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace kelmar::recorder {

// What may wait for one handle's worker: 60 frames, and no more bytes than 60 frames of
// 1080p BGRA (so a 4K camera gets 15, not 2 GB worth).
class FrameBudget {
public:
    static constexpr int max_frames = 60;
    static constexpr std::size_t max_bytes = std::size_t{60} * 1920 * 1080 * 4;

    // Takes room for one frame of `bytes`; false (nothing taken) when it would not fit.
    bool take(std::size_t bytes)
    {
        if (frames_ >= max_frames || bytes > max_bytes - bytes_) return false;
        ++frames_;
        bytes_ += bytes;
        return true;
    }
    void give_back(std::size_t bytes)
    {
        --frames_;
        bytes_ -= bytes;
    }
    int frames() const { return frames_; }
    std::size_t bytes() const { return bytes_; }

private:
    int frames_ = 0;
    std::size_t bytes_ = 0;
};

// What audio may wait for one handle's worker: ten seconds of sound, and no more than 32 MiB
// (so many channels at a high rate get less time, not more memory).
class AudioBudget {
public:
    static constexpr std::int64_t max_micros = 10'000'000;
    static constexpr std::size_t max_bytes = std::size_t{32} << 20;

    // Takes room for one block; false (nothing taken) when it would not fit.
    bool take(std::int64_t micros, std::size_t bytes)
    {
        if (micros > max_micros - micros_ || bytes > max_bytes - bytes_) return false;
        micros_ += micros;
        bytes_ += bytes;
        return true;
    }
    void give_back(std::int64_t micros, std::size_t bytes)
    {
        micros_ -= micros;
        bytes_ -= bytes;
    }
    std::int64_t micros() const { return micros_; }

private:
    std::int64_t micros_ = 0;
    std::size_t bytes_ = 0;
};

// Encoder threads per handle: an eighth of the processors this process may run on, two at
// least. Eight cameras then run at most two encoder threads each on machines of up to
// sixteen processors, where each encoder left to itself would start one or more per processor.
int encoder_threads_for(int processors);
int encoder_threads();

class Handle {
public:
    // Starts the worker; throws std::system_error when no thread can be started.
    explicit Handle(std::unique_ptr<ChannelRecorder> recorder);

    void video(const std::uint8_t* pixels, int width, int height, int line_stride, MediaTime time);
    void audio(const float* samples, int channels, int frames, int sample_rate, MediaTime time);
    void origin(MediaTime time);
    void dropped(std::int64_t& video, std::int64_t& audio) const;
    int state(std::string* why) const { return recorder_->state(why); }
    // Frames taken and not yet through the recorder.
    int frames_waiting() const;
    // Queues the finish after everything sent before; the worker then releases the handle.
    void close();

private:
    struct Finish {};
    using Task = std::variant<VideoFrame, AudioBlock, MediaTime, Finish>;

    void post(Task task);
    void run();
    PixelBuffer buffer_for(std::size_t bytes);
    void recycle(VideoFrame& frame);
    void give_back(const AudioBlock& block);

    std::unique_ptr<ChannelRecorder> recorder_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    FrameBudget budget_;
    AudioBudget audio_budget_;
    // The latest video time taken into the queue (caller's microseconds).
    std::int64_t last_video_us_ = INT64_MIN;
    // Frame buffers back from the worker, reused so that a frame's copy does not fault in
    // fresh pages every time.
    std::vector<PixelBuffer> spare_;
    std::size_t spare_bytes_ = 0;
};

// The process-wide count of closed files not yet finished, behind the wait function.
void enter_finishing();
void leave_finishing();
bool wait_finishing(int timeout_ms);

}  // namespace kelmar::recorder
