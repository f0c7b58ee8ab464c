/*
 * Keeps the link readings fresh by walking the slots in passes and measuring those that are due.
 * run_link_monitor owns the times that run_link_pass uses to decide this, and every outcome of a
 * measurement goes through report_link_reading. Slots are handled one after another, so a slow
 * download delays the slots behind it.
 */
#include "camera_http/monitor/camera_link_monitor.hpp"
#include "camera_http/monitor/reading_report.hpp"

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

Async<void> report_link_reading(CameraDesk& desk, std::size_t index, std::optional<LinkReading> reading)
{
    co_await report_reading(desk, desk.camera_readings().link, index, std::move(reading), link_log_message, "link", "link-state");
}

Async<void> run_link_pass(CameraDesk& desk, LinkTimes& times)
{
    const auto& clock = app_clock();
    for (std::size_t i = 0; i < times.size(); ++i) {
        auto host = co_await desk.camera_host(i);
        if (!host) {
            // Forgetting the time makes the slot due at once when a camera host appears in it
            // again.
            times[i].reset();
            co_await report_link_reading(desk, i, std::nullopt);
            continue;
        }
        const bool due = !times[i] || clock.now() - *times[i] >= remeasure_after;
        // A download would take bandwidth from the camera's own recording or its NDI recording.
        if (desk.records_to_card(i)) continue;
        // A recording slot keeps its time and its last reading, so an overdue measurement runs on
        // the first pass after the recording ends.
        if (desk.recorded_through_ndi(i)) continue;
        if (!due) continue;
        auto reading = co_await measure_camera_link(std::move(*host));
        if (reading) {
            times[i] = clock.now();
            co_await report_link_reading(desk, i, std::move(*reading));
        } else {
            // The time is set 90 s back, so the 120 s are reached after another 30 s.
            times[i] = clock.now() - (remeasure_after - retry_after_failure);
            co_await report_link_reading(desk, i, std::nullopt);
        }
    }
}

Async<void> run_link_monitor(std::weak_ptr<CameraDesk> weak)
{
    LinkTimes times{};
    for (;;) {
        {
            // The strong pointer lives only for the pass and is released before the sleep, so the
            // waiting monitor does not keep the application state alive.
            auto desk = weak.lock();
            if (!desk) co_return;
            co_await run_link_pass(*desk, times);
        }
        co_await app_clock().sleep(pass_pause);
    }
}

}  // namespace kelmar
