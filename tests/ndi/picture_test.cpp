#include "ndi/picture.hpp"
#include "ndi/picture_encoder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <turbojpeg.h>

#include <cstring>
#include <set>
#include <thread>

namespace kelmar {
namespace {

constexpr auto kRGBX = ndi_fourcc('R', 'G', 'B', 'X');
constexpr auto kBGRX = ndi_fourcc('B', 'G', 'R', 'X');

// A frame of w × h pixels, `pad` bytes of padding after each row, filled by `colour(x, y)`
// given as red, green, blue and written in the frame's byte order.
struct TestFrame {
    std::vector<std::uint8_t> bytes;
    VideoFrameView view;

    template <class F>
    TestFrame(int w, int h, std::uint32_t fourcc, F colour, int pad = 0)
    {
        const int stride = 4 * w + pad;
        bytes.assign(static_cast<std::size_t>(stride) * h, 0xEE);
        const bool bgr = fourcc == kBGRX || fourcc == ndi_fourcc('B', 'G', 'R', 'A');
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                auto [r, g, b] = colour(x, y);
                std::uint8_t* p = bytes.data() + y * stride + 4 * x;
                p[0] = bgr ? b : r;
                p[1] = g;
                p[2] = bgr ? r : b;
                p[3] = 0x77;
            }
        view = {w, h, fourcc, bytes.data(), stride};
    }
};

struct Rgb {
    std::uint8_t r, g, b;
};

std::vector<std::uint8_t> scaled(const VideoFrameView& f, PictureSize size)
{
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3);
    zone_average_colour(f, size, 0, size.height, rgb.data());
    return rgb;
}

TEST(PictureSize, FollowsTheSourceAspectEvenAndNeverWider)
{
    struct Case {
        int sw, sh;
        unsigned width;
        PictureSize want;
    } cases[] = {
        {1920, 1080, 1280, {1280, 720}}, {1920, 1080, 384, {384, 216}}, {1920, 1080, 960, {960, 540}},
        {1366, 768, 1280, {1280, 720}},  {640, 480, 1280, {640, 480}},  {720, 576, 384, {384, 306}},
        {1080, 1920, 384, {384, 682}},   {3, 3, 384, {2, 2}},          {641, 481, 1280, {640, 480}},
    };
    for (auto& c : cases)
        EXPECT_EQ(picture_size(c.sw, c.sh, c.width), c.want) << c.sw << "x" << c.sh << " at " << c.width;
}

TEST(ZoneAverage, EachPixelIsTheTruncatedMeanOfItsBox)
{
    // 4×4 to 2×2: boxes of 2×2 source pixels; red = x + 4y, so box (0,0) holds 0,1,4,5 → 2.
    TestFrame f(4, 4, kRGBX, [](int x, int y) { return Rgb{std::uint8_t(x + 4 * y), std::uint8_t(10 * y), 200}; });
    auto rgb = scaled(f.view, {2, 2});
    const std::vector<std::uint8_t> want = {2, 5, 200, 4, 5, 200, 10, 25, 200, 12, 25, 200};
    EXPECT_EQ(rgb, want);

    // 3 columns to 2: the first box is column 0 alone, the second columns 1 and 2.
    TestFrame g(3, 2, kRGBX, [](int x, int) { return Rgb{std::uint8_t(x == 0 ? 9 : x == 1 ? 100 : 101), 0, 0}; });
    auto rgb2 = scaled(g.view, {2, 2});
    EXPECT_EQ(rgb2[0], 9);
    EXPECT_EQ(rgb2[3], 100);  // (100 + 101) / 2 truncated
}

TEST(ZoneAverage, MatchesTheBoxMeansOfTheDefinitionForUnevenRatios)
{
    // Sizes whose boxes differ in width and height from one column or row to the next,
    // bright values so that sums sit near multiples of the box size.
    for (auto [sw, sh, w] : {std::tuple{7, 5, 2}, {1920, 1080, 1280}, {1366, 768, 384}, {640, 480, 6}}) {
        TestFrame f(sw, sh, kRGBX, [](int x, int y) {
            return Rgb{std::uint8_t(255 - (x * 31 + y * 17) % 7), std::uint8_t((x * y) % 256), std::uint8_t(250 + (x % 6))};
        });
        const PictureSize size = picture_size(sw, sh, w);
        const auto rgb = scaled(f.view, size);
        for (int y = 0; y < size.height; y += std::max(1, size.height / 7))
            for (int x = 0; x < size.width; x += std::max(1, size.width / 9)) {
                const int x0 = x * sw / size.width, x1 = std::min(sw, std::max((x + 1) * sw / size.width, x0 + 1));
                const int y0 = y * sh / size.height, y1 = std::min(sh, std::max((y + 1) * sh / size.height, y0 + 1));
                for (int c = 0; c < 3; ++c) {
                    std::uint32_t sum = 0;
                    for (int sy = y0; sy < y1; ++sy)
                        for (int sx = x0; sx < x1; ++sx) sum += f.bytes[sy * 4 * sw + 4 * sx + c];
                    ASSERT_EQ(rgb[(y * size.width + x) * 3 + c], sum / ((x1 - x0) * (y1 - y0)))
                        << sw << "x" << sh << " at " << x << "," << y << " channel " << c;
                }
            }
    }
}

