// NDI sources as the finder reports them, the wanted-source cell of one receiver, and the
// live figures of one receiver.
#pragma once

#include "core/guarded.hpp"
#include "desk/desk_channel_entry.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmar {

// One source on the network. url is empty when the runtime gives none; it normally reads
// host:port.
struct NdiSource {
    std::string name;
    std::string url;
    bool operator==(const NdiSource&) const = default;
};

// Per source name, the distinct URLs seen lately: at most four, oldest first.
using SourceUrlHistory = std::map<std::string, std::vector<std::string>>;

// What one receiver should be connected to (none: stay disconnected). The generation
// grows by exactly one at every change; receiver threads compare it without the lock and
// copy the source under the lock after a change.
class ReceiverSource {
public:
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    std::optional<NdiSource> source() const
    {
        std::lock_guard lk(mutex_);
        return source_;
    }
    // The source and the generation it belongs to, read together.
    std::pair<std::optional<NdiSource>, std::uint64_t> snapshot() const
    {
        std::lock_guard lk(mutex_);
        return {source_, generation_.load(std::memory_order_relaxed)};
    }

private:
    friend bool set_receiver_source(ReceiverSource& cell, std::optional<NdiSource> source);
    mutable std::mutex mutex_;
    std::optional<NdiSource> source_;
    std::atomic<std::uint64_t> generation_{0};
};

// Offers a source (or none) to a receiver; true when it changed the cell. The same source
// again (name and url byte for byte), or none to a cell holding none, changes nothing.
bool set_receiver_source(ReceiverSource& cell, std::optional<NdiSource> source);

// A receiver thread's side of its cell: each look acts on the wanted source when the cell
// has changed since the last look (the one step every receiving loop takes before it
// captures). The cell must outlive the follower.
class SourceFollower {
public:
    // With `act_at_first`, the first look acts even on a cell never set.
    explicit SourceFollower(const ReceiverSource& cell, bool act_at_first = false)
        : cell_(&cell), act_anyway_(act_at_first)
    {
    }
    // Calls `act(wanted)` (none: stay disconnected) when the cell changed since the last
    // look; true when it did.
    template <class F>
    bool follow(F&& act)
    {
        if (!act_anyway_ && cell_->generation() == acted_) return false;
        auto [wanted, generation] = cell_->snapshot();
        acted_ = generation;
        act_anyway_ = false;
        act(wanted);
        return true;
    }
    // The next look acts on the cell as it is, changed or not (a receiver made anew).
    void act_again() { act_anyway_ = true; }

private:
    const ReceiverSource* cell_;
    std::uint64_t acted_ = 0;
    bool act_anyway_;
};

// The live figures of one receiver. Every number has one writer and is written without
// a lock; the source name alone is behind one.
struct StreamStats {
    // Milliseconds from the NDI epoch + 1; 0 = no frame since the last connect.
    std::atomic<std::uint64_t> last_frame_ms{0};
    std::atomic<std::int32_t> width{0};
    std::atomic<std::int32_t> height{0};
    std::atomic<std::uint32_t> fps{0};
    // Written by the picture encoder.
    std::atomic<std::uint32_t> shown{0};
    std::atomic<std::uint32_t> encode_us{0};
    std::atomic<std::uint32_t> send_us{0};
    std::atomic<std::uint32_t> thumbnail_rate{0};

    void set_source_name(std::string name) { source_name_.set(std::move(name)); }
    std::string source_name() const { return source_name_.get(); }

private:
    Guarded<std::string> source_name_;
};

}  // namespace kelmar
