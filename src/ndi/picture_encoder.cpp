/*
 * Passes the newest received frame from a receiver's thread to its encoder thread and turns it
 * into picture messages. The slot keeps one waiting frame and one spare buffer under a single
 * mutex. The loop takes a frame, encodes and sends it, may make a second small picture from the
 * same pixels, then gives the buffer back. Rates and mean timings gather in the loop's locals and
 * are published about once a second.
 */
#include "ndi/picture_encoder.hpp"

#include "core/clock.hpp"

#include <cmath>
#include <limits>

namespace kelmar {

void FrameSlot::put(PendingFrame frame)
{
    std::optional<PendingFrame> dropped;
    {
        std::lock_guard lk(mutex_);
        dropped = std::move(pending_);
        pending_ = std::move(frame);
    }
    cv_.notify_one();
    // Runs after the lock's scope has ended, because give_back locks the same non-recursive mutex.
    if (dropped) give_back(std::move(dropped->pixels));
}

void FrameSlot::close()
{
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<PendingFrame> FrameSlot::take(std::chrono::milliseconds wait, bool& closed)
{
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, wait, [this] { return pending_ || closed_; });
    // A frame still waiting at close is handed out first; only the next take reports the end.
    closed = closed_ && !pending_;
    std::optional<PendingFrame> out = std::move(pending_);
    // A moved-from optional still counts as full, so without the reset the next take would return
    // a frame without pixels.
    pending_.reset();
    return out;
}

std::vector<std::uint8_t> FrameSlot::take_spare()
{
    std::lock_guard lk(mutex_);
    return std::move(spare_);
}

void FrameSlot::give_back(std::vector<std::uint8_t> buffer)
{
    std::lock_guard lk(mutex_);
    // Keeps the larger of the two buffers, so the spare does not shrink when frame sizes vary.
    if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

std::uint32_t per_second(std::uint64_t count, float seconds)
{
    const float v = std::round(static_cast<float>(count) / seconds);
    // Written as a negation so that NaN (0 / 0 seconds) gives 0 too.
    if (!(v > 0)) return 0;
    // The float constant is really 2^32, so whatever passes this test fits the cast.
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

namespace {

// The figures are in real time, whatever the clock's speed.
std::uint32_t micros(Clock::duration d)
{
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(app_clock().real(d)).count());
}

}  // namespace

void run_picture_encoder(EncoderConfig config)
{
    constexpr auto kThumbnailGap = std::chrono::milliseconds(25);
    auto window_start = app_clock().now();
    // Starts one gap in the past, so the first frame can already make a small picture.
    auto last_thumbnail = window_start - kThumbnailGap;
    std::uint32_t frames = 0, thumbnails = 0, encode_sum = 0, send_sum = 0;
    StreamStats& stats = *config.stats;
    const BandPool* bands = config.bands ? &*config.bands : nullptr;

    for (;;) {
        bool closed = false;
        // The time-out lets the figures below fall to 0 when no frames arrive.
        auto frame = config.slot->take(std::chrono::milliseconds(250), closed);
        if (closed) return;
        if (frame) {
            PictureRequest request = config.request;
            if (request.grid && request.grid->grid_shown()) {
                request.width = 960;
                request.quality = 72;
            }
            const VideoFrameView view = frame->view();
            const auto t0 = app_clock().now();
            if (auto message = encode_picture(view, request, bands)) {
                const auto t1 = app_clock().now();
                config.send(std::move(*message));
                const auto t2 = app_clock().now();
                encode_sum += micros(t1 - t0);
                send_sum += micros(t2 - t1);
                ++frames;
            }
            // The camera shown big has its own small receiver disconnected: its small
            // picture comes from this frame.
            if (config.thumbnail_camera && app_clock().now() - last_thumbnail >= kThumbnailGap) {
                const std::size_t camera = config.thumbnail_camera->thumbnail_camera();
                if (camera < kBigPictureSlot) {
                    // Set before encoding, so a failed attempt waits out the gap as well.
                    last_thumbnail = app_clock().now();
                    PictureRequest small;
                    small.slot = static_cast<unsigned>(camera);
                    small.width = 384;
                    small.quality = 68;
                    if (auto message = encode_picture(view, small, bands)) {
                        config.send(std::move(*message));
                        ++thumbnails;
                    }
                }
            }
            // Must follow both encodes: `view` points into these pixels.
            config.slot->give_back(std::move(frame->pixels));
        }
        const auto now = app_clock().now();
        if (now - window_start >= std::chrono::seconds(1)) {
            // Divides by the measured length: 31 frames in 1.24 s give 25.
            const float elapsed = std::chrono::duration<float>(app_clock().real(now - window_start)).count();
            stats.shown.store(per_second(frames, elapsed), std::memory_order_relaxed);
            stats.encode_us.store(frames ? encode_sum / frames : 0, std::memory_order_relaxed);
            stats.send_us.store(frames ? send_sum / frames : 0, std::memory_order_relaxed);
            stats.thumbnail_rate.store(per_second(thumbnails, elapsed), std::memory_order_relaxed);
            frames = thumbnails = encode_sum = send_sum = 0;
            window_start = now;
        }
    }
}

}  // namespace kelmar