TEST(ZoneAverage, ByteOrderAndRowPaddingDoNotChangeThePicture)
{
    auto colour = [](int x, int y) { return Rgb{std::uint8_t(3 * x), std::uint8_t(7 * y), std::uint8_t(x ^ y)}; };
    TestFrame rgbx(64, 36, kRGBX, colour);
    TestFrame bgrx(64, 36, kBGRX, colour, 12);
    TestFrame rgba(64, 36, ndi_fourcc('R', 'G', 'B', 'A'), colour, 4);
    EXPECT_EQ(scaled(rgbx.view, {32, 18}), scaled(bgrx.view, {32, 18}));
    EXPECT_EQ(scaled(rgbx.view, {32, 18}), scaled(rgba.view, {32, 18}));
    EXPECT_EQ(encode_picture(rgbx.view, {}), encode_picture(bgrx.view, {}));
}

// A black picture with a white square inside: its edges are sharp.
std::vector<std::uint8_t> square_luma(int w, int h, std::uint8_t inside)
{
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(w) * h, 0);
    for (int y = h / 4; y < 3 * h / 4; ++y)
        for (int x = w / 4; x < 3 * w / 4; ++x) luma[y * w + x] = inside;
    return luma;
}

TEST(PeakingMask, MarksBrightSharpEdgesOnlyAndNeverTheBorder)
{
    const PictureSize size{16, 16};
    std::vector<std::uint8_t> mask(256, 0);
    auto luma = square_luma(16, 16, 255);
    peaking_edge_mask(luma.data(), size, peaking_threshold(3), 0, 16, mask.data());
    EXPECT_EQ(mask[4 * 16 + 4], 1);  // the square's corner
    EXPECT_EQ(mask[4 * 16 + 8], 1);  // its top edge
    EXPECT_EQ(mask[8 * 16 + 8], 0);  // flat inside
    EXPECT_EQ(mask[3 * 16 + 8], 0);  // the dark side of the edge

    // The same edge at luma 23 is too dark to count.
    std::fill(mask.begin(), mask.end(), 0);
    auto dark = square_luma(16, 16, 23);
    peaking_edge_mask(dark.data(), size, 1, 0, 16, mask.data());
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 0);

    // A bright pixel on the border is never marked, even in a band of its own.
    std::vector<std::uint8_t> lit(256, 0);
    lit[0 * 16 + 5] = lit[15 * 16 + 5] = lit[5 * 16 + 0] = lit[5 * 16 + 15] = 255;
    std::fill(mask.begin(), mask.end(), 0);
    for (int band = 0; band < 16; band += 3)
        peaking_edge_mask(lit.data(), size, 22, band, std::min(16, band + 3), mask.data());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(mask[i], 0);
        EXPECT_EQ(mask[15 * 16 + i], 0);
        EXPECT_EQ(mask[i * 16], 0);
        EXPECT_EQ(mask[i * 16 + 15], 0);
    }
}

TEST(PeakingMask, ContrastExactlyAtALevelsThresholdIsMarked)
{
    // A pixel of luma 100 on a field of 100 whose right neighbour is `threshold` darker:
    // its contrast is exactly the threshold. At that level it is marked; one step less
    // contrast, or the level one step less sensitive, leaves it unmarked.
    const PictureSize size{5, 5};
    auto centre_marked = [&](int contrast, std::uint8_t level) {
        std::vector<std::uint8_t> luma(25, 100), mask(25, 0);
        luma[2 * 5 + 3] = static_cast<std::uint8_t>(100 - contrast);
        peaking_edge_mask(luma.data(), size, peaking_threshold(level), 0, 5, mask.data());
        return mask[2 * 5 + 2] == 1;
    };
    const struct {
        std::uint8_t level;
        int threshold;
    } cases[] = {{1, 56}, {2, 36}, {3, 22}, {7, 22}};
    for (auto [level, threshold] : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        EXPECT_TRUE(centre_marked(threshold, level));
        EXPECT_FALSE(centre_marked(threshold - 1, level));
        if (level > 1 && level <= 3) {
            EXPECT_FALSE(centre_marked(threshold, level - 1));
        }
    }
}

