// An event sink that keeps every event, for tests.
#pragma once

#include "core/events.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmar {

// Keeps events in the order they were emitted, under one mutex, so a test may read while other
// threads emit. Readers get copies that later events or clear() leave unchanged.
class RecordingEventSink : public EventSink {
public:
    struct Event {
        std::string name;
        std::string payload;
    };
    void emit_event(std::string_view name, std::string payload_json) override
    {
        std::lock_guard lk(m_);
        // The name is copied because its view need not outlive the call.
        events_.push_back({std::string(name), std::move(payload_json)});
    }
    std::vector<Event> events() const
    {
        std::lock_guard lk(m_);
        return events_;
    }
    // Matches the whole name and keeps emission order; empty when nothing matches.
    std::vector<Event> named(std::string_view name) const
    {
        std::lock_guard lk(m_);
        std::vector<Event> out;
        for (auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    void clear()
    {
        std::lock_guard lk(m_);
        events_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<Event> events_;
};

}  // namespace kelmar
