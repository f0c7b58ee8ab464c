#include "recording/session.hpp"

#include "core/text.hpp"
#include "ndi/finder.hpp"
#include "ndi/ndi_log.hpp"
#include "recording/status.hpp"
#include "ndi/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <system_error>

namespace kelmar {

namespace {

class LibraryBackend final : public RecordBackend {
public:
    explicit LibraryBackend(RecorderLibraryPtr library) : library_(std::move(library)) {}
    std::uint64_t freshness_window_ms() const override { return 2500; }
    std::function<void(std::stop_token)> camera_thread(CameraThreadContext ctx) const override
    {
        ctx.file_opened = [files = files_](const std::string& path) { files->add(path); };
        return [ctx = std::move(ctx), library = library_](std::stop_token stop) {
            run_library_recorder(ctx, library, std::move(stop));
        };
    }
    std::string finish() override
    {
        const bool done = wait_for_library_files(*library_, [files = files_] { return files->bytes(); });
        return fmt::format("record: stopped, all files closed: {}", done);
    }

private:
    // Every file the cameras opened; their sizes tell whether the encoders still work.
    struct Files {
        void add(const std::string& path)
        {
            std::lock_guard lk(mutex);
            paths.push_back(path);
        }
        std::uint64_t bytes()
        {
            std::lock_guard lk(mutex);
            std::uint64_t sum = 0;
            for (const auto& p : paths) {
                std::error_code ec;
                const auto n = std::filesystem::file_size(p, ec);
                if (!ec) sum += n;
            }
            return sum;
        }
        std::mutex mutex;
        std::vector<std::string> paths;
    };

    RecorderLibraryPtr library_;
    std::shared_ptr<Files> files_ = std::make_shared<Files>();
};

class RecordProgramBackend final : public RecordBackend {
public:
    explicit RecordProgramBackend(std::string program) : program_(std::move(program)) {}
    std::string start_log_suffix() const override { return fmt::format(", recorder {}", program_); }
    // The program reports its progress less often than a receiver sees pictures.
    std::uint64_t freshness_window_ms() const override { return 6000; }
    std::function<void(std::stop_token)> camera_thread(CameraThreadContext ctx) const override
    {
        return [ctx = std::move(ctx), program = program_](std::stop_token stop) {
            run_record_program_supervisor(program, ctx, std::move(stop));
        };
    }
    std::string finish() override { return "record: stopped, every recorder program has finished its file"; }

private:
    std::string program_;
};

std::string local_time_prefix()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
    return std::string(text, n);
}

// The file system's own view of a name's case: labels that differ only in case would
// be one file on a case-blind disk.
std::string label_key(const std::string& label) { return source_sort_key(label); }

std::string clean_label(std::uint32_t number, const std::string& name)
{
    const std::string trimmed(trim_white_space(utf8_lossy(name)));
    if (trimmed.empty()) return fmt::format("Camera {}", number);
    std::string out;
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto c = static_cast<unsigned char>(trimmed[i]);
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F) {
            out += '-';
            i += 2;
            continue;
        }
        if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) out += '-';
        else out += static_cast<char>(c);
        ++i;
    }
    // Cut at a character's first byte, so no character is left in halves.
    if (out.size() > kMaxFileLabelBytes) {
        std::size_t end = kMaxFileLabelBytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
        out.resize(end);
        out = std::string(trim_white_space(out));
    }
    return out;
}

// A fault in one camera's thread ends that camera alone: the other cameras and their open
// files go on, and the camera shows why it stopped.
std::function<void(std::stop_token)> guarded_camera_thread(std::function<void(std::stop_token)> body,
                                                           std::shared_ptr<CameraRecorder> camera)
{
    return [body = std::move(body), camera = std::move(camera)](std::stop_token stop) {
        std::string why;
        try {
            body(std::move(stop));
            return;
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "unknown fault";
        }
        try {
            log_ndi("record {}: the recording thread failed and ended: {}", camera->slot(), why);
            camera->set_error(fmt::format("This camera stopped recording after a fault ({}).", why));
        } catch (...) {
            // Out of memory even for the report: the thread still ends on its own.
        }
    };
}

