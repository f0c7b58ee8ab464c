// Audio meters: measuring NDI audio into 0..255 levels, the 7-byte level message of the
// page channel, and the meters task that keeps eight audio-only receivers ("ndi-meter-{}")
// on the cameras' sources and sends "ndi-levels" while the NDI view is not live.
#pragma once

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/worker_thread.hpp"
#include "ndi/ndi_runtime_api.h"
#include "ndi/runtime.hpp"
#include "ndi/sources.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace kelmar {

struct NdiState;

// A linear amplitude on the meter scale: 255 at 0 dBFS and above, 0 at -60 dBFS and below,
// linear in decibels between, rounded half away from zero.
std::uint8_t level_byte(double v);

// What one receiver has heard since its last level message. Touched by one thread only.
struct LevelAccumulator {
    double sum_squares_left = 0, sum_squares_right = 0;
    float peak_left = 0, peak_right = 0;
    unsigned channels = 0;
    std::uint64_t samples = 0;
    Clock::time_point last_message = app_clock().now();
};

// Adds one planar-float audio frame (other formats, empty frames and frames whose channel
// stride is shorter than their samples are ignored); only the first two channels are
// measured.
void accumulate_meter_levels(LevelAccumulator& acc, const NDIlib_audio_frame_v3_t& frame);

// [9, camera, channels, peak L, peak R, RMS L, RMS R].
using LevelMessage = std::array<std::uint8_t, 7>;
// A level message for `camera` when one is due (something heard, 30 ms since the last);
// the accumulator then starts again.
std::optional<LevelMessage> send_meter_levels(LevelAccumulator& acc, std::size_t camera,
                                              Clock::time_point now = app_clock().now());

// The latest levels of the eight cameras, written by the meter receivers.
struct LevelEntry {
    Clock::time_point taken;
    std::uint8_t peak_left = 0, peak_right = 0, rms_left = 0, rms_right = 0, channels = 0;
};
class LevelTable {
public:
    using Entries = std::array<std::optional<LevelEntry>, 8>;
    void set(std::size_t camera, std::optional<LevelEntry> e)
    {
        std::lock_guard lk(mutex_);
        if (camera < entries_.size()) entries_[camera] = e;
    }
    void clear()
    {
        std::lock_guard lk(mutex_);
        entries_.fill(std::nullopt);
    }
    Entries entries() const
    {
        std::lock_guard lk(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    Entries entries_{};
};

// The "ndi-levels" payload: eight elements, {"channels", "peak": [l, r], "rms": [l, r]}
// for the entries taken less than 800 ms before `now`, null for the others; nothing when
// no entry counts.
std::optional<std::string> ndi_levels_payload(const std::array<std::optional<LevelEntry>, 8>& entries, Clock::time_point now);

using MeterSources = std::array<std::shared_ptr<ReceiverSource>, 8>;
MeterSources make_meter_sources();

// Body of the thread "ndi-meter-{camera}"; ends when `stop` is requested.
void run_meter_receiver(NdiRuntimePtr runtime, std::shared_ptr<ReceiverSource> source, std::shared_ptr<LevelTable> table,
                        std::size_t camera, std::stop_token stop);

// The meters task, for the life of the process. It ends at once when the runtime cannot be
// loaded; when it ends (a thread that would not start, or the task aborted) the meter
// threads it started end too. A meter thread that stops on its own (an error) leaves its
// camera without levels until the camera's next source starts it again. Blocking steps
// run on `blocking`; the threads start with `start_thread`.
Async<void> run_audio_meters(std::shared_ptr<NdiState> state, MeterSources sources, std::shared_ptr<LevelTable> table,
                             asio::thread_pool& blocking, ThreadStarter start_thread = start_worker_thread);

}  // namespace kelmar
