// What the benchmarks share: percentiles of timed samples, the figures of a run beside its
// bare reference, and a home folder of the run's own.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelmar::bench {

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Median and 99th percentile of ours and of the bare reference (microseconds), and ours
// over the reference's.
inline void report_beside_bare(benchmark::State& state, const std::vector<double>& ours,
                               const std::vector<double>& reference)
{
    const double med = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    const double bare_med = percentile(reference, 0.5), bare_p99 = percentile(reference, 0.99);
    state.counters["median_us"] = med;
    state.counters["p99_us"] = p99;
    state.counters["bare_median_us"] = bare_med;
    state.counters["bare_p99_us"] = bare_p99;
    state.counters["ratio_median"] = bare_med > 0 ? med / bare_med : 0;
    state.counters["ratio_p99"] = bare_p99 > 0 ? p99 / bare_p99 : 0;
}

// A fresh home folder (HOME and the XDG folders inside it) for desk.json and the logs,
// removed at the end; child processes started meanwhile inherit it.
class TempHome {
public:
    TempHome()
    {
        char tmpl[] = "/tmp/kelmar-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
        path_ = tmpl;
        setenv("HOME", path_.c_str(), 1);
        setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (path_ / "state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
    }
    ~TempHome()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The benchmarks given on the command line, as BENCHMARK_MAIN runs them.
inline int run_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kelmar::bench
