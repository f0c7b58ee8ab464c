#include "platform/page_channel.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelmar {

bool valid_page_channel_id(std::string_view id)
{
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

struct SocketPageChannel::State {
    std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::vector<std::uint8_t>> queue;  // each with its 4-byte length in front
    std::size_t queued_bytes = 0;
    bool ending = false;      // close(): write what is queued, then end the stream
    bool page_gone = false;   // the reading end closed: every send is refused
    std::uint64_t dropped = 0;
    int write_fd = -1;
    int read_fd = -1;

    // Drops queued pictures until `need` more bytes fit: the same slot's first, oldest
    // first, then any slot's. Level messages are a few bytes and stay.
    void make_room(std::size_t need, std::uint8_t slot)
    {
        auto drop_where = [&](auto pred) {
            for (auto it = queue.begin(); it != queue.end() && queued_bytes + need > capacity;) {
                if (it->size() > 4 && pred((*it)[4])) {
                    queued_bytes -= it->size();
                    it = queue.erase(it);
                    ++dropped;
                } else {
                    ++it;
                }
            }
        };
        drop_where([&](std::uint8_t s) { return s == slot; });
        drop_where([](std::uint8_t s) { return s != 9; });
    }

    void write_loop()
    {
        for (;;) {
            std::vector<std::uint8_t> next;
            {
                std::unique_lock lk(mutex);
                wake.wait(lk, [&] { return !queue.empty() || ending || page_gone; });
                if (page_gone || queue.empty()) break;
                next = std::move(queue.front());
                queue.pop_front();
                queued_bytes -= next.size();
            }
            if (!write_all(next)) {
                std::lock_guard lk(mutex);
                page_gone = true;
                queue.clear();
                queued_bytes = 0;
                break;
            }
        }
        ::shutdown(write_fd, SHUT_WR);
    }

    bool write_all(const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(write_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;  // EPIPE, ECONNRESET or a shutdown: the page side is gone
        }
        return true;
    }
};

SocketPageChannel::SocketPageChannel(std::size_t capacity) : state_(std::make_shared<State>())
{
    state_->capacity = capacity;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state_->page_gone = true;
        return;
    }
    state_->read_fd = fds[0];
    state_->write_fd = fds[1];
    ::shutdown(fds[0], SHUT_WR);
    const int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    auto writer = start_worker_thread("page-channel", [s = state_](std::stop_token) { s->write_loop(); });
    if (!writer) {
        // No thread to write with: the channel refuses every send, as one whose page left.
        log_error("page", "The page channel's writer could not start: " + writer.error());
        state_->page_gone = true;
        return;
    }
    writer_ = std::move(*writer);
}

SocketPageChannel::~SocketPageChannel()
{
    {
        std::lock_guard lk(state_->mutex);
        state_->page_gone = true;
        state_->queue.clear();
    }
    state_->wake.notify_all();
    // Unblocks a send that waits for the page to read.
    if (state_->write_fd >= 0) ::shutdown(state_->write_fd, SHUT_RDWR);
    writer_.join();
    if (state_->write_fd >= 0) ::close(state_->write_fd);
    if (state_->read_fd >= 0) ::close(state_->read_fd);
}

bool SocketPageChannel::send(std::span<const std::uint8_t> message)
{
    const auto n = static_cast<std::uint32_t>(message.size());
    std::vector<std::uint8_t> framed;
    framed.reserve(message.size() + 4);
    framed.insert(framed.end(), {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
    framed.insert(framed.end(), message.begin(), message.end());
    {
        std::lock_guard lk(state_->mutex);
        if (state_->page_gone || state_->ending) return false;
        if (state_->queued_bytes + framed.size() > state_->capacity)
            state_->make_room(framed.size(), message.empty() ? 0 : message[0]);
        state_->queued_bytes += framed.size();
        state_->queue.push_back(std::move(framed));
    }
    state_->wake.notify_one();
    return true;
}

int SocketPageChannel::take_read_fd()
{
    std::lock_guard lk(state_->mutex);
    return std::exchange(state_->read_fd, -1);
}

void SocketPageChannel::close()
{
    {
        std::lock_guard lk(state_->mutex);
        state_->ending = true;
    }
    state_->wake.notify_all();
}

bool SocketPageChannel::closed() const
{
    std::lock_guard lk(state_->mutex);
    return state_->page_gone || state_->ending;
}

std::uint64_t SocketPageChannel::dropped() const
{
    std::lock_guard lk(state_->mutex);
    return state_->dropped;
}

PageChannelRegistry::Entry& PageChannelRegistry::entry(std::string_view id)
{
    auto it = pending_.find(id);
    if (it != pending_.end()) return it->second;
    if (pending_.size() >= limit_) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                       [](auto& a, auto& b) { return a.second.order < b.second.order; });
        // A channel whose page never came refuses from now on.
        if (!oldest->second.read_taken) oldest->second.channel->close();
        pending_.erase(oldest);
    }
    auto& e = pending_[std::string(id)];
    e.channel = std::make_shared<SocketPageChannel>();
    e.order = next_++;
    return e;
}

void PageChannelRegistry::settle(const std::string& id)
{
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second.read_taken && it->second.channel_taken) pending_.erase(it);
}

int PageChannelRegistry::open_request(std::string_view id)
{
    if (!valid_page_channel_id(id)) return -1;
    std::lock_guard lk(mutex_);
    int fd = entry(id).channel->take_read_fd();
    if (fd < 0) {
        // The id's request came again after its stream was given out: a new channel.
        pending_.erase(pending_.find(id));
        fd = entry(id).channel->take_read_fd();
    }
    entry(id).read_taken = true;
    settle(std::string(id));
    return fd;
}

std::shared_ptr<BinaryChannel> PageChannelRegistry::claim(std::string_view id)
{
    if (!valid_page_channel_id(id)) return nullptr;
    std::lock_guard lk(mutex_);
    if (entry(id).channel_taken) pending_.erase(pending_.find(id));
    auto& e = entry(id);
    e.channel_taken = true;
    std::shared_ptr<BinaryChannel> channel = e.channel;
    settle(std::string(id));
    return channel;
}

}  // namespace kelmar
