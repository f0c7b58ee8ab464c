// A burst of 100 slider actions (brightness) on one channel whose VISCA link goes to the
// simulated camera on loopback: how many packets reach the camera, and how long after
// the last action its packet is at the camera, beside one bare exchange of the same
// command in the same run (a blocking socket that sends the datagram and reads the
// acknowledgement and the completion).
//
// The actions are issued back to back, each as its own task, as the page's act commands
// of one drag arrive; a burst ends with the exchange of its newest value.
#include "channel/channel.hpp"
#include "channel/lifecycle.hpp"
#include "transport/resolve.hpp"
#include "transport/visca_link.hpp"
#include "visca_camera.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace kelmar;
using SteadyNow = std::chrono::steady_clock;

namespace {

constexpr int kBurst = 100;

void BM_SliderBurst(benchmark::State& state)
{
    Runtime rt{2, 1};
    sim::ViscaCameraOptions options;
    options.address = "127.0.0.31";
    options.udp_port = 0;
    options.tcp_port.reset();
    sim::ViscaCamera cam(options);
    const SocketAddress camera{asio::ip::make_address(cam.address()), cam.udp_port()};
    ChannelConfig config = default_channel_config(1);
    config.host = cam.address();
    config.port = cam.udp_port();
    config.protocol_kind = ProtocolKind::genericVisca;
    auto channel = make_camera_channel(0, config, [](std::size_t, const ChannelState&) {}, nullptr, rt);
    auto connected = block_on(rt.executor(), visca_connect(camera, ViscaCarrierKind::encapsulatedUDP));
    if (!connected) {
        state.SkipWithError(connected.error().c_str());
        return;
    }
    channel->visca.connection.with([&](CameraChannel::Visca::Connection& c) { c.link = connected.value(); });
    const auto build = [](std::int32_t v) { return visca_direct_value(kViscaBrightness, static_cast<std::uint8_t>(v)); };

    // The bare reference: the same datagram to the same camera, blocking calls.
    asio::io_context io;
    asio::ip::udp::socket bare(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    bare.connect(camera.udp());
    const auto datagram = encode_visca_ip_header({build(50), 1, ViscaPayloadType::command});
    std::array<std::uint8_t, 1024> buf{};

    std::vector<double> last_to_camera, reference, packets;
    for (auto _ : state) {
        cam.clear_received();
        std::atomic<int> finished{0};
        SteadyNow::time_point last_issued;
        // One strand: the actions take their serials in the order they are issued, as the
        // act commands of one drag do.
        auto strand = asio::make_strand(rt.executor());
        for (int i = 0; i < kBurst; ++i) {
            if (i == kBurst - 1) last_issued = SteadyNow::now();
            asio::co_spawn(strand,
                           apply_picture_setting(channel, PictureSetting::brightness, i % 101, build, ViscaInquiry::Brightness),
                           [&finished](std::exception_ptr) { ++finished; });
        }
        while (finished.load() < kBurst) std::this_thread::yield();
        const auto received = cam.received();
        const auto newest = build((kBurst - 1) % 101);
        auto it = std::find_if(received.rbegin(), received.rend(), [&](const sim::ViscaReceived& r) { return r.packet == newest; });
        if (it == received.rend()) {
            state.SkipWithError("the newest value never reached the camera");
            break;
        }
        const double us = std::chrono::duration<double, std::micro>(it->at - last_issued).count();
        last_to_camera.push_back(us);
        packets.push_back(static_cast<double>(std::count_if(received.begin(), received.end(), [](const sim::ViscaReceived& r) {
            return r.packet.size() > 1 && r.packet[1] == 0x01;
        })));
        state.SetIterationTime(us / 1e6);

        const auto t0 = SteadyNow::now();
        bare.send(asio::buffer(datagram));
        bare.receive(asio::buffer(buf));  // acknowledgement
        bare.receive(asio::buffer(buf));  // completion
        reference.push_back(std::chrono::duration<double, std::micro>(SteadyNow::now() - t0).count());
    }
    block_on(rt.executor(), stop_channel(channel));

    const double med = bench::percentile(last_to_camera, 0.5), bare_med = bench::percentile(reference, 0.5);
    state.counters["packets_at_camera_median"] = bench::percentile(packets, 0.5);
    state.counters["packets_at_camera_max"] = bench::percentile(packets, 1.0);
    state.counters["last_action_to_camera_median_us"] = med;
    state.counters["last_action_to_camera_p99_us"] = bench::percentile(last_to_camera, 0.99);
    state.counters["bare_exchange_median_us"] = bare_med;
    state.counters["ratio_median"] = bare_med > 0 ? med / bare_med : 0;
}

BENCHMARK(BM_SliderBurst)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
