#include "recording/state.hpp"

#include "recording/status.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelmar {

RecordingConfig recording_config_snapshot(const RecorderState& s) { return s.settings(); }

bool is_recording_active(RecorderState& s)
{
    return s.with_session([](const std::unique_ptr<ActiveRecording>& rec) { return rec != nullptr; });
}

bool is_armed_for_running_recording(RecorderState& s, std::size_t index)
{
    // The cameras the recording holds: an armed camera whose channel is disabled is not
    // recorded, and its output is the operator's to change.
    return s.with_session(
        [&](const std::unique_ptr<ActiveRecording>& rec) { return rec && rec->camera(index) != nullptr; });
}

Result<RecordingConfigChange> set_recording_config(RecorderState& s, RecordingConfig config)
{
    // A recording that starts right after this check works on the copy it took itself.
    if (is_recording_active(s)) return make_error(std::string(kSettingsFrozenText));
    RecordingConfigChange change{normalize_recording_config(std::move(config)), std::nullopt};
    s.replace_settings(change.stored);
    if (s.settings_path) {
        if (auto w = write_recording_config_file(*s.settings_path, change.stored); !w) change.save_error = w.error();
    }
    s.app_handle.emit_event("rec-config", write_json_compact(recording_config_to_value(change.stored)));
    publish_recording_status(s);
    if (s.status_notifier) s.status_notifier();
    return change;
}

Result<RecordingConfigChange> set_recording_armed(RecorderState& s, std::uint64_t index, bool armed)
{
    if (index >= kRecordSlots) return make_error(fmt::format("No channel {}.", index + 1));
    RecordingConfig c = recording_config_snapshot(s);
    c.armed.resize(kRecordSlots, false);
    c.armed[index] = armed;
    return set_recording_config(s, std::move(c));
}

}  // namespace kelmar
