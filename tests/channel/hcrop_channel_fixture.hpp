// The HC ROP channel tests' set-up: the simulated camcorder with every polled control
// answered, a channel of the panasonicHcRop kind for it, and the telemetry socket on a
// loopback address with a free port.
#pragma once

#include "connection_fixture.hpp"
#include "hcrop_camera/hcrop_camera.hpp"
#include "transport/hcrop.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelmar::test_support {

inline std::map<std::string, std::string> all_controls_answered()
{
    return {{"Irs", "2048"},    {"AIrsSw", "Off"}, {"WBalSel", "P5600K"}, {"RGain", "3"},
            {"BGain", "-4"},    {"MPed", "12"},    {"AFcSw", "On"},       {"NdFil", "1/4"}};
}

struct HcRopChannelFixture : ConnectionFixture {
    // The protocol's own waits follow the clock too: keep them long enough for loopback.
    double speed() const override { return 10; }
    std::unique_ptr<sim::HcRopCamera> cam;

    void SetUp() override
    {
        ConnectionFixture::SetUp();
        hcrop_set_telemetry_bind("127.0.0.1", 0);
    }

    sim::HcRopCamera& camera(const std::string& address, std::uint16_t port = 0)
    {
        sim::HcRopCameraOptions o;
        o.address = address;
        o.control_port = port;
        o.telemetry = false;
        o.values = all_controls_answered();
        cam = std::make_unique<sim::HcRopCamera>(o);
        return *cam;
    }
    ChannelPtr hcrop_channel(std::uint16_t port, std::string user = "admin")
    {
        ChannelConfig c = default_channel_config(1);
        c.host = cam->address();
        c.port = port;
        c.protocol_kind = ProtocolKind::panasonicHcRop;
        c.username = std::move(user);
        c.password = "secret";
        c.is_enabled = true;
        return channel(std::move(c));
    }

    HcRopSessionPtr slot(const ChannelPtr& c)
    {
        return block_on(rt.executor(), [](ChannelPtr ch) -> Async<HcRopSessionPtr> {
            auto slot = co_await ch->hcrop.session.lock();
            co_return *slot;
        }(c));
    }

    // The polled controls the camera received, in order.
    std::vector<std::string> queries() const
    {
        std::vector<std::string> out;
        for (const auto& c : cam->record().controls)
            if (c.ends_with(":?") && c != "$KpAlive:?") out.push_back(c);
        return out;
    }
};

}  // namespace kelmar::test_support
