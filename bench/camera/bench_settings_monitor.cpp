// One pass of the camera settings monitor over eight simulated OBSBOT cameras, the last of
// them silent (it accepts connections and never answers): requests sent, CPU time and
// wall time per pass, beside a bare reference measured in the same run: the same reads
// of the seven answering cameras sent one after the other with the HTTP client alone,
// nothing done with the replies.
//
// CPU time is the whole process's (the simulated cameras' threads included, in both
// measurements alike). The silent camera costs the audio reading's 2 s and the output
// reading's 4 s of time-out; the counters show the pass without it as well.
#include "app/app_state.hpp"
#include "camera_http/monitor/camera_settings_monitor.hpp"
#include "camera_http/stream/camera_stream.hpp"
#include "fake_app.hpp"
#include "obsbot_camera/obsbot_camera.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>

using namespace kelmar;

namespace {

constexpr std::size_t kCameras = 8;
constexpr std::size_t kSilent = 7;

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

std::string address(std::size_t i) { return "127.0.62." + std::to_string(90 + i); }

const char* const kReadPaths[] = {
    "/camera/sdk/audio/input/volume", "/camera/sdk/audio/input/mute",   "/camera/sdk/audio/input/agc",
    "/camera/sdk/audio/input/enc",    "/camera/sdk/audio/input/aux",    "/camera/sdk/ndi-rtsp-srt/control",
    "/camera/sdk/ndi-rtsp-srt/resolution", "/camera/sdk/record/resolution", "/camera/sdk/record/bitrate",
    "/camera/sdk/record/encoder",
};

struct Rig {
    test_support::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    std::vector<std::unique_ptr<sim::ObsbotCamera>> cameras;

    Rig()
    {
        if (!test_support::setup_for_test(app).ok()) throw std::runtime_error("setup failed");
        state = app.try_state<AppState>();
        state->readings.log = [](const std::string&) {};
        for (std::size_t i = 0; i < kCameras; ++i) {
            cameras.push_back(std::make_unique<sim::ObsbotCamera>(sim::ObsbotCameraOptions{address(i)}));
            if (i == kSilent) {
                for (const char* p : kReadPaths)
                    cameras.back()->set_answer("GET", p, sim::ObsbotAnswer::of(sim::ObsbotAnswer::Kind::silence));
                cameras.back()->set_answer("GET", "/camera/sdk/range",
                                           sim::ObsbotAnswer::of(sim::ObsbotAnswer::Kind::silence));
            }
        }
        auto desk = state->desk().try_lock();
        for (std::size_t i = 0; i < kCameras; ++i) {
            (*desk)->channels[i].protocol_kind = ProtocolKind::obsbotTail2;
            (*desk)->channels[i].is_enabled = true;
            (*desk)->channels[i].host = address(i);
        }
    }
    std::size_t requests() const
    {
        std::size_t n = 0;
        for (auto& c : cameras) n += c->requests().size();
        return n;
    }
    void clear()
    {
        for (auto& c : cameras) c->clear_requests();
    }
};

Rig& rig()
{
    static Rig r;
    return r;
}

void BM_SettingsMonitorPass(benchmark::State& st)
{
    auto& r = rig();
    AudioFailureMarks marks{};
    // The first pass fills the range cache and the tables; the measured passes are the
    // steady ones.
    block_on(r.app.runtime().executor(), run_camera_settings_pass(*r.state, marks));
    r.clear();
    double cpu = 0;
    for (auto _ : st) {
        const double c0 = cpu_seconds();
        block_on(r.app.runtime().executor(), run_camera_settings_pass(*r.state, marks));
        cpu += cpu_seconds() - c0;
    }
    const double passes = static_cast<double>(st.iterations());
    st.counters["requests_per_pass"] = static_cast<double>(r.requests()) / passes;
    st.counters["cpu_ms_per_pass"] = cpu * 1000.0 / passes;
}

// The bare reference: the same ten reads of the seven answering cameras, one after the
// other, with the client alone.
void BM_BareReads(benchmark::State& st)
{
    auto& r = rig();
    const HttpClient& client = camera_module_client();
    double cpu = 0;
    for (auto _ : st) {
        const double c0 = cpu_seconds();
        block_on(r.app.runtime().executor(), [&]() -> Async<void> {
            for (std::size_t i = 0; i < kCameras; ++i) {
                if (i == kSilent) continue;
                for (const char* p : kReadPaths)
                    (void)co_await send_camera_request_to(client, address(i), camera_endpoints::audio_read, p);
            }
        }());
        cpu += cpu_seconds() - c0;
    }
    st.counters["cpu_ms_per_pass"] = cpu * 1000.0 / static_cast<double>(st.iterations());
}

}  // namespace

BENCHMARK(BM_SettingsMonitorPass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareReads)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rig's application works in a fresh home folder of its own.
int main(int argc, char** argv)
{
    const kelmar::bench::TempHome home;
    return kelmar::bench::run_benchmarks(argc, argv);
}
