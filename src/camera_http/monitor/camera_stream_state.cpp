/*
 * Words output readings for the log and passes them, with the stream table and event name, to
 * report_reading, which drops unchanged ones.
 */
#include "camera_http/monitor/camera_stream_state.hpp"
#include "camera_http/monitor/reading_report.hpp"

#include <fmt/format.h>

namespace kelmar {

std::string stream_log_message(std::size_t index, const std::optional<CameraStream>& s)
{
    // Slots count from 0 but the log from 1, so index 0 is camera 1.
    if (!s) return fmt::format("stream: camera {} has no output reading", index + 1);
    return fmt::format("stream: camera {} output {}, {}", index + 1, s->output, s->resolution);
}

Async<void> report_camera_stream(CameraDesk& desk, std::size_t index, std::optional<CameraStream> reading)
{
    co_await report_reading(desk, desk.camera_readings().stream, index, std::move(reading), stream_log_message, "stream", "stream-state");
}

}  // namespace kelmar
