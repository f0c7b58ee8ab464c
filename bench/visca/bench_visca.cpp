// One VISCA command exchange (VISCA over IP) against the simulated camera on loopback,
// next to a bare UDP send and receive of the same datagram to the same camera in the
// same run: a blocking socket that sends the bytes and reads the acknowledgement and
// the completion. The ratio is what the transport (task, lock, deadline timer,
// sequence check, reply classification) costs over the system calls themselves.
#include "transport/visca_link.hpp"
#include "visca_camera.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace kelmar;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(Runtime& rt, Async<T> a)
{
    auto wrapped = [](Async<T> op) -> Async<std::optional<T>> { co_return co_await std::move(op); };
    return std::move(*block_on(rt.executor(), wrapped(std::move(a))));
}

void BM_ViscaCommandExchange(benchmark::State& state)
{
    Runtime rt{2, 1};
    sim::ViscaCameraOptions options;
    options.address = "127.0.0.30";
    options.udp_port = 0;
    options.tcp_port.reset();
    sim::ViscaCamera cam(options);
    const SocketAddress camera{asio::ip::make_address(cam.address()), cam.udp_port()};
    auto connected = run(rt, visca_connect(camera, ViscaCarrierKind::encapsulatedUDP));
    if (!connected) {
        state.SkipWithError(connected.error().c_str());
        return;
    }
    auto link = std::move(connected).value();
    const ViscaBytes packet = visca_home();

    // The bare reference: the same datagram bytes, the same camera, blocking calls.
    asio::io_context io;
    asio::ip::udp::socket bare(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    bare.connect(camera.udp());
    const auto datagram = encode_visca_ip_header({packet, 1, ViscaPayloadType::command});
    std::array<std::uint8_t, 1024> buf{};

    std::vector<double> ours, reference;
    ours.reserve(static_cast<std::size_t>(state.max_iterations));
    reference.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        // Timed inside the task, so handing the task to the run time is not counted.
        const double us = run(rt, [](ViscaLink& l, const ViscaBytes& p) -> Async<double> {
            const auto t0 = Clock::now();
            const auto r = co_await visca_transport_send(l, p);
            const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (!r) throw std::runtime_error(r.error().text());
            co_return d;
        }(*link, packet));
        ours.push_back(us);
        state.SetIterationTime(us / 1e6);

        const auto t0 = Clock::now();
        bare.send(asio::buffer(datagram));
        bare.receive(asio::buffer(buf));  // acknowledgement
        bare.receive(asio::buffer(buf));  // completion
        reference.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }

    bench::report_beside_bare(state, ours, reference);
}

// A few thousand exchanges take well under a few seconds on loopback.
BENCHMARK(BM_ViscaCommandExchange)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
