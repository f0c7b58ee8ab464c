// A channel whose VISCA slot holds a raw-UDP link to a fresh simulated camera, on a fast
// application clock, for the command path, action path and stepper tests.
#pragma once

#include "channel/channel.hpp"
#include "channel/lifecycle.hpp"
#include "eventually.hpp"
#include "recording_notifier.hpp"
#include "transport/resolve.hpp"
#include "transport/visca_link.hpp"
#include "visca_camera.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelmar::test_support {

// The application clock runs this much faster in these tests: a 4 s read-back takes 0.2 s.
inline constexpr double kFastClock = 20.0;

struct ViscaChannelFixture : ::testing::Test {
    Runtime rt{2, 2};
    RecordingNotifier notes;
    std::unique_ptr<sim::ViscaCamera> camera;
    std::shared_ptr<ViscaLink> link;
    ChannelPtr channel;

    void SetUp() override { app_clock().set_speed(kFastClock); }
    void TearDown() override
    {
        if (channel) block_on(rt.executor(), stop_channel(channel));
        app_clock().set_speed(1);
    }

    // `address` is the camera's own; its UDP port is ephemeral, so runs never collide.
    void connect(const std::string& address, ProtocolKind kind = ProtocolKind::genericVisca,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(300))
    {
        sim::ViscaCameraOptions options;
        options.address = address;
        options.udp_port = 0;
        options.tcp_port.reset();
        camera = std::make_unique<sim::ViscaCamera>(options);
        ChannelConfig config = default_channel_config(1);
        config.protocol_kind = kind;
        config.host = address;
        config.is_enabled = true;
        channel = make_camera_channel(1, config, notes.state_notifier(), notes.stopped_notifier(), rt);
        link = block_on(rt.executor(), [](std::string a, std::uint16_t port) -> Async<std::shared_ptr<ViscaLink>> {
            auto addr = co_await resolve_camera_host(a, port);
            auto l = co_await visca_connect(*addr, ViscaCarrierKind::rawUDP);
            co_return l.value();
        }(address, camera->udp_port()));
        link->set_exchange_deadline(deadline);
        put_link();
    }

    // Puts the link (back) into the channel's slot, as a new connection would.
    void put_link()
    {
        channel->visca.connection.with([&](CameraChannel::Visca::Connection& c) { c.link = link; });
    }

    template <class T>
    T run(Async<T> task)
    {
        return block_on(rt.executor(), std::move(task));
    }

    // The packets the camera received that start with `prefix` (81 01 04 0A, say).
    std::vector<ViscaBytes> received_starting(const ViscaBytes& prefix) const
    {
        std::vector<ViscaBytes> out;
        for (const auto& r : camera->received())
            if (r.packet.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.packet.begin()))
                out.push_back(r.packet);
        return out;
    }
    std::size_t inquiries_of(ViscaInquiry kind) const
    {
        std::size_t n = 0;
        for (const auto& r : camera->received()) n += r.packet == build_visca_inquiry(kind);
        return n;
    }
    bool pending(ViscaInquiry kind)
    {
        return channel->with_held_fields([&](const HeldFields& h) { return h.pending.contains(kind); });
    }
    std::size_t verify_task_count()
    {
        return channel->read_backs.size();
    }
    ChannelState state() { return snapshot_channel_state(*channel); }
};

}  // namespace kelmar::test_support
