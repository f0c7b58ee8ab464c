#include "recording/library.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/receiver.hpp"

#include "core/clock.hpp"
#include "core/folders.hpp"
#include "recording/status.hpp"
#include "ndi/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace kelmar {

using namespace std::chrono_literals;

std::vector<std::string> default_recorder_library_candidates()
{
    std::vector<std::string> out;
    if (auto folder = program_folder()) out.push_back((*folder / "../lib/libkelmarrecorder.so").string());
    return out;
}

Result<RecorderLibraryPtr> load_recorder_library(const std::vector<std::string>& candidates)
{
    auto lib = std::make_shared<RecorderLibrary>();
    std::string last = "no place to look";
    for (const auto& path : candidates) {
        auto opened = DynamicLibrary::open(path);
        if (opened) {
            lib->library = std::move(*opened);
            break;
        }
        last = fmt::format("{}: {}", path, opened.error());
    }
    if (!lib->library.is_open()) return make_error(fmt::format("The recorder library was not found ({}).", last));

    auto resolve = [&](const char* name, auto& slot) -> Result<void> {
        auto f = lib->library.function<std::remove_reference_t<decltype(slot)>>(name);
        if (!f) return make_error(fmt::format("The recorder library has no {}: {}", name, f.error()));
        slot = *f;
        return {};
    };
    for (auto r : {resolve("kelmar_rec_open", lib->open), resolve("kelmar_rec_video", lib->video),
                   resolve("kelmar_rec_audio", lib->audio), resolve("kelmar_rec_origin", lib->origin),
                   resolve("kelmar_rec_dropped", lib->dropped), resolve("kelmar_rec_close", lib->close),
                   resolve("kelmar_rec_wait", lib->wait)}) {
        // The library is closed by `lib` going away.
        if (!r) return make_error(r.error());
    }
    return RecorderLibraryPtr(std::move(lib));
}

std::optional<std::filesystem::path> record_file_path(const RecordingSession& session, const std::string& label,
                                                      std::uint32_t part)
{
    const RecordingPlan& plan = session.plan;
    const bool b = session.on_folder_b();
    if (b && !plan.folder_b) return std::nullopt;
    const std::filesystem::path& folder = b ? *plan.folder_b : plan.folder_a;
    if (folder.empty()) return std::nullopt;
    const std::string suffix = part >= 2 ? fmt::format(" part {}", part) : std::string();
    return folder / fmt::format("{} {}{}.{}", plan.time_prefix, label, suffix, record_format_extension(plan.format));
}

std::string folder_full_text(char letter)
{
    return fmt::format("Folder {} is full: this camera is not being recorded any more.", letter);
}

namespace {

// A failed open is tried again after this long, not at every frame.
constexpr auto kOpenRetryDelay = std::chrono::seconds(1);
// How often a camera looks at the free space of its folder.
constexpr auto kFreeSpaceCheck = std::chrono::seconds(1);

// One camera's writer: its held picture, audio buffer, clock and open file.
class LibraryCameraWriter {
public:
    LibraryCameraWriter(const CameraThreadContext& ctx, const RecorderLibrary& lib, NdiReceiver& receiver)
        : ctx_(ctx), lib_(lib), session_(*ctx.session), cam_(*ctx.camera), stats_(ctx.camera->stats()),
          receiver_(receiver), rate_(std::max<std::uint32_t>(session_.plan.frame_rate, 1))
    {
    }

    void run(const std::stop_token& stop)
    {
        fps_start_ = app_clock().now();
        try {
            while (!stop.stop_requested()) pass();
        } catch (...) {
            // The open file is closed, so the library finishes what it holds.
            finish();
            throw;
        }
        finish();
    }

private:
    struct OpenFile {
        void* handle = nullptr;
        bool on_b = false;  // the folder it was opened in
        std::uint64_t split = 0;
        std::uint64_t generation = 0;
        std::int64_t start_tick = 0;
        std::int64_t audio_written = 0;  // sample frames
    };

    double seconds() const
    {
        const double t = std::chrono::duration<double>(app_clock().now() - session_.plan.started_at).count();
        return t > 0 ? t : 0;
    }

