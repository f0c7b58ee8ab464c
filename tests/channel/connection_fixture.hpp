// Shared set-up of the ONVIF, AW and HC ROP connection tests: a run time, the notifier
// pair, channels made from a host, port and protocol kind, and app_clock() sped up for
// the cadence and the back-off.
#pragma once

#include "channel/channel.hpp"
#include "channel/lifecycle.hpp"
#include "channel/run_loop.hpp"
#include "eventually.hpp"
#include "recording_notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kelmar::test_support {

struct ConnectionFixture : ::testing::Test {
    RecordingNotifier notes;
    Runtime rt{2, 2};
    std::vector<ChannelPtr> channels;

    // Clock time runs this much faster (subclasses choose).
    virtual double speed() const { return 20; }

    void SetUp() override { app_clock().set_speed(speed()); }
    void TearDown() override
    {
        for (auto& c : channels) block_on(rt.executor(), stop_channel(c));
        channels.clear();
        app_clock().set_speed(1);
    }

    ChannelPtr channel(const std::string& host, std::uint16_t port, ProtocolKind kind, std::size_t index = 0)
    {
        ChannelConfig c = default_channel_config(index + 1);
        c.host = host;
        c.port = port;
        c.protocol_kind = kind;
        c.is_enabled = true;
        return channel(std::move(c), index);
    }
    ChannelPtr channel(ChannelConfig c, std::size_t index = 0)
    {
        c.id = index + 1;
        channels.push_back(make_camera_channel(index, std::move(c), notes.state_notifier(), notes.stopped_notifier(), rt));
        return channels.back();
    }

    void start(const ChannelPtr& c) { block_on(rt.executor(), start_channel(c)); }
    void stop(const ChannelPtr& c) { block_on(rt.executor(), stop_channel(c)); }


    static bool status_is(const ChannelPtr& c, ChannelStatus s, const std::string& detail = "")
    {
        const auto st = snapshot_channel_state(*c);
        return st.status == s && st.status_detail == detail;
    }

    // How many published states had this status and detail.
    std::size_t published(ChannelStatus s, const std::string& detail = "") const
    {
        std::size_t n = 0;
        for (const auto& [i, st] : notes.states())
            if (st.status == s && st.status_detail == detail) ++n;
        return n;
    }

    // Clock times of the published states with this status, in order.
    std::vector<Clock::time_point> publish_times(ChannelStatus s) const
    {
        std::vector<Clock::time_point> out;
        const auto states = notes.states();
        const auto times = notes.times();
        for (std::size_t i = 0; i < states.size() && i < times.size(); ++i)
            if (states[i].second.status == s) out.push_back(times[i]);
        return out;
    }

    // Clock time from the first publish of (`from`, `from_detail`) to the first publish of
    // `to` after it; a negative value when either is missing.
    double seconds_between(ChannelStatus from, const std::string& from_detail, ChannelStatus to) const
    {
        const auto states = notes.states();
        const auto times = notes.times();
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (states[i].second.status != from || states[i].second.status_detail != from_detail) continue;
            for (std::size_t j = i + 1; j < states.size(); ++j)
                if (states[j].second.status == to) return seconds(times[j] - times[i]);
            return -1;
        }
        return -1;
    }

    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
};

}  // namespace kelmar::test_support
