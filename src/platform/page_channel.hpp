// The binary page channel: messages from the back end to one page, in order, each one
// accepted or refused. The page opens a streaming request on the application's own URI
// scheme at "/channel/{id}" and hands the id to a command as the channel argument; the
// shell answers the request with a stream of length-prefixed messages (4 bytes, little
// endian, then the message). Which of the two comes first does not matter.
//
// The buffer between the back end and the page is bounded. When it is full, the older
// pictures of the same slot (a message's first byte) are dropped, then the oldest
// pictures of any slot: a page that reads slowly sees fewer pictures, never older ones.
// A refusal means only that the page side has closed (reload, stop, window gone).
#pragma once

#include "core/worker_thread.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

class BinaryChannel {
public:
    virtual ~BinaryChannel() = default;
    // Queues one message; false when the page side has closed.
    virtual bool send(std::span<const std::uint8_t> message) = 0;
};

// The request path prefix of a channel and the id rule: 1..64 letters, digits, '-', '_'.
inline constexpr std::string_view kPageChannelPath = "/channel/";
bool valid_page_channel_id(std::string_view id);

// One channel over a local socket pair: the back end writes one end from a thread of its
// own, the webview reads the other end as the response body.
class SocketPageChannel final : public BinaryChannel {
public:
    // `capacity`: bytes that may wait in the channel's own queue.
    explicit SocketPageChannel(std::size_t capacity = 4u << 20);
    ~SocketPageChannel() override;

    bool send(std::span<const std::uint8_t> message) override;

    // The reading end, once (the webview owns it afterwards); -1 when taken or failed.
    int take_read_fd();
    // Ends the stream: the page reads what was queued, then the end.
    void close();
    bool closed() const;
    std::uint64_t dropped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    WorkerThread writer_;
};

// The channels whose two halves have not both been claimed yet, by id. The request side
// takes the reading end, the command side the channel; an id seen again after both took
// theirs opens a new channel. At most `limit` unclaimed channels are kept; older ones go.
class PageChannelRegistry {
public:
    explicit PageChannelRegistry(std::size_t limit = 16) : limit_(limit) {}

    // The reading end for a request of channel `id`; -1 when the id is not valid.
    int open_request(std::string_view id);
    // The channel for a command's argument; nothing when the id is not valid.
    std::shared_ptr<BinaryChannel> claim(std::string_view id);

private:
    struct Entry {
        std::shared_ptr<SocketPageChannel> channel;
        bool read_taken = false;
        bool channel_taken = false;
        std::uint64_t order = 0;
    };
    Entry& entry(std::string_view id);
    void settle(const std::string& id);

    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> pending_;
    std::size_t limit_;
    std::uint64_t next_ = 0;
};

}  // namespace kelmar