    void follow_source()
    {
        follower_.follow([&](const std::optional<NdiSource>& wanted) {
            log_ndi("record {}: {}", cam_.slot(),
                    wanted ? fmt::format("connecting to {}", wanted->name) : std::string("no source"));
            receiver_.connect(wanted);
            stats_.set_source_name(wanted ? wanted->name : std::string());
            stats_.last_frame_ms.store(0);
        });
    }

    void take_audio(const NDIlib_audio_frame_v3_t& a)
    {
        const bool usable = a.FourCC == NDIlib_FourCC_audio_type_FLTP && a.no_samples > 0 && a.no_channels > 0 &&
                            a.p_data && a.channel_stride_in_bytes > 0;
        if (!usable) return;
        if (a.no_channels != channels_ || a.sample_rate != sample_rate_) {
            buffer_.clear();
            channels_ = a.no_channels;
            sample_rate_ = a.sample_rate;
        }
        const std::size_t limit = static_cast<std::size_t>(std::max(sample_rate_, 1)) * channels_ * 4;
        if (buffer_.size() < limit) {
            const std::size_t at = buffer_.size();
            buffer_.resize(at + static_cast<std::size_t>(a.no_samples) * channels_);
            for (int c = 0; c < channels_; ++c) {
                const auto* row = reinterpret_cast<const float*>(a.p_data + static_cast<std::ptrdiff_t>(c) * a.channel_stride_in_bytes);
                for (int s = 0; s < a.no_samples; ++s) buffer_[at + static_cast<std::size_t>(s) * channels_ + c] = row[s];
            }
        } else {
            audio_discarded_ += a.no_samples;
        }
        audio_received_ += a.no_samples;
        cam_.set_audio(true);
    }

    void capture(std::uint32_t wait_ms)
    {
        NdiCapture got = receiver_.capture(wait_ms);
        switch (got.type) {
        case NDIlib_frame_type_video:
            ++pictures_;
            stats_.width.store(got.video->xres);
            stats_.height.store(got.video->yres);
            stats_.last_frame_ms.store(ndi_now_ms(session_.plan.epoch));
            // The picture is held until the next one comes: a slow camera's last picture
            // is written again at every tick.
            picture_ = std::move(got.video);
            ++fps_count_;
            fresh_ = true;
            break;
        case NDIlib_frame_type_audio:
            take_audio(*got.audio);
            break;
        case NDIlib_frame_type_error:
            std::this_thread::sleep_for(app_clock().real(50ms));
            break;
        default:
            break;
        }
    }

    void add_drops(void* handle)
    {
        std::int32_t v = 0, a = 0;
        lib_.dropped(handle, &v, &a);
        const std::int64_t sum = static_cast<std::int64_t>(v) + a;
        if (sum > 0) refused_ += static_cast<std::uint64_t>(sum);
    }

    void close_file()
    {
        add_drops(file_->handle);
        lib_.close(file_->handle);
        file_.reset();
    }

    bool open_file(std::uint64_t split, std::uint64_t generation, std::int64_t z)
    {
        const auto now = app_clock().now();
        if (now < retry_open_at_) return false;
        // Only a file that opened takes a part number.
        const std::uint32_t n = files_opened_ + 1;
        const bool on_b = session_.on_folder_b();
        const auto path = record_file_path(session_, cam_.file_label(), n);
        if (!path) return false;
        const std::string& text = path->native();
        const char* c_path = text.find('\0') == std::string::npos ? text.c_str() : "";
        void* handle = lib_.open(c_path, recorder_library_format(session_.plan.format), 1);
        if (!handle) {
            // A full folder is the better reason; the refused open follows from it.
            if (shown_full_.empty()) cam_.set_error("The recorder would not open a file.");
            // A missing or full disk fails the same way at every try: one line until it changes.
            const std::string why = fmt::format("record {}: the recorder would not open {}", cam_.slot(), text);
            if (why != last_open_failure_) log_ndi("{}", why);
            last_open_failure_ = why;
            last_open_ok_ = false;
            retry_open_at_ = now + kOpenRetryDelay;
            return false;
        }
        files_opened_ = n;
        last_open_failure_.clear();
        log_ndi("record {}: {} {}", cam_.slot(), last_open_ok_ ? "next file" : "recording to", text);
        last_open_ok_ = true;
        cam_.set_file_path(text);
        cam_.set_part(n);
        if (ctx_.file_opened) ctx_.file_opened(text);
        OpenFile f{handle, on_b, split, generation, z, 0};
        if (n == 1) {
            lib_.origin(handle, 0, static_cast<std::int32_t>(rate_));
            f.start_tick = 0;
        }
        file_ = f;
        return true;
    }

