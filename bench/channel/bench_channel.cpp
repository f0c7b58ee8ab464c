// CPU time and memory of eight channels polling eight simulated VISCA cameras through
// their run loops for a fixed number of rounds, per channel and round, beside a bare
// reference measured in the same run: the same inquiries sent over eight bare links with
// nothing done with the replies.
//
// CPU time is the whole process's (the simulated cameras' thread included, in both
// measurements alike); memory is the growth of the resident set while the eight channels
// exist. The poll cadence runs on app_clock(), sped up so the rounds follow each other
// closely.
#include "channel/channel.hpp"
#include "channel/channel_state.hpp"
#include "channel/lifecycle.hpp"
#include "channel/visca_poll.hpp"
#include "transport/resolve.hpp"
#include "transport/visca_link.hpp"
#include "visca_camera.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

using namespace kelmar;

namespace {

constexpr std::size_t kChannels = 8;
// Rounds per channel: the first (full), then seven quick and one full, twice.
constexpr int kRounds = 17;

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

std::string camera_address(std::size_t i) { return "127.0.0." + std::to_string(131 + i); }

// The inquiries one channel sends in kRounds rounds, the connection's first one included.
std::vector<ViscaInquiry> round_sequence()
{
    std::vector<ViscaInquiry> out{ViscaInquiry::ExposureMode};
    const auto full = visca_round_kinds(ProtocolKind::genericVisca, false);
    const auto quick = visca_round_kinds(ProtocolKind::genericVisca, true);
    for (int r = 0; r < kRounds; ++r) {
        const bool is_full = r == 0 || (r - 1) % 8 == 7;
        const auto& kinds = is_full ? full : quick;
        out.insert(out.end(), kinds.begin(), kinds.end());
    }
    return out;
}

struct Cameras {
    std::vector<std::unique_ptr<sim::ViscaCamera>> all;
    Cameras()
    {
        for (std::size_t i = 0; i < kChannels; ++i)
            all.push_back(std::make_unique<sim::ViscaCamera>(
                sim::ViscaCameraOptions{.address = camera_address(i), .tcp_port = {}}));
    }
};

Cameras& cameras()
{
    static Cameras c;
    return c;
}

// Eight channels through their run loops until each has published kRounds rounds.
// Answers the growth of the resident set while they exist.
double run_channels(Runtime& rt)
{
    const double rss0 = resident_kib();
    std::mutex m;
    std::condition_variable cv;
    std::array<int, kChannels> rounds{};
    std::atomic<std::size_t> payload_bytes{0};
    auto on_state = [&](std::size_t index, const ChannelState& s) {
        // What the shell does with every publish: the page's JSON text.
        payload_bytes += channel_state_payload(index, s).size();
        if (s.status != ChannelStatus::online) return;
        std::lock_guard lk(m);
        ++rounds[index];
        cv.notify_all();
    };
    std::vector<ChannelPtr> channels;
    for (std::size_t i = 0; i < kChannels; ++i) {
        ChannelConfig c = default_channel_config(i + 1);
        c.host = camera_address(i);
        c.port = cameras().all[i]->udp_port();
        c.protocol_kind = ProtocolKind::genericVisca;
        c.visca_transport = ViscaTransport::encapsulatedUDP;
        c.is_enabled = true;
        channels.push_back(make_camera_channel(i, c, on_state, nullptr, rt));
    }
    block_on(rt.executor(), start_channels(channels));
    {
        // "online" itself is published once before the first round.
        std::unique_lock lk(m);
        cv.wait(lk, [&] {
            for (int r : rounds)
                if (r < kRounds + 1) return false;
            return true;
        });
    }
    const double growth = resident_kib() - rss0;
    for (auto& c : channels) block_on(rt.executor(), stop_channel(c));
    benchmark::DoNotOptimize(payload_bytes.load());
    return growth;
}

// The same inquiries over eight bare links, replies dropped.
void run_bare(Runtime& rt, const std::vector<ViscaInquiry>& sequence)
{
    std::vector<TaskHandle> tasks;
    for (std::size_t i = 0; i < kChannels; ++i) {
        tasks.push_back(spawn_task(rt.executor(), [](Runtime& r, std::size_t i,
                                                     const std::vector<ViscaInquiry>& seq) -> Async<void> {
            auto address = co_await resolve_camera_host(camera_address(i),
                                                        cameras().all[i]->udp_port());
            auto link = co_await visca_connect(*address, ViscaCarrierKind::encapsulatedUDP);
            for (auto k : seq) {
                auto reply = co_await visca_transport_send(*link.value(), build_visca_inquiry(k));
                benchmark::DoNotOptimize(reply);
            }
        }(rt, i, sequence)));
    }
    for (auto& t : tasks) block_on(rt.executor(), t.join());
}

void BM_EightChannelsPolling(benchmark::State& state)
{
    app_clock().set_speed(1000);
    Runtime rt(4, 2);
    const auto sequence = round_sequence();
    const double channel_rounds = static_cast<double>(kChannels * kRounds);
    double channel_cpu = 0, bare_cpu = 0, rss_growth = 0;
    for (auto _ : state) {
        double t0 = cpu_seconds();
        run_bare(rt, sequence);
        bare_cpu += cpu_seconds() - t0;

        t0 = cpu_seconds();
        rss_growth = std::max(rss_growth, run_channels(rt));
        channel_cpu += cpu_seconds() - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_channel_round"] = channel_cpu / n / channel_rounds * 1e6;
    state.counters["bare_cpu_us_per_channel_round"] = bare_cpu / n / channel_rounds * 1e6;
    state.counters["ratio_to_bare"] = bare_cpu > 0 ? channel_cpu / bare_cpu : 0;
    state.counters["inquiries_per_channel_round"] = static_cast<double>(sequence.size()) / kRounds;
    state.counters["rss_growth_kib_per_channel"] = rss_growth / kChannels;
    app_clock().set_speed(1);
}

BENCHMARK(BM_EightChannelsPolling)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