struct MonitorArgs {
    std::shared_ptr<RecordingSession> session;
    std::array<std::shared_ptr<CameraRecorder>, kRecordSlots> recorders;
};

Async<void> run_recording_monitor(std::shared_ptr<RecorderState> state, MonitorArgs args, asio::thread_pool& blocking,
                                  RecordingSessionOptions options)
{
    auto ndi = state->ndi;
    FolderWatch watch;
    for (std::uint64_t tick = 0;; ++tick) {
        Async<std::array<std::optional<NdiSource>, 8>> refreshing = refresh_ndi_sources(*ndi);
        const auto sources = co_await std::move(refreshing);
        for (std::size_t i = 0; i < kRecordSlots; ++i)
            if (args.recorders[i]) set_receiver_source(args.recorders[i]->source(), sources[i]);
        // Every beat: at the rates of several cameras in a heavy format a disk fills by
        // gigabytes within a few seconds, and the switch has to come first.
        {
            Async<bool> checking = run_blocking(blocking, [&] {
                return check_recording_folders(*args.session, options.free_bytes, watch, app_clock().now());
            });
            co_await std::move(checking);
        }
        // A stop that came during the check publishes the status itself.
        if (tick % 2 == 0 && !co_await task_aborted()) {
            Async<void> publishing = run_blocking(blocking, [&] { publish_recording_status(*state); });
            co_await std::move(publishing);
        }
        co_await app_clock().sleep(options.monitor_tick);
    }
}

// The recording's checks in order, each with the text the operator sees.
struct StartChecks {
    std::vector<std::size_t> selected;
    std::filesystem::path folder_a;
    std::optional<std::filesystem::path> folder_b;
    NdiRuntimePtr runtime;
    RecordBackendPtr backend;
};

Result<StartChecks> check_start(RecorderState& state, const RecordingConfig& config, const std::vector<bool>& enabled,
                                const RecordingSessionOptions& options)
{
    StartChecks out;
    for (std::size_t i = 0; i < kRecordSlots; ++i)
        if (i < config.armed.size() && config.armed[i] && i < enabled.size() && enabled[i]) out.selected.push_back(i);
    if (out.selected.empty())
        return make_error(std::string("No camera is armed. Click the red dot on a thumbnail to arm it."));
    if (config.folder_a.empty()) return make_error(std::string("Choose folder A in Recording Settings first."));
    const FolderProbeFn probe = options.probe_folder ? options.probe_folder : FolderProbeFn(probe_recording_folder);
    auto folder_a = probe_recording_folder_within_deadline(probe, 'A', config.folder_a);
    if (!folder_a) return make_error(folder_a.error());
    out.folder_a = *folder_a;
    if (!config.folder_b.empty()) {
        auto b = probe_recording_folder_within_deadline(probe, 'B', config.folder_b);
        if (!b) return make_error(b.error());
        out.folder_b = *b;
    }
    if (!state.ndi) return make_error(std::string("NDI monitoring is not running, so nothing can be recorded."));
    auto runtime = load_ndi_runtime(*state.ndi);
    if (!runtime) return make_error(runtime.error());
    out.runtime = *runtime;
    auto backend = (options.load_backend ? options.load_backend : default_record_backend_loader())(config.format);
    if (!backend) return make_error(backend.error());
    out.backend = *backend;
    if (auto finder = ensure_ndi_finder(state.ndi); !finder) return make_error(finder.error());
    return out;
}

