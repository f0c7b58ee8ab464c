/*
 * Polls each slot's audio and output settings in turn and hands the results to the two reporters.
 * A slot without a host, or one whose read fails, is reported as empty, which clears its old
 * reading. The failure marks outlive a pass, as run_camera_settings_monitor owns them.
 */
#include "camera_http/monitor/camera_settings_monitor.hpp"

#include "camera_http/monitor/camera_audio_state.hpp"
#include "camera_http/monitor/camera_stream_state.hpp"
#include "core/clock.hpp"

#include <fmt/format.h>

namespace kelmar {

Async<void> run_camera_settings_pass(CameraDesk& desk, AudioFailureMarks& marks)
{
    auto& readings = desk.camera_readings();
    for (std::size_t i = 0; i < marks.size(); ++i) {
        std::optional<CameraAudio> audio;
        if (auto host = co_await desk.camera_host(i)) {
            auto r = co_await read_camera_audio(std::move(*host));
            if (r) {
                // Success arms the log line again: two failures, a success and another failure
                // give two lines.
                marks[i] = false;
                audio = std::move(*r);
            } else if (!marks[i]) {
                // One line per run of failures: a camera that is off would fill the log.
                marks[i] = true;
                if (readings.log)
                    readings.log(fmt::format("page: audio: camera {} did not answer — {}", i + 1, r.error()));
            }
        }
        co_await report_camera_audio(desk, i, std::move(audio));

        // An output change on this camera reads and reports its own result.
        if (readings.stream_change_running(i)) continue;
        std::optional<CameraStream> stream;
        // The host is asked for again because the first one was moved into the audio read.
        if (auto host = co_await desk.camera_host(i)) {
            if (auto r = co_await read_camera_stream(std::move(*host))) stream = std::move(*r);
        }
        // A change may have started while the read was waiting, and this reading could then be
        // older than the one the change reports.
        if (readings.stream_change_running(i)) continue;
        co_await report_camera_stream(desk, i, std::move(stream));
    }
}

Async<void> run_camera_settings_monitor(std::weak_ptr<CameraDesk> weak)
{
    using namespace std::chrono_literals;
    AudioFailureMarks marks{};
    for (;;) {
        {
            auto desk = weak.lock();
            if (!desk) co_return;
            co_await run_camera_settings_pass(*desk, marks);
        }
        co_await app_clock().sleep(2s);
    }
}

}  // namespace kelmar
