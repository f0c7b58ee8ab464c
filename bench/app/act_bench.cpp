// `act` from the command router to the packet at the simulated VISCA camera (raw VISCA
// over UDP), next to a bare loopback UDP exchange with the same camera in the same run: a
// blocking socket that sends the same packet and reads the acknowledgement and the
// completion. The ratio is what the router, the argument reader, act_on_channel and the
// executor cost over the system calls themselves.
//
// The app runs headless: a handle without windows, a home folder of its own, the
// credentials in memory.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "core/credentials.hpp"
#include "visca_camera.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kelmar;
using SteadyClock = std::chrono::steady_clock;

namespace {

class HeadlessApp : public AppHandle {
public:
    HeadlessApp() : runtime_(2, 1) {}
    void emit_event(std::string_view, std::string) override {}
    Runtime& runtime() override { return runtime_; }
    bool has_window(std::string_view) override { return false; }
    Result<void> open_window(const WindowSpec&) override { return {}; }
    Result<void> unminimize_window(std::string_view) override { return {}; }
    Result<void> focus_window(std::string_view) override { return {}; }
    Result<void> set_menu(const MenuBar&) override { return {}; }
    void set_menu_handler(std::function<void(AppHandle&, std::string_view)>) override {}
    bool request_exit(int) override { return false; }
    [[noreturn]] void end_process(int code) override { std::exit(code); }

private:
    Runtime runtime_;
};

// Routes one call; the answer is not waited for (the packet is what is timed).
void route(AppHandle& app, std::string name, std::string payload)
{
    CommandCall call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    call.window = "main";
    call.responder = CommandResponder([](bool, std::string) {});
    if (!route_command(app, call)) throw std::runtime_error("no such command");
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

void BM_ActToCameraPacket(benchmark::State& state)
{
    kelmar::bench::TempHome home;
    sim::ViscaCamera cam(sim::ViscaCameraOptions{.address = "127.0.0.238", .udp_port = 0, .tcp_port = std::nullopt});
    HeadlessApp app;
    if (!setup_application_with(app, SetupOptions{std::make_shared<MemoryCredentialStore>()})) {
        state.SkipWithError("setup failed");
        return;
    }
    auto appstate = app.try_state<AppState>();
    route(app, "apply_configs",
          fmt::format(R"({{"configs": [{{"id": 1, "host": "{}", "port": {}, "isEnabled": true,
              "protocolKind": "genericVisca", "viscaTransport": "rawUDP"}}]}})", cam.address(), cam.udp_port()));
    if (!wait_until([&] { return snapshot_channel_state(*appstate->channels[0]).status == ChannelStatus::online; },
                    std::chrono::seconds(10))) {
        state.SkipWithError("the camera did not come online");
        return;
    }
    const ViscaBytes expected = {0x81, 0x01, 0x06, 0x04, 0xFF};  // home

    asio::io_context io;
    asio::ip::udp::socket bare(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    bare.connect(asio::ip::udp::endpoint(asio::ip::make_address(cam.address()), cam.udp_port()));
    std::array<std::uint8_t, 1024> buf{};

    std::vector<double> ours, reference;
    for (auto _ : state) {
        cam.clear_received();
        const auto t0 = SteadyClock::now();
        route(app, "act", R"({"index": 0, "action": {"type": "home"}})");
        // The poll's inquiries may come in between: wait for the command itself.
        std::optional<SteadyClock::time_point> at;
        for (std::size_t n = 1; !at; ++n) {
            if (!cam.wait_for_received(n, std::chrono::seconds(2))) break;
            const auto got = cam.received();
            if (got[n - 1].packet == expected) at = got[n - 1].at;
        }
        if (!at) {
            state.SkipWithError("the packet did not reach the camera");
            return;
        }
        const double us = std::chrono::duration<double, std::micro>(*at - t0).count();
        ours.push_back(us);
        state.SetIterationTime(us / 1e6);
        // Lets the command's answer and its read-back settle before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

        const auto b0 = SteadyClock::now();
        bare.send(asio::buffer(expected));
        bare.receive(asio::buffer(buf));  // acknowledgement
        bare.receive(asio::buffer(buf));  // completion
        reference.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - b0).count());
    }
    route(app, "apply_configs", R"({"configs": []})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    bench::report_beside_bare(state, ours, reference);
}

BENCHMARK(BM_ActToCameraPacket)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