// Starts one thread per selected camera; on a failure the threads already started finish
// what they opened, and none is left running.
Result<void> start_camera_threads(RunningRecording& rec, const StartChecks& checks, const std::vector<std::string>& labels,
                                  const RecordingSessionOptions& options)
{
    for (std::size_t k = 0; k < checks.selected.size(); ++k) {
        const std::size_t slot = checks.selected[k];
        auto camera = std::make_shared<CameraRecorder>(slot, labels[k], rec.backend()->freshness_window_ms());
        CameraThreadContext ctx{checks.runtime, rec.session(), camera, options.split_unit};
        ctx.free_bytes = options.free_bytes;
        auto thread = options.start_thread(fmt::format("rec-{}", slot),
                                           guarded_camera_thread(rec.backend()->camera_thread(ctx), camera));
        if (!thread) {
            rec.stop_threads();
            rec.backend()->finish();
            return make_error(thread.error());
        }
        rec.add_thread(std::move(*thread));
        rec.add_camera(std::move(camera));
    }
    return {};
}

// The start under the start lock: the checks, the loading and the camera threads run
// without the session lock; under it only a look at the slot and, at the end, the monitor's
// start and the filling of the slot. The monitor starts there, before the recording is in
// the slot, so a stop always finds it there to end.
Result<void> start_unlocked(const std::shared_ptr<RecorderState>& shared, const std::vector<std::string>& names,
                            const std::vector<bool>& enabled, Executor ex, asio::thread_pool& blocking,
                            const RecordingSessionOptions& options)
{
    RecorderState& state = *shared;
    if (is_recording_active(state)) return make_error(std::string("Already recording."));
    const RecordingConfig config = recording_config_snapshot(state);
    auto checks = check_start(state, config, enabled, options);
    if (!checks) return make_error(checks.error());

    RecordingPlan plan;
    plan.started_at = app_clock().now();
    plan.epoch = state.ndi->epoch;
    plan.time_prefix = local_time_prefix();
    plan.folder_a = checks->folder_a;
    plan.folder_b = checks->folder_b;
    plan.frame_rate = config.frame_rate;
    plan.split_minutes = config.split_minutes;
    plan.format = config.format;
    auto rec = std::make_unique<RunningRecording>(checks->backend,
                                                  std::make_shared<RecordingSession>(std::move(plan)));

    log_ndi("record: starting {} camera(s), {} at {} fps, split {} min, A={} B={}{}", checks->selected.size(),
            record_format_log_name(config.format), config.frame_rate, config.split_minutes, config.folder_a,
            config.folder_b, rec->backend()->start_log_suffix());

    const auto labels = camera_file_labels(camera_recording_names(checks->selected, names));
    if (auto started = start_camera_threads(*rec, *checks, labels, options); !started) return make_error(started.error());
    return state.with_session([&](std::unique_ptr<ActiveRecording>& slot) -> Result<void> {
        // Starts go one at a time and only a start fills the slot: it is still empty.
        if (slot) return make_error(std::string("Already recording."));
        MonitorArgs monitor{rec->session(), rec->cameras()};
        rec->set_monitor(spawn_task(ex, run_recording_monitor(shared, std::move(monitor), blocking, options)));
        slot = std::move(rec);
        return {};
    });
}

}  // namespace

bool wait_for_library_files(const RecorderLibrary& library, const std::function<std::uint64_t()>& progress)
{
    std::uint64_t before = progress();
    for (int slice = 1;; ++slice) {
        if (library.wait(static_cast<std::int32_t>(kLibraryWaitSlice.count())) == 1) return true;
        const std::uint64_t now = progress();
        const bool moving = now != before;
        before = now;
        // The first slices are waited in any case; after them only while the files grow.
        if (slice >= kLibraryWaitSlices && !moving) return false;
    }
}

RecordBackendPtr make_library_backend(RecorderLibraryPtr library) { return std::make_shared<LibraryBackend>(std::move(library)); }

RecordBackendPtr make_record_program_backend(std::string program)
{
    return std::make_shared<RecordProgramBackend>(std::move(program));
}

