#include "recording/library.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/planar_audio.hpp"
#include "ndi/receiver.hpp"

#include "core/clock.hpp"
#include "core/folders.hpp"
#include "recording/status.hpp"
#include "ndi/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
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
                   resolve("kelmar_rec_wait", lib->wait), resolve("kelmar_rec_state", lib->state)}) {
        // The library is closed by `lib` going away.
        if (!r) return make_error(r.error());
    }
    return RecorderLibraryPtr(std::move(lib));
}

std::optional<std::filesystem::path> record_file_path(const RecordingSession& session, const std::string& label,
                                                      std::uint32_t part, RecordingFolder folder_of)
{
    const RecordingPlan& plan = session.plan;
    const bool b = folder_of.on_b;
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
// A folder that ran down to the reserve is written again once it holds this many seconds of
// the camera's writing above it (and never less than the reserve again): a file opened on
// the last megabytes would only be ended at once.
constexpr double kRoomAgainSeconds = 5;
// Sound that comes to a file opened without it starts the next part, at most this often.
constexpr auto kSoundPartInterval = std::chrono::seconds(60);
// NDI time stamps count 100 ns units.
constexpr std::int64_t kStampsPerSecond = 10'000'000;
// How far back the pictures' time stamps are looked at to place the sender's clock.
constexpr std::int64_t kSenderClockWindowSeconds = 2;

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
        std::string path;
        RecordingFolder folder;  // the folder it was opened in, and that folder's generation
        std::uint64_t split = 0;
        std::int64_t start_tick = 0;
        std::int64_t audio_written = 0;  // sample frames
        bool written = false;            // the library has put some of it on disk
        bool sound = false;              // ... with a sound track
        // What was sent to it, for the summary: the library's drops are taken off at the close.
        std::uint64_t frames = 0;
        std::uint64_t audio_blocks = 0;
        std::int64_t audio = 0;    // received samples
        std::int64_t silence = 0;  // silence added
    };
    // Why no file is being written: its folder ran down to the reserve, or the library gave
    // the file up (or would not open one); the text is the camera's error.
    struct Down {
        bool full = false;
        std::string text;
    };

    // One received audio frame in the buffer: where its samples start (sample frames into
    // the buffer), how many there are, and its first sample's time on the sender's clock.
    struct AudioPiece {
        std::size_t at = 0;
        std::int64_t frames = 0;
        std::int64_t stamp = NDIlib_recv_timestamp_undefined;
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
            // Another sender, another clock.
            sender_offsets_.clear();
            stats_.set_source_name(wanted ? wanted->name : std::string());
            stats_.last_frame_ms.store(0);
        });
    }

    void take_audio(const NDIlib_audio_frame_v3_t& frame)
    {
        const auto a = read_planar_audio(frame);
        if (!a) return;
        if (a->channels != channels_ || a->sample_rate != sample_rate_) {
            clear_audio();
            channels_ = a->channels;
            sample_rate_ = a->sample_rate;
        }
        const std::size_t limit = static_cast<std::size_t>(std::max(sample_rate_, 1)) * channels_ * 4;
        if (buffer_.size() < limit) {
            const std::size_t at = buffer_.size();
            buffer_.resize(at + static_cast<std::size_t>(a->samples) * channels_);
            for (int c = 0; c < channels_; ++c)
                for (int s = 0; s < a->samples; ++s)
                    buffer_[at + static_cast<std::size_t>(s) * channels_ + c] = a->sample(c, s);
            pieces_.push_back({at / static_cast<std::size_t>(channels_), a->samples, frame.timestamp});
        } else {
            audio_discarded_ += a->samples;
        }
        audio_received_ += a->samples;
    }

    void clear_audio()
    {
        buffer_.clear();
        pieces_.clear();
    }

    // The pictures' time stamps place the sender's clock against the recording's: a picture
    // is written at the first tick after it arrived, so its sound (stamped on the same
    // clock) belongs at its own stamp plus (that tick / R - the picture's stamp). A picture
    // held up on its way (a delivery stall, a slow pass of this thread) arrives later than
    // its stamp says, never earlier: the smallest value of the last seconds is the one
    // taken, and it follows a drifting clock as the window moves on.
    void note_picture_time()
    {
        if (picture_->timestamp == NDIlib_recv_timestamp_undefined) return;
        const std::int64_t z = picture_tick_;
        const std::int64_t offset = z * kStampsPerSecond / rate_ - picture_->timestamp;
        // A time stamp a second or more away from the others: the sender's clock was set
        // again or another sender took over, so the earlier values no longer apply.
        if (const auto current = sender_offset(); current && std::llabs(offset - *current) >= kStampsPerSecond)
            sender_offsets_.clear();
        sender_offsets_.emplace_back(z, offset);
        while (sender_offsets_.front().first <= z - kSenderClockWindowSeconds * rate_) sender_offsets_.pop_front();
    }

    std::optional<std::int64_t> sender_offset() const
    {
        if (sender_offsets_.empty()) return std::nullopt;
        std::int64_t least = sender_offsets_.front().second;
        for (const auto& [tick, offset] : sender_offsets_) least = std::min(least, offset);
        return least;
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
            picture_tick_ = static_cast<std::int64_t>(std::floor(seconds() * static_cast<double>(rate_))) + 1;
            note_picture_time();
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

    // Adds the library's drops for the open file to the refused total and takes them off
    // what the summary counts as written.
    void add_drops(OpenFile& f)
    {
        std::int32_t v = 0, a = 0;
        lib_.dropped(f.handle, &v, &a);
        if (v > 0) frames_written_ -= std::min<std::uint64_t>(f.frames, static_cast<std::uint64_t>(v));
        if (a > 0 && f.audio_blocks > 0) {
            // Dropped blocks are counted, not their samples: taken off in proportion.
            const double lost = std::min(1.0, static_cast<double>(a) / static_cast<double>(f.audio_blocks));
            audio_written_ -= std::llround(static_cast<double>(f.audio) * lost);
            audio_silence_ -= std::llround(static_cast<double>(f.silence) * lost);
        }
        const std::int64_t sum = static_cast<std::int64_t>(v) + a;
        if (sum > 0) refused_ += static_cast<std::uint64_t>(sum);
    }

    void close_file()
    {
        add_drops(*file_);
        lib_.close(file_->handle);
        file_.reset();
    }

    const std::filesystem::path* folder_path(RecordingFolder where) const
    {
        if (where.on_b) return session_.plan.folder_b ? &*session_.plan.folder_b : nullptr;
        return &session_.plan.folder_a;
    }
    static char letter(RecordingFolder where) { return where.on_b ? 'B' : 'A'; }

    void show_error(const std::string& text)
    {
        if (text == shown_error_) return;
        shown_error_ = text;
        cam_.set_error(text);
    }

    // Why an open failed, as the camera shows it.
    std::string open_failure_text(RecordingFolder where, const std::filesystem::path& folder) const
    {
        if (low_space_) return folder_full_text(letter(where));
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
            return fmt::format("Folder {} is not there: this camera is not being recorded; a new file is tried "
                               "every second.",
                               letter(where));
        return "The recorder would not open a file.";
    }

    bool open_file(std::uint64_t split, std::int64_t z)
    {
        const auto now = app_clock().now();
        if (now < retry_open_at_) return false;
        // A folder that ran down to the reserve is written again only once it has room.
        if (down_ && down_->full && !room_again_) return false;
        // Only a file that opened takes a part number.
        const std::uint32_t n = files_opened_ + 1;
        // The folder and its generation in one reading: the file, its name and the space
        // watched for it all belong to that folder.
        const RecordingFolder where = session_.folder();
        const auto path = record_file_path(session_, cam_.file_label(), n, where);
        if (!path) return false;
        const std::string& text = path->native();
        const char* c_path = text.find('\0') == std::string::npos ? text.c_str() : "";
        void* handle = lib_.open(c_path, recorder_library_format(session_.plan.format), 1);
        if (!handle) {
            show_error(open_failure_text(where, path->parent_path()));
            // A missing or full disk fails the same way at every try: one line until it changes.
            const std::string why = fmt::format("record {}: the recorder would not open {}", cam_.slot(), text);
            if (why != last_open_failure_) log_ndi("{}", why);
            last_open_failure_ = why;
            last_open_ok_ = false;
            retry_open_at_ = now + kOpenRetryDelay;
            if (!down_) down_ = Down{};
            down_->full = low_space_;
            return false;
        }
        files_opened_ = n;
        last_open_failure_.clear();
        if (down_ && down_->full && last_open_ok_)
            log_ndi("record {}: folder {} has room again, next file {}", cam_.slot(), letter(where), text);
        else if (!open_reason_.empty())
            log_ndi("record {}: {}, next file {}", cam_.slot(), open_reason_, text);
        else
            log_ndi("record {}: {} {}", cam_.slot(), last_open_ok_ ? "next file" : "recording to", text);
        if ((down_ || !open_reason_.empty()) && n >= 2) ++file_changes_;
        open_reason_.clear();
        down_.reset();
        last_open_ok_ = true;
        cam_.set_file_path(text);
        cam_.set_part(n);
        silent_file_ = false;
        if (ctx_.file_opened) ctx_.file_opened(text);
        OpenFile f;
        f.handle = handle;
        f.path = text;
        f.folder = where;
        f.split = split;
        f.start_tick = z;
        if (n == 1) {
            lib_.origin(handle, 0, static_cast<std::int32_t>(rate_));
            f.start_tick = 0;
        }
        file_ = std::move(f);
        return true;
    }

    // Once a second: the free space of the folder written to (or to be written to), and
    // how fast this camera's file grows. The library ends a file whose disk runs below its
    // reserve; the camera shows that as the error it is from the moment the space is short.
    void check_free_space()
    {
        const auto now = app_clock().now();
        if (now < next_space_check_) return;
        const double seconds = last_space_check_ ? std::chrono::duration<double>(now - *last_space_check_).count() : 0;
        last_space_check_ = now;
        next_space_check_ = now + kFreeSpaceCheck;
        const RecordingFolder where = file_ ? file_->folder : session_.folder();
        const std::filesystem::path* folder = folder_path(where);
        if (!folder) return;
        if (file_ && file_->written) measure_rate(seconds);
        const auto free = ctx_.free_bytes ? ctx_.free_bytes(*folder) : folder_free_bytes(*folder);
        if (!free) return;
        const bool low = *free < kRecordReserveBytes;
        if (low && !low_space_)
            log_ndi("record {}: folder {} has {} bytes left, below the recorder's reserve", cam_.slot(), letter(where),
                    *free);
        low_space_ = low;
        const double ahead = std::max(bytes_per_second_ * kRoomAgainSeconds, static_cast<double>(kRecordReserveBytes));
        room_again_ = static_cast<double>(*free) >= static_cast<double>(kRecordReserveBytes) + ahead;
        if (low) show_error(folder_full_text(letter(where)));
    }

    void measure_rate(double seconds)
    {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file_->path, ec);
        if (ec) return;
        if (seconds > 0 && measured_path_ == file_->path && size > measured_size_) {
            const double rate = static_cast<double>(size - measured_size_) / seconds;
            // A rise is taken at once, a fall slowly, as for the folder switch.
            bytes_per_second_ = rate > bytes_per_second_ ? rate : bytes_per_second_ * 0.9 + rate * 0.1;
        }
        measured_path_ = file_->path;
        measured_size_ = size;
    }

    // What the library says of the open file: false when it takes nothing more, which
    // ends it here (the camera shows why and tries the next part).
    bool file_alive()
    {
        const int st = lib_.state(file_->handle, nullptr, 0);
        if (st & (KELMAR_REC_STATE_FULL | KELMAR_REC_STATE_FAILED)) {
            char why[256] = {};
            lib_.state(file_->handle, why, sizeof why);
            const char l = letter(file_->folder);
            const auto now = app_clock().now();
            Down down;
            down.full = (st & KELMAR_REC_STATE_FULL) != 0;
            if (down.full) {
                log_ndi("record {}: the recorder ended {} at folder {}'s reserve", cam_.slot(), file_->path, l);
                down.text = folder_full_text(l);
                // Written again only after a fresh look at the folder finds room.
                low_space_ = true;
                room_again_ = false;
                next_space_check_ = now + kFreeSpaceCheck;
            } else {
                log_ndi("record {}: the recorder gave up {}: {}", cam_.slot(), file_->path, why);
                down.text = fmt::format("The file in folder {} ended ({}): this camera is not being recorded; a new "
                                        "file is tried every second.",
                                        l, why);
                retry_open_at_ = now + kOpenRetryDelay;
            }
            show_error(down.text);
            down_ = std::move(down);
            cam_.set_audio(false);
            close_file();
            return false;
        }
        if ((st & KELMAR_REC_STATE_WRITTEN) && !file_->written) file_->written = true;
        file_->sound = (st & KELMAR_REC_STATE_SOUND) != 0;
        // Until the new file is started the status says what the last one had.
        if (st & (KELMAR_REC_STATE_SOUND | KELMAR_REC_STATE_SILENT)) cam_.set_audio(file_->sound);
        // Written again: whatever kept this camera from it is over, unless its folder is short.
        if (file_->written && !low_space_) show_error(std::string());
        silent_file_ = (st & KELMAR_REC_STATE_SILENT) != 0;
        return true;
    }

    // Sound for a file that was started without a sound track goes nowhere: the next part
    // starts at once (as at a split), with it. Not more than once a minute, for a source whose
    // sound comes and goes.
    bool sound_wants_next_part() const
    {
        if (!silent_file_ || buffer_.empty() || channels_ <= 0) return false;
        return !last_sound_part_ || app_clock().now() - *last_sound_part_ >= kSoundPartInterval;
    }

    void send_audio(const float* samples, std::int32_t frames, std::int64_t at, bool silence)
    {
        lib_.audio(file_->handle, samples, channels_, frames, sample_rate_, at, static_cast<std::int32_t>(rate_));
        ++file_->audio_blocks;
        (silence ? file_->silence : file_->audio) += frames;
    }

    void write_audio(std::int64_t z)
    {
        if (buffer_.empty() || channels_ <= 0) return;
        if (const auto offset = stamped_audio_offset()) {
            write_stamped_audio(*offset, std::numeric_limits<std::int64_t>::max());
            return;
        }
        // A sender that stamps nothing: its sound is placed by its arrival, at this tick.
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
                send_audio(zeros.data(), static_cast<std::int32_t>(piece), at, true);
                w += piece;
                audio_silence_ += piece;
                silent -= piece;
            }
        }
        send_audio(buffer_.data(), static_cast<std::int32_t>(b), z, false);
        w += b;
        audio_written_ += b;
    }

    // The sender's clock against the recording's when every buffered frame carries a time stamp.
    std::optional<std::int64_t> stamped_audio_offset() const
    {
        const auto offset = sender_offset();
        if (!offset || buffer_.empty() || channels_ <= 0) return std::nullopt;
        for (const AudioPiece& piece : pieces_)
            if (piece.stamp == NDIlib_recv_timestamp_undefined) return std::nullopt;
        return offset;
    }

    // Sends the buffered sound, each received frame at its own time on the recording's
    // clock (in samples, so the library places it to the sample): a stall's frames come
    // late but keep their times and follow on, a gap in the sender's sound shows as a jump
    // in the times, which the library fills with silence. Only the samples before `until`
    // (samples on the recording's clock) are sent; they leave the buffer.
    void write_stamped_audio(std::int64_t offset, std::int64_t until)
    {
        const std::int64_t r = std::max(sample_rate_, 1);
        const std::int64_t file_start = file_->start_tick * r / rate_;
        std::int64_t& w = file_->audio_written;
        std::size_t kept = 0;
        for (AudioPiece& piece : pieces_) {
            const std::int64_t at = (piece.stamp + offset) * r / kStampsPerSecond;
            const std::int64_t frames = std::clamp<std::int64_t>(until - at, 0, piece.frames);
            if (frames > 0) {
                const std::int64_t gap = at - file_start - w;
                if (w > 0 && gap > r / 4) audio_silence_ += gap;
                lib_.audio(file_->handle, buffer_.data() + piece.at * static_cast<std::size_t>(channels_), channels_,
                           static_cast<std::int32_t>(frames), sample_rate_, at, static_cast<std::int32_t>(r));
                w = std::max(w, at + frames - file_start);
                audio_written_ += frames;
            }
            if (frames < piece.frames) {
                // What comes at or after `until` stays for the next file, stamped where it starts.
                piece.at += static_cast<std::size_t>(frames);
                piece.frames -= frames;
                piece.stamp += frames * kStampsPerSecond / r;
                pieces_[kept++] = piece;
            }
        }
        pieces_.resize(kept);
        if (pieces_.empty()) buffer_.clear();
    }

    void tick(std::int64_t z, double t)
    {
        bool used = false;
        if (picture_) used = write_tick(z, t);
        if (used) fresh_ = false;
        // Audio that was not written (before the first picture, or with no file) is lost.
        clear_audio();
        next_tick_ = z + 1;
    }

    // Sub-steps 2 to 7 of a tick; false when no file could be used.
    bool write_tick(std::int64_t z, double t)
    {
        const auto unit = std::chrono::duration<double>(ctx_.split_unit).count() * session_.plan.split_minutes;
        const std::uint64_t split = unit > 0 && t > 0 ? static_cast<std::uint64_t>(std::floor(t / unit)) : 0;
        const std::uint64_t generation = session_.folder_generation();
        if (file_ && (file_->split != split || file_->folder.generation != generation)) {
            ++file_changes_;
            // The sound from before this tick ends the closing file with its pictures.
            if (const auto offset = stamped_audio_offset())
                write_stamped_audio(*offset, z * std::max(sample_rate_, 1) / rate_);
            close_file();
        }
        if (file_ && !file_alive()) return false;
        if (file_ && sound_wants_next_part()) {
            last_sound_part_ = app_clock().now();
            close_file();
            open_reason_ = "sound arrived for a file without sound";
        }
        if (!file_ && !open_file(split, z)) return false;

        const bool bgr = picture_->FourCC == NDIlib_FourCC_video_type_BGRX || picture_->FourCC == NDIlib_FourCC_video_type_BGRA;
        if (bgr && picture_->p_data) {
            lib_.video(file_->handle, picture_->p_data, picture_->xres, picture_->yres, picture_->line_stride_in_bytes, z,
                       static_cast<std::int32_t>(rate_));
            ++frames_written_;
            ++file_->frames;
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
    std::int64_t picture_tick_ = 0;  // the first tick after it arrived
    bool fresh_ = false;
    std::vector<float> buffer_;  // interleaved
    std::vector<AudioPiece> pieces_;
    std::deque<std::pair<std::int64_t, std::int64_t>> sender_offsets_;  // (tick, offset) of recent pictures
    int channels_ = 0;
    int sample_rate_ = 0;
    std::int64_t next_tick_ = 0;
    std::optional<OpenFile> file_;
    std::uint32_t files_opened_ = 0;
    bool last_open_ok_ = false;
    std::string last_open_failure_;
    std::string open_reason_;  // why the next file opens, for its log line
    std::optional<Down> down_;
    std::string shown_error_;
    bool silent_file_ = false;  // the open file was started without a sound track
    std::optional<Clock::time_point> last_sound_part_;
    Clock::time_point retry_open_at_{};
    Clock::time_point next_space_check_{};
    std::optional<Clock::time_point> last_space_check_;
    bool low_space_ = false;   // the folder is below the reserve
    bool room_again_ = false;  // ... or has room again above it
    double bytes_per_second_ = 0;
    std::string measured_path_;
    std::uintmax_t measured_size_ = 0;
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
