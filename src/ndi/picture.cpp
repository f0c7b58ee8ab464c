#include "ndi/picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmar {

namespace {

constexpr std::uint32_t kRGBA = ndi_fourcc('R', 'G', 'B', 'A');
constexpr std::uint32_t kRGBX = ndi_fourcc('R', 'G', 'B', 'X');
constexpr std::uint32_t kBGRA = ndi_fourcc('B', 'G', 'R', 'A');
constexpr std::uint32_t kBGRX = ndi_fourcc('B', 'G', 'R', 'X');

// Byte offset of red in a pixel, or -1 for a format we cannot read.
int red_offset(std::uint32_t fourcc)
{
    if (fourcc == kRGBA || fourcc == kRGBX) return 0;
    if (fourcc == kBGRA || fourcc == kBGRX) return 2;
    return -1;
}

// One TurboJPEG compressor per encoder thread, kept for the thread's life.
struct Compressor {
    tjhandle handle = tjInitCompress();
    ~Compressor()
    {
        if (handle) tjDestroy(handle);
    }
};

// ⌈2^64 / n⌉ for n ≥ 2; 0 stands for n = 1. With it, divide(s, ·) is ⌊s / n⌋ exactly for
// every 32-bit s, since the error of the product stays below 1/n.
std::uint64_t reciprocal(std::uint32_t n)
{
    if (n <= 1) return 0;
    return static_cast<std::uint64_t>(((static_cast<unsigned __int128>(1) << 64) + n - 1) / n);
}

std::uint8_t divide(std::uint32_t s, std::uint64_t recip)
{
    if (recip == 0) return static_cast<std::uint8_t>(s);
    return static_cast<std::uint8_t>((static_cast<unsigned __int128>(s) * recip) >> 64);
}

}  // namespace

PictureSize picture_size(int sw, int sh, unsigned wanted_width)
{
    long long w = std::min<long long>(wanted_width, sw);
    if (w < 3) w = 2;
    w &= ~1LL;
    long long h = (w * sh + sw / 2) / sw;
    if (h < 3) h = 2;
    h &= ~1LL;
    return {static_cast<int>(w), static_cast<int>(h)};
}

int band_count(int rows, unsigned procs)
{
    const int bands = std::min<int>((rows + 15) / 16, static_cast<int>(procs));
    return std::max(1, bands);
}

BandPool::BandPool(boost::asio::thread_pool& pool, unsigned bands) : pool_(&pool), bands_(std::max(bands, 1u)) {}

unsigned BandPool::band_processors()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : std::min(n, 8u);
}

namespace {

// The bands of one run not taken yet, shared with the pool's workers: a worker that comes
// after the caller has returned finds none left and touches nothing else.
struct BandRun {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<int, int>> left;
    int running = 0;
    const std::function<void(int, int)>* fn = nullptr;

    // Runs one band not taken yet; false when none is left.
    bool run_one()
    {
        std::pair<int, int> band;
        {
            std::lock_guard lk(mutex);
            if (left.empty()) return false;
            band = left.back();
            left.pop_back();
            ++running;
        }
        (*fn)(band.first, band.second);
        std::lock_guard lk(mutex);
        if (--running == 0 && left.empty()) done.notify_all();
        return true;
    }
};

}  // namespace

void BandPool::run(int rows, const std::function<void(int, int)>& fn) const
{
    const int bands = band_count(rows, bands_);
    const int per_band = (rows + bands - 1) / bands;
    if (bands == 1) {
        fn(0, rows);
        return;
    }
    auto shared = std::make_shared<BandRun>();
    shared->fn = &fn;
    for (int first = per_band; first < rows; first += per_band)
        shared->left.emplace_back(first, std::min(rows, first + per_band));
    const std::size_t queued = shared->left.size();
    for (std::size_t i = 0; i < queued; ++i) boost::asio::post(*pool_, [shared] { (void)shared->run_one(); });
    fn(0, std::min(rows, per_band));
    // Bands of this call that no worker has taken yet run here as well.
    while (shared->run_one()) {
    }
    std::unique_lock lk(shared->mutex);
    shared->done.wait(lk, [&] { return shared->running == 0; });
}

