// A notifier pair for tests: keeps every published state and every recording-stopped call.
#pragma once

#include "channel/channel.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelmar::test_support {

// The callbacks handed out here append under one mutex and the readers copy under it, so a test
// can look at the record while other threads still publish. Each callback captures this object's
// address, so the recorder must outlive them.
class RecordingNotifier {
public:
    ChannelStateNotifier state_notifier()
    {
        return [this](std::size_t index, const ChannelState& s) {
            // Read before locking, so a wait for the mutex does not count as publishing time; two
            // concurrent publishers may thus store their times out of order.
            const auto now = app_clock().now();
            std::lock_guard lk(m_);
            states_.emplace_back(index, s);
            // Same lock as the state above: times_[i] belongs to states_[i].
            times_.push_back(now);
        };
    }
    RecordingStoppedNotifier stopped_notifier()
    {
        return [this](std::size_t index) {
            std::lock_guard lk(m_);
            stopped_.push_back(index);
        };
    }

    std::vector<std::pair<std::size_t, ChannelState>> states() const
    {
        std::lock_guard lk(m_);
        return states_;
    }
    std::size_t publish_count() const
    {
        std::lock_guard lk(m_);
        return states_.size();
    }
    std::vector<ChannelStatus> statuses() const
    {
        std::lock_guard lk(m_);
        std::vector<ChannelStatus> out;
        // The channel index is dropped, so statuses of several channels come out mixed, in
        // recorded order.
        for (const auto& [i, s] : states_) out.push_back(s.status);
        return out;
    }
    // When each state was published, on app_clock().
    std::vector<Clock::time_point> times() const
    {
        std::lock_guard lk(m_);
        return times_;
    }
    std::vector<std::size_t> stopped() const
    {
        std::lock_guard lk(m_);
        return stopped_;
    }
    void clear()
    {
        std::lock_guard lk(m_);
        // Emptied together with the times to keep both lists paired by index.
        states_.clear();
        times_.clear();
        stopped_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::size_t, ChannelState>> states_;
    std::vector<Clock::time_point> times_;
    std::vector<std::size_t> stopped_;
};

}  // namespace kelmar::test_support