    // The library ends a file whose disk runs below its reserve and takes nothing more:
    // the camera shows that as the error it is, and clears it once there is room again.
    void check_free_space()
    {
        const auto now = app_clock().now();
        if (now < next_space_check_) return;
        next_space_check_ = now + kFreeSpaceCheck;
        const bool on_b = file_ ? file_->on_b : session_.on_folder_b();
        if (on_b && !session_.plan.folder_b) return;
        const std::filesystem::path& folder = on_b ? *session_.plan.folder_b : session_.plan.folder_a;
        const auto free = ctx_.free_bytes ? ctx_.free_bytes(folder) : folder_free_bytes(folder);
        if (!free) return;
        const std::string full = folder_full_text(on_b ? 'B' : 'A');
        if (*free < kRecordReserveBytes) {
            if (cam_.error() != full) {
                log_ndi("record {}: folder {} has {} bytes left, below the recorder's reserve", cam_.slot(),
                               on_b ? 'B' : 'A', *free);
                cam_.set_error(full);
            }
        } else if (!shown_full_.empty() && cam_.error() == shown_full_) {
            cam_.set_error(std::string());
        }
        shown_full_ = *free < kRecordReserveBytes ? full : std::string();
    }

    void write_audio(std::int64_t z)
    {
        if (buffer_.empty() || channels_ <= 0) return;
        const std::int64_t r = std::max(sample_rate_, 1);
        const std::int64_t b = static_cast<std::int64_t>(buffer_.size()) / channels_;
        std::int64_t& w = file_->audio_written;
        const double gap = static_cast<double>(z - file_->start_tick) / rate_ - static_cast<double>(b) / r -
                           static_cast<double>(w) / r;
        if (gap > 0.25) {
            auto silent = static_cast<std::int64_t>(std::min(gap, 600.0) * static_cast<double>(r));
            const std::vector<float> zeros(static_cast<std::size_t>(r) * channels_, 0.0f);
            while (silent > 0) {
                const std::int64_t piece = std::min(silent, r);
                const auto at = file_->start_tick + std::llround(static_cast<double>(w) / r * rate_);
                lib_.audio(file_->handle, zeros.data(), channels_, static_cast<std::int32_t>(piece), sample_rate_, at,
                           static_cast<std::int32_t>(rate_));
                w += piece;
                audio_silence_ += piece;
                silent -= piece;
            }
        }
        lib_.audio(file_->handle, buffer_.data(), channels_, static_cast<std::int32_t>(b), sample_rate_, z,
                   static_cast<std::int32_t>(rate_));
        w += b;
        audio_written_ += b;
    }

    void tick(std::int64_t z, double t)
    {
        bool used = false;
        if (picture_) used = write_tick(z, t);
        if (used) fresh_ = false;
        // Audio that was not written (before the first picture, or with no file) is lost.
        buffer_.clear();
        next_tick_ = z + 1;
    }

    // Sub-steps 2 to 7 of a tick; false when no file could be used.
    bool write_tick(std::int64_t z, double t)
    {
        const auto unit = std::chrono::duration<double>(ctx_.split_unit).count() * session_.plan.split_minutes;
        const std::uint64_t split = unit > 0 && t > 0 ? static_cast<std::uint64_t>(std::floor(t / unit)) : 0;
        const std::uint64_t generation = session_.folder_generation();
        if (file_ && (file_->split != split || file_->generation != generation)) {
            ++file_changes_;
            close_file();
        }
        if (!file_ && !open_file(split, generation, z)) return false;

        const bool bgr = picture_->FourCC == NDIlib_FourCC_video_type_BGRX || picture_->FourCC == NDIlib_FourCC_video_type_BGRA;
        if (bgr && picture_->p_data) {
            lib_.video(file_->handle, picture_->p_data, picture_->xres, picture_->yres, picture_->line_stride_in_bytes, z,
                       static_cast<std::int32_t>(rate_));
            ++frames_written_;
            if (!fresh_) ++frames_repeated_;
        }
        write_audio(z);
        if (z % 25 == 0) {
            std::int32_t v = 0, a = 0;
            lib_.dropped(file_->handle, &v, &a);
            const std::int64_t sum = static_cast<std::int64_t>(v) + a;
            cam_.set_dropped(clamp_u32(refused_ + (sum > 0 ? static_cast<std::uint64_t>(sum) : 0)));
        }
        return true;
    }