void zone_average_colour(const VideoFrameView& frame, PictureSize size, int first, int end, std::uint8_t* rgb)
{
    const int sw = frame.xres, sh = frame.yres, w = size.width, h = size.height;
    const int r_off = red_offset(frame.fourcc), b_off = 2 - r_off;
    // Column boxes, the same for every row of the band.
    std::vector<int> x0(w), x1(w);
    for (int x = 0; x < w; ++x) {
        const long long a = static_cast<long long>(x) * sw / w;
        const long long b = static_cast<long long>(x + 1) * sw / w;
        x0[x] = static_cast<int>(a);
        x1[x] = static_cast<int>(std::min<long long>(sw, std::max(b, a + 1)));
    }
    // Each output row: the box's source rows summed byte by byte first (a plain add over
    // whole rows, which the compiler vectorises), then each box's columns.
    const std::size_t row_bytes = static_cast<std::size_t>(sw) * 4;
    std::vector<std::uint32_t> column_sums(row_bytes);
    // Box sizes repeat (a few row counts times a few column counts): their reciprocals are
    // kept per row count, so a box's mean costs a multiplication, not a division.
    std::map<std::uint32_t, std::vector<std::uint64_t>> reciprocals;
    for (int y = first; y < end; ++y) {
        const long long ya = static_cast<long long>(y) * sh / h;
        const long long yb = static_cast<long long>(y + 1) * sh / h;
        const int y0 = static_cast<int>(ya);
        const int y1 = static_cast<int>(std::min<long long>(sh, std::max(yb, ya + 1)));
        std::uint32_t* acc = column_sums.data();
        {
            const std::uint8_t* row = frame.data + static_cast<std::ptrdiff_t>(y0) * frame.stride;
            for (std::size_t i = 0; i < row_bytes; ++i) acc[i] = row[i];
        }
        for (int sy = y0 + 1; sy < y1; ++sy) {
            const std::uint8_t* row = frame.data + static_cast<std::ptrdiff_t>(sy) * frame.stride;
            for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += row[i];
        }
        std::uint8_t* out = rgb + static_cast<std::size_t>(y) * w * 3;
        const std::uint32_t rows = static_cast<std::uint32_t>(y1 - y0);
        auto [it, fresh] = reciprocals.try_emplace(rows);
        if (fresh) {
            it->second.resize(w);
            for (int x = 0; x < w; ++x) it->second[x] = reciprocal(rows * static_cast<std::uint32_t>(x1[x] - x0[x]));
        }
        const std::uint64_t* recip = it->second.data();
        for (int x = 0; x < w; ++x) {
            std::uint32_t r = 0, g = 0, b = 0;
            for (const std::uint32_t *p = acc + 4 * x0[x], *e = acc + 4 * x1[x]; p < e; p += 4) {
                r += p[r_off];
                g += p[1];
                b += p[b_off];
            }
            out[3 * x + 0] = divide(r, recip[x]);
            out[3 * x + 1] = divide(g, recip[x]);
            out[3 * x + 2] = divide(b, recip[x]);
        }
    }
}

void luma_plane(const std::uint8_t* rgb, PictureSize size, int first, int end, std::uint8_t* luma)
{
    const std::size_t w = static_cast<std::size_t>(size.width);
    for (std::size_t i = first * w, e = end * w; i < e; ++i) {
        const std::uint8_t* p = rgb + 3 * i;
        luma[i] = static_cast<std::uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
    }
}

void peaking_edge_mask(const std::uint8_t* luma, PictureSize size, int threshold, int first, int end,
                       std::uint8_t* mask)
{
    const int w = size.width, h = size.height;
    for (int y = std::max(first, 1); y < std::min(end, h - 1); ++y) {
        const std::uint8_t* row = luma + static_cast<std::size_t>(y) * w;
        std::uint8_t* m = mask + static_cast<std::size_t>(y) * w;
        for (int x = 1; x < w - 1; ++x) {
            const int c = row[x];
            if (c <= 23) continue;
            const int lap = 4 * c - row[x - w] - row[x + w] - row[x - 1] - row[x + 1];
            if (std::abs(lap) >= threshold) m[x] = 1;
        }
    }
}

