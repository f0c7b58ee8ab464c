// ChannelRecorder: one movie file of one camera, fed on its handle's worker, one call at a
// time: video frames, audio blocks, the time origin, and finish at the end.
//
// The file's timeline starts at the first video frame (or at the origin when that is
// earlier). When sound is expected the audio track is opened with the first audio block's
// rate and channels; the first frames wait (encoded, not dropped) for it, and a camera
// whose sound does not come within them is recorded without an audio track. Audio is
// placed by its time stamps: gaps become silence, samples stamped before what is already
// written are left out, and jitter smaller than a frame or two simply follows on, while a
// lasting lead or lag (the sender's clock drifting against ours) is taken up smoothly by
// the resampler. A track whose first sound comes long after the file's start begins there
// (the file's index says where), so a camera that joins late encodes no lead-in.
//
// The file is written in fragments of one second of video (fragment_ms, or fragment_bytes
// for pictures above 1080p ProRes 4444), each header on a page of its own, and synced to
// the disk every sync_ms in the background: a process that dies leaves a file that plays
// up to its last whole fragment, and a power cut loses at most about the last three
// seconds. A disk that runs down to its reserve (KELMAR_REC_RESERVE_BYTES and what the
// files open on it may still write) ends the file cleanly; a file that cannot be written
// any more (write error, removed under us) is given up. Frames that are not in the file,
// and everything sent after, are counted as dropped.
#pragma once

#include "pixel_buffer.hpp"
#include "recording_format.hpp"

#include <atomic>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct AVAudioFifo;
struct AVChannelLayout;
struct SwsContext;
struct SwrContext;

namespace kelmar::recorder {

class OutputFile;

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
};

// One frame of 32-bit BGRA, rows packed at 4 x width bytes.
struct VideoFrame {
    PixelBuffer pixels;
    int width = 0;
    int height = 0;
    MediaTime time;
    std::size_t bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }
};

// Interleaved 32-bit float samples.
struct AudioBlock {
    std::vector<float> samples;
    int channels = 0;
    int frames = 0;
    int sample_rate = 0;
    MediaTime time;
};

class ChannelRecorder {
public:
    // The audio track's format when the encoder refuses the camera's own; the audio is converted.
    static constexpr int default_sample_rate = 48000;
    static constexpr int default_channels = 2;
    // Audio that has not come is filled with silence up to this far behind each frame, so
    // the audio track keeps up with the fragments; sound that comes later for the filled
    // stretch is left out where it overlaps.
    static constexpr int audio_lag_ms = 1000;
    // Frames that wait for the first audio block before the file is started without sound.
    static constexpr int audio_wait_frames = 15;
    // At most this much silence is encoded before a track's first sound: a later start
    // moves the track's beginning instead.
    static constexpr int lead_in_ms = 1000;
    // Sound that follows on is measured against its stamps every second; a lead or lag of
    // more than this is taken up by stretching or squeezing the sound by at most
    // max_drift_permille, far more than any clock drifts.
    static constexpr int drift_dead_band_ms = 5;
    static constexpr int max_drift_permille = 5;
    // Frames between two checks that the file is still where it was created.
    static constexpr int vanish_check_frames = 15;
    // A fragment is cut after a second of video, or sooner once it holds fragment_bytes:
    // every format up to 1080p60 ProRes 4444 (about 80 MiB a second) makes a fragment a
    // second, larger pictures a few (4K ProRes 4444 at 60 pictures a second, about 330 MB a
    // second, four). Until it is cut a fragment is held in memory: at most fragment_bytes
    // and the packets of one picture and its sound, which FFmpeg's growing buffers may take
    // up to half as much again.
    static constexpr int fragment_ms = 1000;
    static constexpr std::int64_t fragment_bytes = std::int64_t{96} << 20;
    // The disk's free space is read after every fragment written, and between them after
    // every space_check_ms of video (nothing of this file reaches the disk in between).
    static constexpr int space_check_ms = 100;
    // After a fragment, once this much video has been written since the last sync, the file's
    // data is synced to the disk in the background: a power cut loses at most about this much
    // and the fragment being gathered.
    static constexpr int sync_ms = 2000;

    ChannelRecorder(std::unique_ptr<OutputFile> file, kelmar_rec_format format, bool expects_audio, int encoder_threads);
    ~ChannelRecorder();
    ChannelRecorder(const ChannelRecorder&) = delete;
    ChannelRecorder& operator=(const ChannelRecorder&) = delete;

    void append(const VideoFrame& frame);
    void append_audio(AudioBlock block);
    void set_origin(MediaTime origin);
    // Writes what is left and closes the file; a recorder that never got a frame removes it.
    void finish();
    void note_dropped_video() { ++video_dropped; }

