// The NDI view under load: nine 1080p30 sources from the stand-in runtime, the view in
// layout 0 (small pictures from the senders' low-resolution streams) and in a 2×2 grid,
// 10 s each. Reports the process CPU in cores and the pictures per second of every live
// slot; and the JPEG step of a 1280×720 picture beside a bare tjCompress2 of the same
// picture.
//
// Goal on 8 cores: every live slot at 30 pictures/s; at most 0.75 core in layout 0 and
// 1.25 cores in the grid; the JPEG step within 1.1 times the bare encode.
#include "ndi/monitor.hpp"
#include "ndi/picture.hpp"
#include "ndi/state.hpp"
#include "recording_event_sink.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct CountingSink : PageFrameSink {
    std::mutex mutex;
    std::map<int, std::uint64_t> pictures;
    bool send(std::span<const std::uint8_t> m) override
    {
        if (!m.empty() && m[0] != 9) {
            std::lock_guard lk(mutex);
            ++pictures[m[0]];
        }
        return true;
    }
    std::map<int, std::uint64_t> take()
    {
        std::lock_guard lk(mutex);
        return std::exchange(pictures, {});
    }
};

void configure_standin()
{
    void* lib = ::dlopen(KELMAR_NDI_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error("no stand-in");
    auto configure = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "ndi_standin_configure"));
    std::string script = R"({"sources": [)";
    for (int i = 1; i <= 8; ++i)
        script += fmt::format(R"({}{{"name": "CAM {}", "url": "127.0.0.{}:5961", "video": {{"width": 1920, "height": 1080, "fps": 30, "pattern": "edges"}}, "audio": {{}}}})",
                              i > 1 ? "," : "", i, i);
    script += "]}";
    if (configure(script.c_str()) != 0) throw std::runtime_error("bad script");
}

// Runs the view in `layout` for `seconds`: CPU cores used and pictures/s per slot.
void run_view(benchmark::State& state, std::uint8_t layout)
{
    bench::TempHome home;
    configure_standin();
    RecordingEventSink events;
    Runtime rt{2, 2};
    auto ndi = std::make_shared<NdiState>(events, std::make_shared<NdiLog>(),
                                          std::vector<std::string>{KELMAR_NDI_STANDIN_PATH});
    ndi->install_channel_provider([]() -> Async<std::vector<DeskChannelEntry>> {
        std::vector<DeskChannelEntry> desk;
        for (int i = 1; i <= 8; ++i) desk.push_back({"", fmt::format("CAM {}", i), true});
        co_return desk;
    });
    auto sink = std::make_shared<CountingSink>();
    ndi_set_layout(*ndi, layout);
    if (!block_on(rt.executor(), ndi_start(ndi, sink, 0, rt.blocking_pool(), rt.executor())))
        throw std::runtime_error("the view did not start");
    std::this_thread::sleep_for(2s);  // receivers connected, first pictures out
    for (auto _ : state) {
        sink->take();
        const double cpu0 = cpu_seconds();
        const auto t0 = SteadyClock::now();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(250ms);
            ndi_alive(*ndi);
        }
        const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const double cores = (cpu_seconds() - cpu0) / wall;
        const auto pictures = sink->take();
        state.counters["cores"] = cores;
        double lowest = 1e9;
        for (auto [slot, n] : pictures) {
            const double rate = static_cast<double>(n) / wall;
            state.counters[fmt::format("slot{}_pps", slot)] = rate;
            lowest = std::min(lowest, rate);
        }
        state.counters["lowest_pps"] = pictures.empty() ? 0 : lowest;
        state.counters["live_slots"] = static_cast<double>(pictures.size());
    }
    ndi_stop(*ndi);
    std::this_thread::sleep_for(300ms);
}

void BM_ViewLayout0(benchmark::State& state) { run_view(state, 0); }
void BM_ViewGrid(benchmark::State& state) { run_view(state, 1); }
BENCHMARK(BM_ViewLayout0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ViewGrid)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The JPEG step of a big picture (ours: tjCompress2 plus the JFIF version and the copy
// into the message) beside a bare tjCompress2 into a ready buffer.
void BM_JpegStep(benchmark::State& state)
{
    const PictureSize size{1280, 720};
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(size.width) * size.height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    tjhandle bare_handle = tjInitCompress();
    std::vector<unsigned char> bare_buf(tjBufSize(size.width, size.height, TJSAMP_420));
    std::vector<double> ours, bare;
    for (auto _ : state) {
        for (int i = 0; i < 60; ++i) {
            std::vector<std::uint8_t> out;
            out.reserve(static_cast<std::size_t>(size.width) * size.height / 6 + 1024);
            auto t0 = SteadyClock::now();
            compress_rgb_jpeg(rgb.data(), size, 80, out);
            ours.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());

            unsigned char* dst = bare_buf.data();
            unsigned long len = bare_buf.size();
            t0 = SteadyClock::now();
            tjCompress2(bare_handle, rgb.data(), size.width, 0, size.height, TJPF_RGB, &dst, &len, TJSAMP_420, 80,
                        TJFLAG_NOREALLOC);
            bare.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        }
    }
    tjDestroy(bare_handle);
    bench::report_beside_bare(state, ours, bare);
}
BENCHMARK(BM_JpegStep)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmar

int main(int argc, char** argv) { return kelmar::bench::run_benchmarks(argc, argv); }
