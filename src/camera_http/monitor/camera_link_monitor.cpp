#include "app/camera_link_monitor.hpp"
#include "app/reading_report.hpp"

#include "app/camera_host.hpp"
#include "core/clock.hpp"

#include <fmt/format.h>

namespace kelmar {

namespace {

using namespace std::chrono_literals;

// A good reading is kept for 2 minutes; a failed measurement is tried again after 30 s.
constexpr auto remeasure_after = 120s;
constexpr auto retry_after_failure = 30s;
constexpr auto pass_pause = 5s;

}  // namespace

std::string link_log_message(std::size_t index, const std::optional<LinkReading>& r)
{
    if (!r) return fmt::format("link: camera {} has no link reading", index + 1);
    return fmt::format("link: camera {} on {} at {} Mbit/s — {}", index + 1, r->medium.empty() ? "?" : r->medium, r->mbit_s,
                       r->gigabit ? "gigabit" : "100 Mb");
}

Async<void> report_link_reading(AppState& state, std::size_t index, std::optional<LinkReading> reading)
{
    co_await report_reading(state, state.readings.link, index, std::move(reading), link_log_message, link_reading_json, "link", "link-state");
}

Async<void> run_link_pass(AppState& state, LinkTimes& times)
{
    const auto& clock = app_clock();
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto host = co_await http_camera_host(state, i);
        if (!host) {
            times[i].reset();
            co_await report_link_reading(state, i, std::nullopt);
            continue;
        }
        const bool due = !times[i] || clock.now() - *times[i] >= remeasure_after;
        // A download would take bandwidth from the camera's own recording or its NDI recording.
        if (i < state.channels.size() && snapshot_channel_state(*state.channels[i]).is_recording) continue;
        if (state.recorder && is_armed_for_running_recording(*state.recorder, i)) continue;
        if (!due) continue;
        auto reading = co_await measure_camera_link(std::move(*host));
        if (reading) {
            times[i] = clock.now();
            co_await report_link_reading(state, i, std::move(*reading));
        } else {
            times[i] = clock.now() - (remeasure_after - retry_after_failure);
            co_await report_link_reading(state, i, std::nullopt);
        }
    }
}

Async<void> run_link_monitor(std::weak_ptr<AppState> weak)
{
    LinkTimes times{};
    for (;;) {
        {
            auto state = weak.lock();
            if (!state) co_return;
            co_await run_link_pass(*state, times);
        }
        co_await app_clock().sleep(pass_pause);
    }
}

}  // namespace kelmar