RecordBackendLoader default_record_backend_loader(std::vector<std::string> candidates, std::vector<std::string> programs)
{
    return [candidates = std::move(candidates), programs = std::move(programs)](RecordFormat f) -> Result<RecordBackendPtr> {
        if (!uses_recorder_library(f)) {
            auto program = find_ndi_record_program(programs);
            if (!program) return make_error(program.error());
            return make_record_program_backend(*program);
        }
        auto library = load_recorder_library(candidates);
        if (!library) return make_error(library.error());
        return make_library_backend(*library);
    };
}

RecordBackends find_record_backends(const std::vector<std::string>& libraries, const std::vector<std::string>& programs)
{
    RecordBackends found;
    for (const auto& path : libraries) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) found.library = true;
    }
    found.record_program = find_ndi_record_program(programs).ok();
    return found;
}

RunningRecording::RunningRecording(RecordBackendPtr backend, std::shared_ptr<RecordingSession> session)
    : ActiveRecording(std::move(session)), backend_(std::move(backend))
{
}

RunningRecording::~RunningRecording() { stop_threads(); }

void RunningRecording::add_thread(WorkerThread thread) { threads_.push_back(std::move(thread)); }

void RunningRecording::stop_threads()
{
    monitor_.abort();
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

Result<std::filesystem::path> probe_recording_folder(char letter, const std::string& folder)
{
    const std::filesystem::path path(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec))
        return make_error(fmt::format("Folder {} ({}) is not there. Choose it again in Recording Settings.", letter, folder));
    const std::filesystem::path test = path / ".kelmar-write-test";
    // Never through a link someone left under that name: it would overwrite the link's target.
    const int fd = ::open(test.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::write(fd, "x", 1) != 1) err = errno ? errno : EIO;
        if (::close(fd) != 0 && err == 0) err = errno;
        ::unlink(test.c_str());
    }
    if (err != 0)
        return make_error(fmt::format("Folder {} ({}) cannot be written to: {}", letter, folder, std::strerror(err)));
    return path;
}

Result<std::filesystem::path> probe_recording_folder_within_deadline(const FolderProbeFn& probe, char letter,
                                                                     const std::string& folder)
{
    using Answer = Result<std::filesystem::path>;
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = answer->get_future();
    auto thread = start_worker_thread(fmt::format("rec-probe-{}", letter),
                                      [probe, letter, folder, answer](std::stop_token) {
                                          try {
                                              answer->set_value(probe(letter, folder));
                                          } catch (const std::exception& e) {
                                              answer->set_value(make_error(fmt::format(
                                                  "Folder {} ({}) cannot be written to: {}", letter, folder, e.what())));
                                          }
                                      });
    if (!thread) return make_error(thread.error());
    // A folder stuck in the kernel (a share that does not answer) keeps its thread; nothing
    // else waits on it.
    thread->let_go();
    // Looked at in slices, so the deadline follows the clock's pace.
    const auto deadline = app_clock().now() + kFolderProbeDeadline;
    while (answered.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (app_clock().now() < deadline) continue;
        return make_error(fmt::format("Folder {} ({}) does not answer. Check its disk or network share, or choose "
                                      "another folder in Recording Settings.",
                                      letter, folder));
    }
    return answered.get();
}

std::vector<std::pair<std::uint32_t, std::string>> camera_recording_names(const std::vector<std::size_t>& slots,
                                                                          const std::vector<std::string>& names)
{
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (auto slot : slots)
        out.emplace_back(static_cast<std::uint32_t>(slot + 1), slot < names.size() ? names[slot] : std::string());
    return out;
}

