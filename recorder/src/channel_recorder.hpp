// ChannelRecorder: one movie file of one camera, fed on its handle's worker, one call at a
// time: video frames, audio blocks, the time origin, and finish at the end.
//
// The file's timeline starts at the first video frame (or at the origin when that is
// earlier). When sound is expected the audio track is declared with the first frame and
// kept filled: silence until the camera's audio comes, then the audio, stamped from the
// samples written so it never runs backwards. A file that cannot be written any more (disk
// full, removed under us) is given up: everything that went into it and everything sent
// after is counted as dropped.
#pragma once

#include "recording_format.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct AVAudioFifo;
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
    std::unique_ptr<std::uint8_t[]> pixels;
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
    // The audio track declared when sound is expected and none has come before the first frame.
    static constexpr int default_sample_rate = 48000;
    static constexpr int default_channels = 2;
    // Frames between two checks that the file is still where it was created.
    static constexpr int vanish_check_frames = 15;

    ChannelRecorder(std::unique_ptr<OutputFile> file, RecordingFormat format, bool expects_audio, int encoder_threads);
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

private:
    bool start(const VideoFrame& first);
    bool open_video(int width, int height, std::int32_t timescale);
    bool open_audio(int sample_rate, int channels);
    bool convert_and_send(const VideoFrame& frame, std::int64_t pts);
    AVFrame* writable_picture();
    void feed_audio(const AudioBlock& block);
    bool ensure_resampler(int sample_rate, int channels);
    void fill_silence(std::int64_t samples);
    bool encode_audio(bool flush);
    bool send(AVCodecContext* encoder, AVStream* stream, AVFrame* frame);
    std::int64_t audio_position() const;
    void lose(const std::string& reason);

    std::unique_ptr<OutputFile> file_;
    const FormatTraits& traits_;
    const bool expects_audio_;
    const int encoder_threads_;

    AVFormatContext* mux_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool started_ = false;
    bool lost_ = false;
    std::optional<MediaTime> origin_;
    MediaTime start_;
    std::optional<AudioBlock> pending_audio_;

    AVCodecContext* video_encoder_ = nullptr;
    AVStream* video_stream_ = nullptr;
    SwsContext* scaler_ = nullptr;
    std::vector<AVFrame*> pictures_;  // converted pictures, reused once the encoder lets go
    std::int64_t last_pts_ = 0;
    std::int64_t frame_duration_ = 1;
    std::int64_t frames_in_file_ = 0;
    std::int64_t frames_seen_ = 0;
    bool logged_out_of_order_ = false;

    AVCodecContext* audio_encoder_ = nullptr;
    AVStream* audio_stream_ = nullptr;
    SwrContext* resampler_ = nullptr;
    int resampler_rate_ = 0;
    int resampler_channels_ = 0;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* audio_frame_ = nullptr;
    std::int64_t audio_encoded_ = 0;
    std::int64_t audio_blocks_in_file_ = 0;
    bool audio_joined_ = false;
    bool logged_audio_ = false;
};

}  // namespace kelmar::recorder
