// The camera readings of the OBSBOT cameras' HTTP features that the application holds: one table
// per feature, eight slots each, written only by that feature's reporter, which stores a
// changed reading, writes one log line and sends the reading's event under the table's
// lock, so the log and the page see one slot's changes in the order they were stored.
#pragma once

#include "camera_http/audio/camera_audio.hpp"
#include "camera_http/link/camera_link.hpp"
#include "camera_http/stream/camera_stream.hpp"
#include "core/log.hpp"
#include "core/sync.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kelmar {

template <class Reading>
struct ReadingTable {
    AsyncMutex lock;
    std::array<std::optional<Reading>, 8> slots{};
};

struct CameraReadings {
    ReadingTable<LinkReading> link;
    ReadingTable<CameraAudio> audio;
    ReadingTable<CameraStream> stream;
    // Set while an output change runs on that camera slot; the settings monitor leaves
    // the slot's output reading alone meanwhile. A short lock, never held across a wait.
    std::mutex stream_change_busy_lock;
    std::array<bool, 8> stream_change_busy{};
    bool stream_change_running(std::size_t index)
    {
        std::lock_guard lk(stream_change_busy_lock);
        return index < stream_change_busy.size() && stream_change_busy[index];
    }
    // Sets the slot's flag unless it is set already (a change is running): false then.
    bool try_start_stream_change(std::size_t index)
    {
        std::lock_guard lk(stream_change_busy_lock);
        if (index >= stream_change_busy.size() || stream_change_busy[index]) return false;
        stream_change_busy[index] = true;
        return true;
    }
    void end_stream_change(std::size_t index)
    {
        std::lock_guard lk(stream_change_busy_lock);
        if (index < stream_change_busy.size()) stream_change_busy[index] = false;
    }
    // Where the reporters' lines go ("page: link: …"): ndi.log, which the setup hook
    // installs; the application log until then. Tests replace it.
    std::function<void(const std::string&)> log = [](const std::string& line) { log_info("camera", line); };
};

}  // namespace kelmar