TEST(EncodePicture, PeakingPaintsRedAndLevelsAboveThreeActAsThree)
{
    TestFrame f(64, 64, kRGBX, [](int x, int y) {
        const bool in = x >= 16 && x < 48 && y >= 16 && y < 48;
        return in ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    });
    ViewSettings level;
    PictureRequest req;
    req.width = 64;
    req.slot = 8;
    req.peaking = &level;
    auto off = encode_picture(f.view, req);
    auto none = encode_picture(f.view, PictureRequest{.slot = 8, .width = 64});
    level.set_peaking_level(3);
    auto three = encode_picture(f.view, req);
    level.set_peaking_level(7);
    auto seven = encode_picture(f.view, req);
    ASSERT_TRUE(off && three && seven);
    EXPECT_EQ(off, none);
    EXPECT_EQ(three, seven);
    EXPECT_NE(off, three);

    // Decoded, the square's corner is red, its middle still white.
    tjhandle d = tjInitDecompress();
    std::vector<std::uint8_t> rgb(64 * 64 * 3);
    ASSERT_EQ(tjDecompress2(d, three->data() + 1, three->size() - 1, rgb.data(), 64, 0, 64, TJPF_RGB, 0), 0);
    tjDestroy(d);
    // (JPEG's halved colour blurs the red line a little.)
    const std::uint8_t* edge = &rgb[(16 * 64 + 32) * 3];
    EXPECT_GT(edge[0], 180);
    EXPECT_LT(edge[1], 100);
    const std::uint8_t* middle = &rgb[(32 * 64 + 32) * 3];
    EXPECT_GT(middle[1], 200);
}

TEST(EncodePicture, MessageIsTheSlotByteThenABaselineJfif102Jpeg)
{
    TestFrame f(1920, 1080, kBGRX, [](int x, int y) { return Rgb{std::uint8_t(x), std::uint8_t(y), 128}; });
    PictureRequest req{.slot = 8, .width = 1280, .quality = 80};
    auto msg = encode_picture(f.view, req);
    ASSERT_TRUE(msg);
    ASSERT_GT(msg->size(), 21u);
    EXPECT_EQ((*msg)[0], 8);
    // SOI, APP0 of 16 bytes, "JFIF\0", version 1.02, no density units, 1:1, no thumbnail.
    const std::uint8_t app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(msg->data() + 1, app0, sizeof app0), 0);
    EXPECT_EQ(msg->back(), 0xD9);

    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = -1, space = -1;
    ASSERT_EQ(tjDecompressHeader3(d, msg->data() + 1, msg->size() - 1, &w, &h, &sub, &space), 0);
    tjDestroy(d);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(sub, TJSAMP_420);
}

TEST(EncodePicture, RefusesFramesItCannotRead)
{
    auto colour = [](int, int) { return Rgb{1, 2, 3}; };
    TestFrame ok(8, 8, kRGBX, colour);
    struct Case {
        const char* what;
        VideoFrameView view;
    } cases[] = {
        {"UYVY", {8, 8, ndi_fourcc('U', 'Y', 'V', 'Y'), ok.bytes.data(), 32}},
        {"short stride", {8, 8, kRGBX, ok.bytes.data(), 31}},
        {"one pixel wide", {1, 8, kRGBX, ok.bytes.data(), 32}},
        {"one row", {8, 1, kRGBX, ok.bytes.data(), 32}},
        {"no data", {8, 8, kRGBX, nullptr, 32}},
    };
    for (auto& c : cases) EXPECT_FALSE(encode_picture(c.view, {})) << c.what;
    EXPECT_TRUE(encode_picture(ok.view, {}));
}

TEST(BandPool, EveryRowOnceAlsoWithSeveralCallersAtOnce)
{
    boost::asio::thread_pool workers(3);
    BandPool pool(workers, 4);
    for (int rows : {1, 15, 16, 17, 64, 721}) {
        std::vector<std::atomic<int>> seen(rows);
        pool.run(rows, [&](int a, int b) {
            for (int y = a; y < b; ++y) seen[y]++;
        });
        for (int y = 0; y < rows; ++y) ASSERT_EQ(seen[y].load(), 1) << rows << " row " << y;
    }
    std::vector<std::thread> callers;
    std::atomic<int> total{0};
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&] {
            for (int n = 0; n < 50; ++n) pool.run(100, [&](int a, int b) { total += b - a; });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 6 * 50 * 100);
}