int peaking_threshold(std::uint8_t level)
{
    switch (level) {
    case 1: return 56;
    case 2: return 36;
    default: return 22;
    }
}

bool compress_rgb_jpeg(const std::uint8_t* rgb, PictureSize size, int quality, std::vector<std::uint8_t>& out)
{
    thread_local Compressor compressor;
    thread_local std::unique_ptr<unsigned char, decltype(&tjFree)> buffer(nullptr, &tjFree);
    thread_local unsigned long capacity = 0;
    if (!compressor.handle) return false;
    const unsigned long need = tjBufSize(size.width, size.height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return false;
    if (need > capacity) {
        buffer.reset(tjAlloc(static_cast<int>(need)));
        capacity = buffer ? need : 0;
        if (!buffer) return false;
    }
    unsigned char* dst = buffer.get();
    unsigned long length = capacity;
    // The worst-case buffer is never outgrown: no reallocation behind our back.
    if (tjCompress2(compressor.handle, rgb, size.width, 0, size.height, TJPF_RGB, &dst, &length, TJSAMP_420,
                    quality, TJFLAG_NOREALLOC) != 0)
        return false;
    // libjpeg-turbo writes JFIF 1.01; the pictures declare 1.02. APP0 follows the SOI:
    // FF D8 FF E0, length, "JFIF\0", major, minor.
    if (length < 13 || std::memcmp(dst, "\xFF\xD8\xFF\xE0", 4) != 0 || std::memcmp(dst + 6, "JFIF\0", 5) != 0)
        return false;
    dst[11] = 1;
    dst[12] = 2;
    out.insert(out.end(), dst, dst + length);
    return true;
}

std::optional<std::vector<std::uint8_t>> encode_picture(const VideoFrameView& frame, const PictureRequest& request,
                                                        const BandPool* bands)
{
    if (frame.xres < 2 || frame.yres < 2 || !frame.data) return std::nullopt;
    if (static_cast<long long>(frame.stride) < 4LL * frame.xres || red_offset(frame.fourcc) < 0) return std::nullopt;

    const PictureSize size = picture_size(frame.xres, frame.yres, request.width);
    const std::size_t pixels = static_cast<std::size_t>(size.width) * size.height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    auto run_bands = [bands](int rows, const std::function<void(int, int)>& fn) {
        if (bands) bands->run(rows, fn);
        else fn(0, rows);
    };
    run_bands(size.height, [&](int first, int end) { zone_average_colour(frame, size, first, end, rgb.data()); });

    const std::uint8_t level = request.peaking ? request.peaking->peaking_level() : 0;
    if (level != 0 && size.width >= 3 && size.height >= 3) {
        std::vector<std::uint8_t> luma(pixels), mask(pixels, 0);
        const int threshold = peaking_threshold(level);
        run_bands(size.height, [&](int first, int end) { luma_plane(rgb.data(), size, first, end, luma.data()); });
        run_bands(size.height,
                  [&](int first, int end) { peaking_edge_mask(luma.data(), size, threshold, first, end, mask.data()); });
        // Painting reads the finished mask only, so it never marks its own red.
        const int w = size.width, h = size.height;
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                if (!mask[static_cast<std::size_t>(y) * w + x]) continue;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        std::uint8_t* p = rgb.data() + 3 * (static_cast<std::size_t>(y + dy) * w + x + dx);
                        p[0] = 255;
                        p[1] = 32;
                        p[2] = 32;
                    }
            }
    }

    std::vector<std::uint8_t> message;
    message.reserve(pixels / 6 + 1024);
    message.push_back(static_cast<std::uint8_t>(request.slot & 0xFF));
    if (!compress_rgb_jpeg(rgb.data(), size, request.quality, message)) return std::nullopt;
    return message;
}

}  // namespace kelmar
