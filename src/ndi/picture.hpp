// Preview pictures of the NDI view: one received video frame in, one picture message out
// (the slot byte, then a JPEG file). The frame is box-averaged down to the slot's picture
// width, optionally painted with focus peaking, and compressed with libjpeg-turbo.
//
// The scaling, luma and mask passes cut the picture into bands of rows and run them on
// the runtime's blocking pool, so nine encoders at 30 pictures a second do not start and
// join threads for every pass.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kelmar {

constexpr std::uint32_t ndi_fourcc(char a, char b, char c, char d)
{
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 | std::uint32_t(std::uint8_t(c)) << 16 |
           std::uint32_t(std::uint8_t(d)) << 24;
}

// One video frame as the runtime hands it over (or a private copy of one): 4 bytes a
// pixel, row r at byte r × stride.
struct VideoFrameView {
    int xres = 0;
    int yres = 0;
    std::uint32_t fourcc = 0;
    const std::uint8_t* data = nullptr;
    int stride = 0;
};

// What the page shows that the encoders read as they make each picture: the focus-peaking
// level 0..3, whether a 2×2 grid is shown, and the camera shown big (0..7, 8 = none).
class ViewSettings {
public:
    std::uint8_t peaking_level() const { return peaking_level_.load(std::memory_order_relaxed); }
    void set_peaking_level(std::uint8_t level) { peaking_level_.store(level, std::memory_order_relaxed); }
    bool grid_shown() const { return grid_shown_.load(std::memory_order_relaxed); }
    void set_grid_shown(bool shown) { grid_shown_.store(shown, std::memory_order_relaxed); }
    std::size_t thumbnail_camera() const { return thumbnail_camera_.load(std::memory_order_relaxed); }
    void set_thumbnail_camera(std::size_t camera) { thumbnail_camera_.store(camera, std::memory_order_relaxed); }

private:
    std::atomic<std::uint8_t> peaking_level_{0};
    std::atomic<bool> grid_shown_{false};
    std::atomic<std::size_t> thumbnail_camera_{8};
};

// What one picture is made from. The receiver's settings (interval, bandwidth, audio)
// travel with it; the encoder does not use them.
struct PictureRequest {
    unsigned slot = 0;  // its low 8 bits are byte 0 of the message
    unsigned width = 384;
    std::uint8_t quality = 68;
    std::int64_t min_interval_ns = 25'000'000;
    int bandwidth = 0;
    bool audio = true;
    // The settings whose focus-peaking level applies (big picture only).
    const ViewSettings* peaking = nullptr;
    // The settings whose grid flag applies (small pictures only).
    const ViewSettings* grid = nullptr;
};

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The picture size for a source of sw × sh at the wanted width: never wider than the
// source, the source's aspect ratio rounded to nearest, both sides even and at least 2.
PictureSize picture_size(int sw, int sh, unsigned wanted_width);

// The number of bands a picture of `rows` rows is cut into with `processors` workers:
// at least one, about 16 rows a band or more.
int band_count(int rows, unsigned processors);

// Runs the bands of a picture's passes on a thread pool (the runtime's blocking pool):
// up to `bands` at once, one of them on the calling thread. The calling thread also runs
// every band no worker of the pool has taken yet, so a pool busy with other work slows a
// picture down but never holds it up.
class BandPool {
public:
    explicit BandPool(boost::asio::thread_pool& pool, unsigned bands = band_processors());

    unsigned bands() const { return bands_; }

    // Cuts rows 0..rows into band_count() bands and runs `fn(first, end)` for each;
    // returns when every band has finished.
    void run(int rows, const std::function<void(int first, int end)>& fn) const;

    // min(processors, 8), 2 when the count is unknown.
    static unsigned band_processors();

private:
    boost::asio::thread_pool* pool_;
    unsigned bands_;
};

// Scaling pass: rows [first, end) of the W × H RGB picture (`rgb`, 3 bytes a pixel, red
// first), each pixel the truncated mean of its box of source pixels. The frame must have
// passed the checks of encode_picture.
void zone_average_colour(const VideoFrameView& frame, PictureSize size, int first, int end, std::uint8_t* rgb);
// Luma pass: (77 R + 150 G + 29 B) >> 8 for rows [first, end).
void luma_plane(const std::uint8_t* rgb, PictureSize size, int first, int end, std::uint8_t* luma);
// Mask pass: 1 where a pixel brighter than 23 differs from its four neighbours by at least
// `threshold` (Laplacian); the outer rows and columns are never marked.
void peaking_edge_mask(const std::uint8_t* luma, PictureSize size, int threshold, int first, int end,
                       std::uint8_t* mask);
// The mask threshold of a peaking level 1..3 (levels above 3 count as 3).
int peaking_threshold(std::uint8_t level);

// The whole picture: the message (slot byte, JPEG) or nothing when the frame cannot be
// used (too small, no data, short stride, a pixel format other than RGBA, RGBX, BGRA,
// BGRX) or the JPEG cannot be made. Without `bands`, every pass runs on the calling thread.
std::optional<std::vector<std::uint8_t>> encode_picture(const VideoFrameView& frame, const PictureRequest& request,
                                                        const BandPool* bands = nullptr);

// The JPEG step alone: baseline, 4:2:0, in a JFIF 1.02 container, appended to `out`.
bool compress_rgb_jpeg(const std::uint8_t* rgb, PictureSize size, int quality, std::vector<std::uint8_t>& out);

}  // namespace kelmar