// The bands share the runtime's blocking pool: work that holds every thread of it slows a
// picture down but never holds it up.
TEST(BandPool, APoolBusyWithOtherWorkDoesNotHoldAPictureUp)
{
    boost::asio::thread_pool workers(1);
    std::promise<void> release;
    boost::asio::post(workers, [held = release.get_future().share()] { held.wait(); });
    BandPool pool(workers, 4);
    std::vector<int> seen(100);
    pool.run(100, [&](int a, int b) {
        for (int y = a; y < b; ++y) seen[y]++;
    });
    release.set_value();
    workers.join();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 100);
}

TEST(BandCount, AboutSixteenRowsABandUpToTheProcessors)
{
    EXPECT_EQ(band_count(1, 8), 1);
    EXPECT_EQ(band_count(16, 8), 1);
    EXPECT_EQ(band_count(17, 8), 2);
    EXPECT_EQ(band_count(720, 8), 8);
    EXPECT_EQ(band_count(720, 1), 1);
}

// The encoder thread body run to its end on the test thread: frames are put in first,
// then the slot is closed.
std::vector<std::vector<std::uint8_t>> encode_all(EncoderConfig config, std::vector<PendingFrame> frames)
{
    std::vector<std::vector<std::uint8_t>> sent;
    config.send = [&](std::vector<std::uint8_t> m) { sent.push_back(std::move(m)); };
    config.stats = std::make_shared<StreamStats>();
    config.slot = std::make_shared<FrameSlot>();
    std::thread encoder([&] { run_picture_encoder(config); });
    for (auto& f : frames) config.slot->put(std::move(f));
    config.slot->close();
    encoder.join();
    return sent;
}

PendingFrame pending(int w, int h)
{
    TestFrame f(w, h, kRGBX, [](int x, int y) { return Rgb{std::uint8_t(x), std::uint8_t(y), 0}; });
    return {f.bytes, w, h, 4 * w, kRGBX};
}

int jpeg_width(const std::vector<std::uint8_t>& msg)
{
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    tjDecompressHeader3(d, msg.data() + 1, msg.size() - 1, &w, &h, &sub, &space);
    tjDestroy(d);
    return w;
}

TEST(PictureEncoder, BigPictureAlsoSendsTheShownCamerasThumbnail)
{
    ViewSettings thumb;
    thumb.set_thumbnail_camera(2);
    EncoderConfig big;
    big.request = {.slot = 8, .width = 1280, .quality = 80};
    big.thumbnail_camera = &thumb;
    auto sent = encode_all(big, {pending(1920, 1080)});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 8);
    EXPECT_EQ(jpeg_width(sent[0]), 1280);
    EXPECT_EQ(sent[1][0], 2);
    EXPECT_EQ(jpeg_width(sent[1]), 384);

    // No camera shown big: no thumbnail; an unreadable frame: not even the big picture.
    thumb.set_thumbnail_camera(8);
    EXPECT_EQ(encode_all(big, {pending(1920, 1080)}).size(), 1u);
    thumb.set_thumbnail_camera(3);
    auto bad = pending(1920, 1080);
    bad.fourcc = ndi_fourcc('U', 'Y', 'V', 'Y');
    EXPECT_TRUE(encode_all(big, {std::move(bad)}).empty());
}

TEST(PictureEncoder, SmallPicturesGrowInTheGridAndOnlyTheNewestFrameIsEncoded)
{
    ViewSettings grid;
    grid.set_grid_shown(true);
    EncoderConfig small;
    small.request = {.slot = 3, .width = 384, .quality = 68, .grid = &grid};
    // Three frames put before the encoder looks: only the last is made into a picture.
    auto sent = encode_all(small, {pending(640, 360), pending(800, 450), pending(1920, 1080)});
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent.back()[0], 3);
    EXPECT_EQ(jpeg_width(sent.back()), 960);
    grid.set_grid_shown(false);
    sent = encode_all(small, {pending(1920, 1080)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(jpeg_width(sent[0]), 384);
}

TEST(PerSecond, RoundsHalfAwayAndSaturates)
{
    EXPECT_EQ(per_second(0, 1.0f), 0u);
    EXPECT_EQ(per_second(29, 1.0f), 29u);
    EXPECT_EQ(per_second(3, 2.0f), 2u);  // 1.5
    EXPECT_EQ(per_second(30, 1.2f), 25u);
    EXPECT_EQ(per_second(~0ULL, 0.001f), 4294967295u);
}

}  // namespace
}  // namespace kelmar
