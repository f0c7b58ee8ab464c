/*
 * Takes a snapshot of the recording, turns it into ordered JSON and hands it to the event sink.
 * Publishing chains these steps: the build reads the session and its recorders under the session
 * lock, and the conversion and the emit then work on the finished copy. Without a session the
 * snapshot holds just the start error, the armed flags and the free space of the configured
 * folders. With one, the folders come from the session's plan instead.
 */
#include "recording/status.hpp"

#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "ndi/state.hpp"

#include <nlohmann/json.hpp>
#include <sys/statvfs.h>

#include <chrono>
#include <system_error>

namespace kelmar {

namespace {

std::optional<std::uint64_t> free_bytes_of(const std::string& folder)
{
    if (folder.empty()) return std::nullopt;
    return folder_free_bytes(folder);
}

RecorderChannelStatus recorded_channel(const CameraRecorder& r, std::uint64_t now_ms)
{
    RecorderChannelStatus c;
    c.armed = true;
    c.source = r.stats().source_name();
    c.error = r.error();
    const std::string path = r.file_path();
    if (!path.empty()) {
        const std::filesystem::path p(path);
        // A Linux file name can hold bytes that are not UTF-8, so it is converted before it goes
        // into the JSON.
        c.file = utf8_lossy(p.filename().native());
        std::error_code ec;
        const auto size = std::filesystem::file_size(p, ec);
        // The error code overload does not throw when the file cannot be examined; the size then
        // reads 0.
        c.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    }
    // Clamped before the cast, since a width of -1 would otherwise become 4294967295.
    c.width = static_cast<std::uint32_t>(std::max(0, r.stats().width.load()));
    c.height = static_cast<std::uint32_t>(std::max(0, r.stats().height.load()));
    c.fps = r.stats().fps.load();
    c.part = r.part();
    c.dropped = r.dropped();
    c.audio = r.has_audio();

    const std::uint64_t last = r.stats().last_frame_ms.load();
    // A frame can land after now_ms was taken. With now 1000 and last 1002 the unsigned difference
    // would wrap to a huge age, so it counts as 0.
    const std::uint64_t age = now_ms > last ? now_ms - last : 0;
    // The first match wins, so an error hides a missing source or signal. A last of 0 does not
    // count as a frame. With last 9000 and now 9400 the age is 400, which reads as recording if
    // the freshness window is longer than 400 ms.
    if (!c.error.empty()) c.state = "error";
    else if (c.source.empty()) c.state = "no source";
    else if (last != 0 && age < r.freshness_window_ms()) c.state = "recording";
    else c.state = "no signal";
    return c;
}

}  // namespace

std::optional<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder)
{
    const std::string& text = folder.native();
    // c_str() would end at an embedded NUL, and statvfs would then examine a different, shorter
    // path.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(text.c_str(), &st) != 0) return std::nullopt;
    // The available blocks are counted in units of f_frsize: 1000 blocks of 4096 give 4096000
    // bytes. Both are widened first so the product is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

RecordingStatus build_recording_status(RecorderState& s)
{
    const RecordingConfig config = recording_config_snapshot(s);
    RecordingStatus st;
    s.with_session([&](const std::unique_ptr<ActiveRecording>& rec) {
        st.error = s.start_error();
        if (!rec) {
            st.free_a = free_bytes_of(config.folder_a);
            st.free_b = free_bytes_of(config.folder_b);
            // The armed list may be shorter than the slot count; slots past its end read as not
            // armed.
            for (std::size_t i = 0; i < kRecordSlots; ++i) st.channels[i].armed = i < config.armed.size() && config.armed[i];
            return;
        }
        const RecordingSession& session = *rec->session();
        const RecordingPlan& plan = session.plan;
        // Read once, so the channels are all aged against the same moment, counted from the plan's
        // epoch.
        const std::uint64_t now_ms = ndi_now_ms(plan.epoch);
        for (std::size_t i = 0; i < kRecordSlots; ++i) {
            // A slot without a recorder keeps its defaults: not armed and "off".
            if (auto camera = rec->camera(i)) st.channels[i] = recorded_channel(*camera, now_ms);
        }
        const auto elapsed = app_clock().now() - plan.started_at;
        // Whole seconds, rounded down: 1.9 s gives 1. A clock behind the start gives 0 instead of
        // a wrapped unsigned value.
        st.elapsed_secs = elapsed.count() > 0
                             ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                             : 0;
        st.active_slot = session.on_folder_b() ? 'B' : 'A';
        st.free_a = folder_free_bytes(plan.folder_a);
        if (plan.folder_b) st.free_b = folder_free_bytes(*plan.folder_b);
        st.recording = true;
    });
    return st;
}

nlohmann::ordered_json recording_status_to_value(const RecordingStatus& st)
{
    using C = RecorderChannelStatus;
    static const JsonRecord<C> channel = JsonRecord<C>("RecorderChannelStatus")
                                             .written("armed", &C::armed)
                                             .written("state", &C::state)
                                             .written("source", &C::source)
                                             .written("width", &C::width)
                                             .written("height", &C::height)
                                             .written("fps", &C::fps)
                                             .written("file", &C::file)
                                             .written("bytes", &C::bytes)
                                             .written("part", &C::part)
                                             .written("dropped", &C::dropped)
                                             .written("audio", &C::audio)
                                             .written("error", &C::error);
    using S = RecordingStatus;
    // The slot is wrapped in a string because a bare char becomes a number in nlohmann JSON: 'B'
    // would be written as 66.
    static const JsonRecord<S> record =
        JsonRecord<S>("RecordingStatus")
            .written("recording", &S::recording)
            .written("elapsedSecs", &S::elapsed_secs)
            .written_with("activeSlot",
                          [](const S& s, JsonForm) { return nlohmann::ordered_json(std::string(1, s.active_slot)); })
            .written("freeA", &S::free_a)
            .written("freeB", &S::free_b)
            .written_with("channels",
                          [](const S& s, JsonForm form) {
                              auto out = nlohmann::ordered_json::array();
                              for (const auto& c : s.channels) out.push_back(channel.write(c, form));
                              return out;
                          })
            .written("error", &S::error);
    return record.write(st);
}

void emit_recording_status(EventSink& app, const RecordingStatus& st)
{
    app.emit_event("rec-status", write_json_compact(recording_status_to_value(st)));
}

void publish_recording_status(RecorderState& s) { emit_recording_status(s.app_handle, build_recording_status(s)); }

}  // namespace kelmar