std::vector<std::string> camera_file_labels(const std::vector<std::pair<std::uint32_t, std::string>>& cameras)
{
    std::vector<std::string> labels;
    for (const auto& [number, name] : cameras) labels.push_back(clean_label(number, name));
    // Each round numbers every label that another shares; a numbered label can meet a
    // name that already looked like that ("Cam (2)"), so repeat until all differ. Numbers
    // are distinct, so every round separates the labels it touches.
    for (;;) {
        std::map<std::string, int> count;
        for (const auto& l : labels) ++count[label_key(l)];
        bool changed = false;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (count[label_key(labels[i])] < 2) continue;
            labels[i] = fmt::format("{} ({})", labels[i], cameras[i].first);
            changed = true;
        }
        if (!changed) return labels;
    }
}

Result<void> start_recording(const std::shared_ptr<RecorderState>& state, const std::vector<std::string>& names,
                             const std::vector<bool>& enabled, Executor ex, asio::thread_pool& blocking,
                             RecordingSessionOptions options)
{
    if (!options.free_bytes) options.free_bytes = [](const std::filesystem::path& p) { return folder_free_bytes(p); };
    const Result<void> outcome =
        state->starting([&] { return start_unlocked(state, names, enabled, ex, blocking, options); });
    state->set_start_error(outcome ? std::string() : outcome.error());
    publish_recording_status(*state);
    if (state->status_notifier) state->status_notifier();
    return outcome;
}

void stop_recording(RecorderState& state)
{
    state.stop_session([&](std::unique_ptr<ActiveRecording> taken) {
        if (!taken) return;
        auto* running = dynamic_cast<RunningRecording*>(taken.get());
        if (running) {
            log_ndi("record: stopping");
            running->stop_threads();
            log_ndi("{}", running->backend()->finish());
        }
        publish_recording_status(state);
        if (state.status_notifier) state.status_notifier();
        taken.reset();
    });
}

std::uint64_t FolderWatch::low_bytes() const
{
    const double ahead = rate_bytes_per_second * std::chrono::duration<double>(kFolderSwitchLead).count();
    return std::max<std::uint64_t>(kLowFolderBytes, kRecordReserveBytes + static_cast<std::uint64_t>(ahead));
}

void FolderWatch::measure(bool slot, std::uint64_t free, Clock::time_point now)
{
    if (last && last_slot == slot && now > last_at) {
        const double seconds = std::chrono::duration<double>(now - last_at).count();
        // Space that came free counts as no writing.
        const double rate = *last > free ? static_cast<double>(*last - free) / seconds : 0.0;
        // A rise is taken at once, a fall slowly: a pause between two bursts of writing
        // must not lower the margin the next burst needs.
        rate_bytes_per_second = rate > rate_bytes_per_second ? rate : rate_bytes_per_second * 0.9 + rate * 0.1;
    }
    last = free;
    last_slot = slot;
    last_at = now;
}

bool check_recording_folders(RecordingSession& session, const FreeBytesFn& free_bytes)
{
    FolderWatch watch;
    return check_recording_folders(session, free_bytes, watch, app_clock().now());
}

bool check_recording_folders(RecordingSession& session, const FreeBytesFn& free_bytes, FolderWatch& watch,
                             Clock::time_point now)
{
    if (!session.plan.folder_b) return false;
    const auto free_a = free_bytes(session.plan.folder_a);
    const auto free_b = free_bytes(*session.plan.folder_b);
    const bool on_b = session.on_folder_b();
    const auto& active = on_b ? free_b : free_a;
    const auto& other = on_b ? free_a : free_b;
    if (active) watch.measure(on_b, *active, now);
    if (!active || !other) return false;
    // Early, while the active folder still holds the writing of the next seconds, when
    // the other holds that much too; in any case once it has less than 2 GB and the other
    // more. Neither rule switches straight back.
    const std::uint64_t low = watch.low_bytes();
    const bool early = *active < low && *other >= low;
    const bool late = *active < kLowFolderBytes && *other >= kLowFolderBytes;
    if (!early && !late) return false;
    log_ndi("record: folder {} is nearly full, continuing in folder {}", on_b ? 'B' : 'A', on_b ? 'A' : 'B');
    session.switch_folder();
    watch.last.reset();
    return true;
}

}  // namespace kelmar
