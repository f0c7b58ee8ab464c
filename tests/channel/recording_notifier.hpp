// A notifier pair for tests: keeps every published state and every recording-stopped call.
#pragma once

#include "channel/channel.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelmar::test_support {

class RecordingNotifier {
public:
    ChannelStateNotifier state_notifier()
    {
        return [this](std::size_t index, const ChannelState& s) {
            std::lock_guard lk(m_);
            states_.emplace_back(index, s);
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
        for (const auto& [i, s] : states_) out.push_back(s.status);
        return out;
    }
    std::vector<std::size_t> stopped() const
    {
        std::lock_guard lk(m_);
        return stopped_;
    }
    void clear()
    {
        std::lock_guard lk(m_);
        states_.clear();
        stopped_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::size_t, ChannelState>> states_;
    std::vector<std::size_t> stopped_;
};

}  // namespace kelmar::test_support