    static std::uint32_t clamp_u32(std::uint64_t v)
    {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    }

    void pass()
    {
        follow_source();
        check_free_space();
        double t = seconds();
        const double wait = std::clamp((static_cast<double>(next_tick_) / rate_ - t) * 1000.0, 0.0, 20.0);
        capture(static_cast<std::uint32_t>(wait));

        t = seconds();
        const auto z = static_cast<std::int64_t>(std::floor(t * rate_));
        if (z >= next_tick_) tick(z, t);

        const auto now = app_clock().now();
        const double window = std::chrono::duration<double>(now - fps_start_).count();
        if (window >= 1.0) {
            const double fps = std::round(static_cast<double>(fps_count_) / window);
            stats_.fps.store(static_cast<std::uint32_t>(std::clamp(fps, 0.0, 4294967295.0)));
            fps_start_ = now;
            fps_count_ = 0;
        }
    }

    void finish()
    {
        if (file_) close_file();
        cam_.set_dropped(clamp_u32(refused_));
        const double r = std::max(sample_rate_, 1);
        log_ndi("record {}: summary — camera sent {} pictures, file got {} frames at {} fps ({} repeated: the "
                "camera sent fewer than the clock needed); audio {:.2f} s received, {:.2f} s written, {:.2f} s "
                "discarded, {:.2f} s of silence added where it was missing; the writer refused {} frames; {} "
                "file change(s)",
                cam_.slot(), pictures_, frames_written_, rate_, frames_repeated_, audio_received_ / r,
                audio_written_ / r, audio_discarded_ / r, audio_silence_ / r, refused_, file_changes_);
        picture_.free();
    }

    const CameraThreadContext& ctx_;
    const RecorderLibrary& lib_;
    const RecordingSession& session_;
    CameraRecorder& cam_;
    StreamStats& stats_;
    NdiReceiver& receiver_;
    const std::int64_t rate_;

    NdiVideoFrame picture_;  // the last picture, until the next one comes
    bool fresh_ = false;
    std::vector<float> buffer_;  // interleaved
    int channels_ = 0;
    int sample_rate_ = 0;
    std::int64_t next_tick_ = 0;
    std::optional<OpenFile> file_;
    std::uint32_t files_opened_ = 0;
    bool last_open_ok_ = false;
    std::string last_open_failure_;
    Clock::time_point retry_open_at_{};
    Clock::time_point next_space_check_{};
    std::string shown_full_;
    SourceFollower follower_{cam_.source()};
    Clock::time_point fps_start_;
    std::uint64_t fps_count_ = 0;

    std::uint64_t pictures_ = 0;
    std::uint64_t frames_written_ = 0;
    std::uint64_t frames_repeated_ = 0;
    std::int64_t audio_received_ = 0;
    std::int64_t audio_written_ = 0;
    std::int64_t audio_discarded_ = 0;
    std::int64_t audio_silence_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t file_changes_ = 0;
};

}  // namespace

void run_library_recorder(const CameraThreadContext& ctx, RecorderLibraryPtr library, std::stop_token stop)
{
    auto receiver = NdiReceiver::create(ctx.runtime, fmt::format("Kelmar REC {}", ctx.camera->slot() + 1),
                                        NDIlib_recv_bandwidth_highest, NDIlib_recv_color_format_BGRX_BGRA);
    if (!receiver) {
        ctx.camera->set_error("The NDI runtime would not start a receiver.");
        return;
    }
    LibraryCameraWriter writer(ctx, *library, *receiver);
    writer.run(stop);
}

}  // namespace kelmar
