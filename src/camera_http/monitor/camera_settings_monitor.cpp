#include "app/camera_settings_monitor.hpp"

#include "app/camera_audio_state.hpp"
#include "app/camera_host.hpp"
#include "app/camera_stream_state.hpp"
#include "core/clock.hpp"

#include <fmt/format.h>

namespace kelmar {

Async<void> run_camera_settings_pass(AppState& state, AudioFailureMarks& marks)
{
    for (std::size_t i = 0; i < marks.size(); ++i) {
        std::optional<CameraAudio> audio;
        if (auto host = co_await http_camera_host(state, i)) {
            auto r = co_await read_camera_audio(std::move(*host));
            if (r) {
                marks[i] = false;
                audio = std::move(*r);
            } else if (!marks[i]) {
                // One line per run of failures: a camera that is off would fill the log.
                marks[i] = true;
                if (state.readings.log)
                    state.readings.log(fmt::format("page: audio: camera {} did not answer — {}", i + 1, r.error()));
            }
        }
        co_await report_camera_audio(state, i, std::move(audio));

        // An output change on this camera reads and reports its own result.
        if (state.readings.stream_change_running(i)) continue;
        std::optional<CameraStream> stream;
        if (auto host = co_await http_camera_host(state, i)) {
            if (auto r = co_await read_camera_stream(std::move(*host))) stream = std::move(*r);
        }
        if (state.readings.stream_change_running(i)) continue;
        co_await report_camera_stream(state, i, std::move(stream));
    }
}

Async<void> run_camera_settings_monitor(std::weak_ptr<AppState> weak)
{
    using namespace std::chrono_literals;
    AudioFailureMarks marks{};
    for (;;) {
        {
            auto state = weak.lock();
            if (!state) co_return;
            co_await run_camera_settings_pass(*state, marks);
        }
        co_await app_clock().sleep(2s);
    }
}

}  // namespace kelmar
