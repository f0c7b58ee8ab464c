// The binary page channel alone: 100 kB pictures sent one at a time through the channel
// and read back from its socket as the webview reads a response body, beside the same
// bytes served as one page-file response (a memory stream read in the same chunks).
// Reports the per-picture latency (send to last byte read) and the throughput of both.
#include "platform/page_channel.hpp"

#include "bench_support.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelmar {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kPicture = 100'000;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kPictures = 300;

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads exactly `n` bytes from the channel's socket in webview-sized chunks.
void read_bytes(int fd, std::size_t n, std::vector<std::uint8_t>& buf)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf.data(), std::min(kChunk, n - got));
        if (r <= 0) throw std::runtime_error("channel closed");
        got += static_cast<std::size_t>(r);
    }
}

void BM_PageChannel(benchmark::State& state)
{
    std::vector<std::uint8_t> picture(kPicture, 0x5A);
    std::vector<std::uint8_t> buf(kChunk);
    std::vector<double> ours, bare;
    double ours_seconds = 0, bare_seconds = 0;
    for (auto _ : state) {
        // Ours: one picture at a time, so each sample is one picture's way through.
        SocketPageChannel channel(8u << 20);
        const int fd = channel.take_read_fd();
        const auto all = SteadyClock::now();
        for (int i = 0; i < kPictures; ++i) {
            const auto t0 = SteadyClock::now();
            channel.send(picture);
            read_bytes(fd, kPicture + 4, buf);
            ours.push_back(micros(SteadyClock::now() - t0));
        }
        ours_seconds += std::chrono::duration<double>(SteadyClock::now() - all).count();
        ::close(fd);

        // Reference: the same bytes as a page file, one response read in the same chunks.
        const auto ref_all = SteadyClock::now();
        for (int i = 0; i < kPictures; ++i) {
            const auto t0 = SteadyClock::now();
            auto* copy = new std::vector<std::uint8_t>(picture);
            GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                       [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                       copy);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            while (g_input_stream_read(stream, buf.data(), kChunk, nullptr, nullptr) > 0) {
            }
            g_object_unref(stream);
            g_bytes_unref(bytes);
            bare.push_back(micros(SteadyClock::now() - t0));
        }
        bare_seconds += std::chrono::duration<double>(SteadyClock::now() - ref_all).count();
    }
    bench::report_beside_bare(state, ours, bare);
    const double mb = static_cast<double>(kPicture) * static_cast<double>(ours.size()) / 1e6;
    state.counters["MBps"] = ours_seconds > 0 ? mb / ours_seconds : 0;
    state.counters["bare_MBps"] = bare_seconds > 0 ? mb / bare_seconds : 0;
}
BENCHMARK(BM_PageChannel)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelmar

int main(int argc, char** argv) { return kelmar::bench::run_benchmarks(argc, argv); }
