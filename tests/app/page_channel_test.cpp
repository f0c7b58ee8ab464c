// The binary page channel without a window: the test reads the socket end that the
// webview would read.
#include "platform/page_channel.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelmar {
namespace {

// Reads length-prefixed messages until `count` arrived or the stream ended.
std::vector<std::vector<std::uint8_t>> read_messages(int fd, std::size_t count)
{
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf;
    std::uint8_t chunk[65536];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        while (buf.size() >= 4) {
            const std::size_t len = buf[0] | buf[1] << 8 | buf[2] << 16 | std::size_t(buf[3]) << 24;
            if (buf.size() < 4 + len) break;
            out.emplace_back(buf.begin() + 4, buf.begin() + 4 + len);
            buf.erase(buf.begin(), buf.begin() + 4 + len);
        }
    }
    return out;
}

std::vector<std::uint8_t> picture(std::uint8_t slot, std::size_t size, std::uint8_t fill)
{
    std::vector<std::uint8_t> m(size, fill);
    m[0] = slot;
    return m;
}

TEST(PageChannel, MessagesArriveWholeAndInOrderThenTheStreamEnds)
{
    SocketPageChannel ch;
    const int fd = ch.take_read_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ch.take_read_fd(), -1);
    const std::vector<std::vector<std::uint8_t>> sent = {
        picture(8, 300000, 1), {9, 2, 1, 255, 255, 128, 128}, picture(0, 1, 0), picture(3, 70000, 3)};
    for (auto& m : sent) EXPECT_TRUE(ch.send(m));
    EXPECT_EQ(read_messages(fd, sent.size()), sent);
    ch.close();
    const auto late = picture(1, 10, 1);
    EXPECT_FALSE(ch.send(late));
    EXPECT_TRUE(read_messages(fd, 1).empty());  // the end of the stream
    ::close(fd);
}

TEST(PageChannel, AFullBufferDropsTheSameSlotsOlderPictureNotTheNewOne)
{
    // Nobody reads: the socket fills first, then the channel's own queue of 1 MB.
    SocketPageChannel ch(1 << 20);
    const int fd = ch.take_read_fd();
    for (int i = 0; i < 60; ++i) {
        const auto p = picture(i % 2 ? 8 : 2, 100000, std::uint8_t(i));
        ASSERT_TRUE(ch.send(p));
    }
    const std::vector<std::uint8_t> levels = {9, 0, 1, 1, 1, 1, 1};
    ASSERT_TRUE(ch.send(levels));
    EXPECT_GT(ch.dropped(), 0u);
    ch.close();  // the stream ends after what is queued

    auto got = read_messages(fd, 1000);
    ASSERT_FALSE(got.empty());
    // The newest picture of each slot and the level message came through; the fills of
    // each slot only ever grow (older pictures were dropped, never reordered).
    EXPECT_EQ(got.back(), (std::vector<std::uint8_t>{9, 0, 1, 1, 1, 1, 1}));
    int last[256];
    std::fill(std::begin(last), std::end(last), -1);
    bool newest8 = false, newest2 = false;
    for (auto& m : got) {
        if (m[0] == 9) continue;
        EXPECT_GT(int(m[1]), last[m[0]]);
        last[m[0]] = m[1];
        newest8 |= m[0] == 8 && m[1] == 59;
        newest2 |= m[0] == 2 && m[1] == 58;
    }
    EXPECT_TRUE(newest8 && newest2);
    ::close(fd);
}

TEST(PageChannel, RefusesOnceThePageSideHasClosed)
{
    SocketPageChannel ch;
    ::close(ch.take_read_fd());
    // The first send may already be queued when the writer finds the page gone.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        const auto p = picture(1, 1000, 1);
        refused = !ch.send(p);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(ch.closed());
}

TEST(PageChannelRegistry, TheTwoHalvesMeetInEitherOrder)
{
    PageChannelRegistry reg;
    for (bool request_first : {true, false}) {
        int fd = -1;
        std::shared_ptr<BinaryChannel> ch;
        if (request_first) fd = reg.open_request("abc-1");
        ch = reg.claim("abc-1");
        if (!request_first) fd = reg.open_request("abc-1");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ch);
        const std::vector<std::uint8_t> m = {5, 1, 2};
        ASSERT_TRUE(ch->send(m));
        EXPECT_EQ(read_messages(fd, 1), (std::vector<std::vector<std::uint8_t>>{{5, 1, 2}}));
        ::close(fd);
    }
    // Ids a request path could abuse are no channel.
    const std::string_view bads[] = {"", "../x", "a/b", "a b", std::string_view("x\0y", 3)};
    for (std::string_view bad : bads) {
        EXPECT_EQ(reg.open_request(bad), -1) << bad;
        EXPECT_EQ(reg.claim(bad), nullptr) << bad;
    }
}

TEST(PageChannelRegistry, AChannelWhosePageNeverCameIsRefusedWhenForgotten)
{
    PageChannelRegistry reg(2);
    auto lonely = reg.claim("a");
    reg.claim("b");
    reg.claim("c");  // "a" is the oldest unclaimed: forgotten
    const std::vector<std::uint8_t> m = {1, 2};
    EXPECT_FALSE(lonely->send(m));
}

}  // namespace
}  // namespace kelmar