    std::atomic<std::int64_t> video_dropped{0};
    std::atomic<std::int64_t> audio_dropped{0};
    // The caller's time (microseconds) up to which the audio track is written; nothing
    // before it can go into the file any more. INT64_MIN while the file has no audio track.
    std::atomic<std::int64_t> audio_written_until_us{INT64_MIN};
    // Set once nothing more goes into the file: every later sample counts as dropped.
    std::atomic<bool> closed_to_samples{false};

    // The KELMAR_REC_STATE_ flags of the file, and why it takes nothing more (empty while it does).
    int state(std::string* why = nullptr) const;

private:
    bool start(const VideoFrame& first);
    bool open_video(int width, int height, std::int32_t timescale);
    bool open_audio_for(int sample_rate, int channels);
    bool open_audio(int sample_rate, const AVChannelLayout& layout);
    bool write_header();
    bool convert_and_send(const VideoFrame& frame, std::int64_t pts);
    AVFrame* writable_picture();
    void feed_audio(const AudioBlock& block);
    bool ensure_resampler(int sample_rate, int channels);
    void start_audio_track(std::int64_t at);
    void fill_audio_to(std::int64_t at);
    void follow_drift(std::int64_t ahead, std::int64_t frames);
    void fill_silence(std::int64_t samples);
    bool encode_audio(bool flush);
    bool send(AVCodecContext* encoder, AVStream* stream, AVFrame* frame);
    bool deliver(AVStream* stream);
    bool cut_fragment();
    void start_fragment_on_a_page();
    void check_disk();
    std::int64_t in_flight() const;
    void finalize();
    std::int64_t audio_position() const;
    std::int64_t jitter_tolerance() const;
    void publish_audio_position();
    // Gives the file up: frames not yet in a written fragment (all of them when
    // `everything` is lost) and all later ones are counted as dropped.
    void lose(const std::string& reason, bool everything = false);
    void add_state(int flags, const std::string* why = nullptr);

    std::unique_ptr<OutputFile> file_;
    const FormatTraits& traits_;
    const bool expects_audio_;
    const int encoder_threads_;

    AVFormatContext* mux_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool started_ = false;
    bool header_written_ = false;
    bool lost_ = false;    // nothing more goes into the file
    bool ended_ = false;   // the file was ended cleanly before its close (the disk's reserve)
    std::optional<MediaTime> origin_;
    MediaTime start_;
    std::optional<AudioBlock> pending_audio_;

    AVCodecContext* video_encoder_ = nullptr;
    AVStream* video_stream_ = nullptr;
    SwsContext* scaler_ = nullptr;
    std::vector<AVFrame*> pictures_;  // converted pictures, reused once the encoder lets go
    std::int64_t last_pts_ = 0;
    std::int64_t frame_duration_ = 1;
    std::int64_t frames_seen_ = 0;
    std::int64_t video_sent_ = 0;     // frames taken by the encoder
    std::int64_t video_written_ = 0;  // their packets handed to the muxer
    std::int64_t video_flushed_ = 0;  // ... and on disk in a finished fragment
    std::deque<AVPacket*> held_;      // packets of the frames waiting for the first sound
    std::int64_t cut_pts_ = 0;        // video time of the last fragment cut (encoder time base)
    std::int64_t cut_bytes_ = 0;      // packet bytes since the last cut
    std::int64_t fragments_ = 0;      // fragments cut
    std::int64_t fragment_rate_ = 0;  // bytes a second of the last whole fragment
    std::int64_t largest_packet_ = 0;
    std::int64_t encoder_delay_ = 0;  // the most frames the video encoder has held at once
    bool cut_since_check_ = false;
    std::int64_t synced_pts_ = 0;     // video time of the last fragment handed to the sync
    std::int64_t space_checked_pts_ = 0;
    std::int64_t flushed_bytes_ = -1;  // the file's size after the last whole fragment
    bool logged_out_of_order_ = false;

    AVCodecContext* audio_encoder_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    SwrContext* resampler_ = nullptr;
    int resampler_rate_ = 0;
    int resampler_channels_ = 0;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* audio_frame_ = nullptr;
    std::int64_t audio_encoded_ = 0;
    std::int64_t audio_blocks_fed_ = 0;
    std::int64_t audio_blocks_flushed_ = 0;
    bool audio_joined_ = false;
    bool logged_audio_ = false;

    std::atomic<int> state_{0};
    mutable std::mutex why_lock_;
    std::string why_;
    // The lead (positive) or lag of the sound's stamps against the samples written, summed
    // over the sample frames fed since the last look (sample frames squared).
    std::int64_t drift_sum_ = 0;
    std::int64_t drift_frames_ = 0;
};

}  // namespace kelmar::recorder
