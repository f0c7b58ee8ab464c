// The link readings of the HTTP cameras: the reporter, the monitor that keeps them fresh
// and the pieces of its pass that tests and the benchmark drive.
#pragma once

#include "camera_http/monitor/camera_desk.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace kelmar {

// Stores, logs and announces ("link-state") a changed reading of slot `index`; nothing
// when it is unchanged.
Async<void> report_link_reading(CameraDesk& desk, std::size_t index, std::optional<LinkReading> reading);

// "link: camera {n} on {medium} at {mbit} Mbit/s — {gigabit|100 Mb}", or
// "link: camera {n} has no link reading".
std::string link_log_message(std::size_t index, const std::optional<LinkReading>& reading);

// The monitor's memory: per slot, the time of the last measurement that counts.
using LinkTimes = std::array<std::optional<std::chrono::steady_clock::time_point>, 8>;

// One pass over the eight slots.
Async<void> run_link_pass(CameraDesk& desk, LinkTimes& times);

// Passes for ever, 5 s apart; started once by the setup hook. It ends only when the
// application state is gone.
Async<void> run_link_monitor(std::weak_ptr<CameraDesk> desk);

}  // namespace kelmar
