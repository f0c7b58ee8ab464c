// The picture encoder of one monitor receiver (thread "ndi-encode-{slot}"): it takes the
// newest frame its receiver handed over, makes a picture of it, sends it to the page and
// measures its picture rate and timings once a second.
#pragma once

#include "ndi/picture.hpp"
#include "ndi/sources.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelmar {

// A private copy of one frame's pixels (the last row without its padding).
struct PendingFrame {
    std::vector<std::uint8_t> pixels;
    int xres = 0;
    int yres = 0;
    int stride = 0;
    std::uint32_t fourcc = 0;

    VideoFrameView view() const { return {xres, yres, fourcc, pixels.data(), stride}; }
};

// The hand-over between a receiver and its encoder: at most one frame waits, and a newer
// one replaces it. The receiver closes the slot when it ends. The buffer of an encoded
// frame comes back as the spare, so the copies do not allocate at 30 frames a second.
class FrameSlot {
public:
    // Replaces a frame still waiting; wakes the encoder.
    void put(PendingFrame frame);
    // Sets the closed flag and wakes the encoder, which still takes a pending frame.
    void close();
    // Waits up to `wait` for a frame. Nothing on a time-out, and nothing once closed and
    // empty (then `closed` is set).
    std::optional<PendingFrame> take(std::chrono::milliseconds wait, bool& closed);
    // A buffer for the next copy (empty when none is kept), and the one given back.
    std::vector<std::uint8_t> take_spare();
    void give_back(std::vector<std::uint8_t> buffer);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<PendingFrame> pending_;
    bool closed_ = false;
    std::vector<std::uint8_t> spare_;
};

// Sends one picture message to the page (send_picture_to_page).
using PictureSender = std::function<void(std::vector<std::uint8_t>)>;

struct EncoderConfig {
    PictureRequest request;
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<StreamStats> stats;
    PictureSender send;
    // Where the passes' bands run; none: on the encoder's own thread.
    std::optional<BandPool> bands;
    // The camera shown big (0..7, 8 = none): the big-picture encoder keeps its small
    // picture too. Only set for slot 8: the settings whose thumbnail camera applies.
    const ViewSettings* thumbnail_camera = nullptr;
};

inline constexpr unsigned kBigPictureSlot = 8;

// The thread body; returns when the slot is closed and empty.
void run_picture_encoder(EncoderConfig config);

// round(count / seconds), half away from zero, saturated to 0..4294967295.
std::uint32_t per_second(std::uint64_t count, float seconds);

}  // namespace kelmar
