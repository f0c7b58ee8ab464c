#include "channel_recorder.hpp"

#include "kelmar_recorder.h"
#include "output_file.hpp"
#include "recorder_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace kelmar::recorder {

namespace {

constexpr int audio_chunk = 1024;
constexpr std::size_t max_pictures = 8;
// Sound that starts this far into the file is worth a line in the log.
constexpr int audio_gap_fraction = 4;  // a quarter of a second
// One silence fill never exceeds ten minutes, whatever the time stamps say.
constexpr std::int64_t max_silence_seconds = 600;
// Cut fragments by hand (frag_custom), with the index (moov) written at the first cut
// (delay_moov), when the first packets and the encoders' parameters are known, so the
// start offset of a late first frame still goes into the edit list.
constexpr const char* fragmented = "frag_custom+empty_moov+delay_moov+default_base_moof";
constexpr int page_bytes = 4096;

std::string error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

AVRational per(std::int32_t timescale) { return AVRational{1, timescale}; }

// BGRA of width x height to the encoder's pixel format and size, in BT.709. The conversion
// runs in slices on as many threads as the encoder has, as the command line's does: on one
// thread it is a long stretch in which the encoder's threads wait for their next picture.
SwsContext* make_scaler(int width, int height, const AVCodecContext& encoder, int threads)
{
    SwsContext* scaler = sws_alloc_context();
    if (!scaler) return nullptr;
    av_opt_set_int(scaler, "srcw", width, 0);
    av_opt_set_int(scaler, "srch", height, 0);
    av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(scaler, "dstw", encoder.width, 0);
    av_opt_set_int(scaler, "dsth", encoder.height, 0);
    av_opt_set_int(scaler, "dst_format", encoder.pix_fmt, 0);
    av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(scaler, "threads", threads, 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return scaler;
}

bool earlier(MediaTime a, MediaTime b)
{
    return av_compare_ts(a.value, per(a.timescale), b.value, per(b.timescale)) < 0;
}

}  // namespace

ChannelRecorder::ChannelRecorder(std::unique_ptr<OutputFile> file, kelmar_rec_format format, bool expects_audio,
                                 int encoder_threads)
    : file_(std::move(file)), traits_(traits_of(format)), expects_audio_(expects_audio),
      encoder_threads_(std::max(1, encoder_threads))
{
}

ChannelRecorder::~ChannelRecorder()
{
    avcodec_free_context(&video_encoder_);
    avcodec_free_context(&audio_encoder_);
    sws_freeContext(scaler_);
    swr_free(&resampler_);
    if (fifo_) av_audio_fifo_free(fifo_);
    for (AVFrame* picture : pictures_) av_frame_free(&picture);
    for (AVPacket* held : held_) av_packet_free(&held);
    av_frame_free(&audio_frame_);
    av_packet_free(&packet_);
    if (mux_) avformat_free_context(mux_);
}

void ChannelRecorder::set_origin(MediaTime origin) { origin_ = origin; }

int ChannelRecorder::state(std::string* why) const
{
    if (why) {
        std::lock_guard lock(why_lock_);
        *why = why_;
    }
    return state_.load();
}

void ChannelRecorder::add_state(int flags, const std::string* why)
{
    if (why) {
        std::lock_guard lock(why_lock_);
        if (why_.empty()) why_ = *why;
    }
    state_.fetch_or(flags);
}

void ChannelRecorder::lose(const std::string& reason, bool everything)
{
    if (lost_) return;
    lost_ = true;
    closed_to_samples = true;
    file_->claim(0);  // it writes nothing more
    add_state(KELMAR_REC_STATE_FAILED, &reason);
    const std::int64_t kept_frames = everything ? 0 : video_flushed_;
    video_dropped += video_sent_ - kept_frames;
    audio_dropped += audio_blocks_fed_ - (everything ? 0 : audio_blocks_flushed_);
    video_sent_ = video_flushed_ = video_written_ = kept_frames;
    audio_blocks_fed_ = audio_blocks_flushed_;
    // A fragment the disk took only in part is taken away: the file ends with its last
    // whole fragment.
    if (!everything && flushed_bytes_ > 0) file_->truncate(flushed_bytes_);
    if (everything || kept_frames == 0)
        recorder_log(LogLevel::error, file_->path() + ": " + reason +
                                          "; the recording in this file is lost and counted as dropped");
    else
        recorder_log(LogLevel::error, file_->path() + ": " + reason + "; the file keeps its first " +
                                          std::to_string(kept_frames) +
                                          " frames, the rest is counted as dropped");
}

void ChannelRecorder::append(const VideoFrame& frame)
{
    ++frames_seen_;
    if (!lost_ && !started_ && !start(frame)) lose("the file could not be started");
    if (lost_) {
        ++video_dropped;
        return;
    }
    const AVRational tb = video_encoder_->time_base;
    const std::int64_t pts = av_rescale_q(frame.time.value, per(frame.time.timescale), tb) -
                             av_rescale_q(start_.value, per(start_.timescale), tb);
    if (video_sent_ > 0 && pts <= last_pts_) {
        // An encoder takes only rising times; a frame that does not move forward is refused.
        ++video_dropped;
        if (!logged_out_of_order_) {
            logged_out_of_order_ = true;
            recorder_log(LogLevel::error, file_->path() + ": a frame at " +
                                              seconds_text(frame.time.value / double(frame.time.timescale)) +
                                              " s is not later than the one before; such frames are dropped");
        }
        return;
    }
    if (video_sent_ > 0) frame_duration_ = pts - last_pts_;
    last_pts_ = pts;
    if (!convert_and_send(frame, pts)) {
        ++video_dropped;
        return;
    }
    ++video_sent_;
    encoder_delay_ = std::max<std::int64_t>(encoder_delay_, video_sent_ - video_written_ -
                                                                static_cast<std::int64_t>(held_.size()));
    if (!header_written_) {
        // Waiting for the first sound to open the audio track with its format.
        if (video_sent_ <= audio_wait_frames) return;
        recorder_log(LogLevel::info, file_->path() + ": starting video-only — no audio showed up within " +
                                         std::to_string(audio_wait_frames) + " ticks");
        if (!write_header()) return;
    }
    if (pending_audio_) {
        // Audio that came before the first frame follows it into the file.
        AudioBlock held = std::move(*pending_audio_);
        pending_audio_.reset();
        if (audio_encoder_) feed_audio(held);
    }

    if (audio_encoder_ && !lost_) {
        const std::int64_t video_at = av_rescale_q(pts, tb, per(audio_encoder_->sample_rate));
        const std::int64_t keep_up_to = video_at - std::int64_t{audio_lag_ms} * audio_encoder_->sample_rate / 1000;
        if (keep_up_to > audio_position()) {
            fill_audio_to(keep_up_to);
            publish_audio_position();
        }
    }
    check_disk();
}

void ChannelRecorder::check_disk()
{
    if (lost_ || !header_written_) return;
    if (frames_seen_ % vanish_check_frames == 0 && file_->vanished()) {
        lose("the file or its folder was removed while recording", true);
        return;
    }
    const std::int64_t interval = av_rescale_q(space_check_ms, AVRational{1, 1000}, video_encoder_->time_base);
    if (!cut_since_check_ && last_pts_ - space_checked_pts_ < interval) return;
    cut_since_check_ = false;
    space_checked_pts_ = last_pts_;
    file_->claim(in_flight());
    const std::int64_t free = file_->free_bytes();
    const std::int64_t reserve = file_->reserve();
    if (free < 0 || free >= reserve) return;
    recorder_log(LogLevel::error, file_->path() + ": the disk has only " + std::to_string(free >> 20) +
                                      " MiB free, less than the " + std::to_string(reserve >> 20) +
                                      " MiB it keeps in reserve; the file is ended here and every later frame "
                                      "is counted as dropped");
    const std::string why = "the disk ran down to the reserve";
    add_state(KELMAR_REC_STATE_FULL, &why);
    finalize();
    if (!lost_) {
        lost_ = true;
        closed_to_samples = true;
    }
    ended_ = true;
}

// What this file may still write after a reading of the free space, until it has ended:
// readings follow every cut, so at most one fragment (cut before the next reading, or
// written at the end), the pictures inside the encoder, and the index at the end, with a
// quarter more for pictures that grow harder to compress. Measured from the bytes of the
// last whole fragment and of the one being gathered.
std::int64_t ChannelRecorder::in_flight() const
{
    const std::int64_t gathered_ms =
        std::max<std::int64_t>(1, av_rescale_q(last_pts_ + frame_duration_ - cut_pts_, video_encoder_->time_base,
                                               AVRational{1, 1000}));
    const std::int64_t rate = std::max(fragment_rate_, cut_bytes_ * 1000 / gathered_ms);
    const std::int64_t fragment = std::min(fragment_bytes, rate * fragment_ms / 1000) + largest_packet_;
    const std::int64_t encoder = encoder_delay_ * largest_packet_;
    const std::int64_t index = (std::int64_t{64} << 10) + 64 * fragments_;
    return (fragment + encoder) * 5 / 4 + index;
}

bool ChannelRecorder::start(const VideoFrame& first)
{
    if (avformat_alloc_output_context2(&mux_, nullptr, traits_.container, nullptr) < 0 || !mux_) return false;
    mux_->pb = file_->io();
    if (!mux_->pb) return false;
    mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
    packet_ = av_packet_alloc();
    if (!packet_) return false;

    if (!open_video(first.width, first.height, first.time.timescale)) return false;
    start_ = origin_ && earlier(*origin_, first.time) ? *origin_ : first.time;
    started_ = true;
    if (pending_audio_) {
        if (!open_audio_for(pending_audio_->sample_rate, pending_audio_->channels)) return false;
        return write_header();
    }
    // With sound expected the header waits for the first audio block (or for
    // audio_wait_frames frames); the frames meanwhile are encoded and held.
    return expects_audio_ || write_header();
}

bool ChannelRecorder::write_header()
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", fragmented, 0);
    const int written = avformat_write_header(mux_, &options);
    av_dict_free(&options);
    if (written < 0 || file_->error()) {
        lose("the file header could not be written: " +
             error_text(written < 0 ? written : AVERROR(file_->error())));
        return false;
    }
    header_written_ = true;
    add_state(audio_encoder_ ? KELMAR_REC_STATE_SOUND : KELMAR_REC_STATE_SILENT);
    while (!held_.empty()) {
        AVPacket* held = held_.front();
        held_.pop_front();
        av_packet_move_ref(packet_, held);
        av_packet_free(&held);
        if (!deliver(video_stream_)) return false;
    }
    return true;
}

bool ChannelRecorder::open_video(int width, int height, std::int32_t timescale)
{
    // Pictures with subsampled chroma need an even size; an odd column or row is scaled away.
    const int w = width & ~1, h = height & ~1;
    if (w <= 0 || h <= 0) return false;
    for (const char* name : traits_.encoders) {
        const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
        if (!codec) continue;
        AVCodecContext* encoder = avcodec_alloc_context3(codec);
        if (!encoder) return false;
        encoder->width = w;
        encoder->height = h;
        encoder->pix_fmt = traits_.pixel_format;
        encoder->time_base = per(timescale);
        encoder->sample_aspect_ratio = AVRational{1, 1};
        encoder->colorspace = AVCOL_SPC_BT709;
        encoder->color_primaries = AVCOL_PRI_BT709;
        encoder->color_trc = AVCOL_TRC_BT709;
        encoder->color_range = AVCOL_RANGE_MPEG;
        encoder->profile = traits_.profile;
        encoder->thread_count = encoder_threads_;
        if (mux_->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (traits_.sets_bit_rate) encoder->bit_rate = average_bit_rate(width, height);
        if (traits_.codec == AV_CODEC_ID_H264) {
            // superfast: a 1080p30 camera fits in well under one processor, so eight can record at once.
            av_dict_set(&options, "preset", "superfast", 0);
            av_dict_set(&options, "profile", "high", 0);
        } else if (traits_.codec == AV_CODEC_ID_HEVC) {
            av_dict_set(&options, "preset", "ultrafast", 0);
            av_dict_set(&options, "profile", "main", 0);
            // x265 keeps its own thread pool; it gets the same share as the other encoders.
            const std::string params = "log-level=error:pools=" + std::to_string(encoder_threads_) +
                                       ":frame-threads=" + std::to_string(encoder_threads_);
            av_dict_set(&options, "x265-params", params.c_str(), 0);
        } else {
            encoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        }
        const int opened = avcodec_open2(encoder, codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            recorder_log(LogLevel::error, std::string(name) + " would not open for " + std::to_string(w) + "x" +
                                              std::to_string(h) + ": " + error_text(opened));
            avcodec_free_context(&encoder);
            continue;
        }
        video_encoder_ = encoder;
        break;
    }
    if (!video_encoder_) return false;
    video_stream_ = avformat_new_stream(mux_, nullptr);
    if (!video_stream_ || avcodec_parameters_from_context(video_stream_->codecpar, video_encoder_) < 0) return false;
    video_stream_->time_base = video_encoder_->time_base;
    // The sample entry players on every platform take for HEVC in MPEG-4.
    if (traits_.codec == AV_CODEC_ID_HEVC) video_stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    return true;
}

AVFrame* ChannelRecorder::writable_picture()
{
    // Encoders working on several frames at once keep a reference to each until it is
    // done: a picture of ours is reused once it has come back, so the pages of a fresh
    // allocation are not faulted in for every frame.
    for (AVFrame* picture : pictures_)
        if (av_frame_is_writable(picture)) return picture;
    if (pictures_.size() >= max_pictures) return av_frame_make_writable(pictures_.front()) >= 0 ? pictures_.front() : nullptr;
    AVFrame* picture = av_frame_alloc();
    if (!picture) return nullptr;
    picture->format = video_encoder_->pix_fmt;
    picture->width = video_encoder_->width;
    picture->height = video_encoder_->height;
    picture->color_range = AVCOL_RANGE_MPEG;
    picture->colorspace = AVCOL_SPC_BT709;
    if (av_frame_get_buffer(picture, 0) < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    pictures_.push_back(picture);
    return picture;
}

bool ChannelRecorder::open_audio_for(int sample_rate, int channels)
{
    // The camera's own rate and channels when the encoder takes them (linear PCM takes
    // any; AAC up to eight channels in its own layouts and its own rates); otherwise the
    // default, and the audio is converted.
    const AVCodec* codec = avcodec_find_encoder(traits_.audio_codec);
    if (!codec) return false;
    bool rate_ok = !codec->supported_samplerates;
    for (const int* r = codec->supported_samplerates; r && *r; ++r) rate_ok = rate_ok || *r == sample_rate;
    AVChannelLayout layout{};
    if (codec->ch_layouts) {
        for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l)
            if (l->nb_channels == channels) {
                av_channel_layout_copy(&layout, l);
                break;
            }
    } else {
        av_channel_layout_default(&layout, channels);
    }
    bool opened = false;
    if (rate_ok && layout.nb_channels == channels) opened = open_audio(sample_rate, layout);
    av_channel_layout_uninit(&layout);
    if (opened) return true;
    recorder_log(LogLevel::info, file_->path() + ": sound of " + std::to_string(channels) + " channels at " +
                                     std::to_string(sample_rate) + " Hz is recorded as " +
                                     std::to_string(default_channels) + " channels at " +
                                     std::to_string(default_sample_rate) + " Hz");
    av_channel_layout_default(&layout, default_channels);
    opened = open_audio(default_sample_rate, layout);
    av_channel_layout_uninit(&layout);
    return opened;
}

bool ChannelRecorder::open_audio(int sample_rate, const AVChannelLayout& layout)
{
    const AVCodec* codec = avcodec_find_encoder(traits_.audio_codec);
    if (!codec) return false;
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    if (!encoder) return false;
    encoder->sample_rate = sample_rate;
    if (av_channel_layout_copy(&encoder->ch_layout, &layout) < 0) {
        avcodec_free_context(&encoder);
        return false;
    }
    encoder->sample_fmt = traits_.audio_codec == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    encoder->time_base = per(sample_rate);
    if (traits_.audio_codec == AV_CODEC_ID_AAC) encoder->bit_rate = aac_bit_rate;
    if (mux_->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        avcodec_free_context(&encoder);
        return false;
    }
    if (!audio_stream_) audio_stream_ = avformat_new_stream(mux_, nullptr);
    if (!audio_stream_ || avcodec_parameters_from_context(audio_stream_->codecpar, encoder) < 0) {
        avcodec_free_context(&encoder);
        return false;
    }
    audio_stream_->time_base = encoder->time_base;
    audio_encoder_ = encoder;
    fifo_ = av_audio_fifo_alloc(encoder->sample_fmt, layout.nb_channels, audio_chunk);
    audio_frame_ = av_frame_alloc();
    return fifo_ && audio_frame_;
}

bool ChannelRecorder::convert_and_send(const VideoFrame& frame, std::int64_t pts)
{
    // Every frame is scaled to the size of the file's first frame.
    std::int64_t scaler_width = 0, scaler_height = 0;
    if (scaler_) {
        av_opt_get_int(scaler_, "srcw", 0, &scaler_width);
        av_opt_get_int(scaler_, "srch", 0, &scaler_height);
    }
    if (!scaler_ || scaler_width != frame.width || scaler_height != frame.height) {
        sws_freeContext(scaler_);
        scaler_ = make_scaler(frame.width, frame.height, *video_encoder_, encoder_threads_);
        if (!scaler_) return false;
    }
    AVFrame* picture = writable_picture();
    if (!picture) return false;
    AVFrame* source = av_frame_alloc();
    if (!source) return false;
    source->format = AV_PIX_FMT_BGRA;
    source->width = frame.width;
    source->height = frame.height;
    source->data[0] = frame.pixels.get();
    source->linesize[0] = frame.width * 4;
    // The scaler takes a reference to its source; a frame it cannot reference it would copy
    // whole. The pixels stay the caller's: nothing is freed with the reference.
    source->buf[0] = av_buffer_create(frame.pixels.get(), frame.pixels.size(), [](void*, std::uint8_t*) {}, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    const int scaled = source->buf[0] ? sws_scale_frame(scaler_, picture, source) : AVERROR(ENOMEM);
    av_frame_free(&source);
    if (scaled < 0) return false;
    picture->pts = pts;
    picture->color_range = AVCOL_RANGE_MPEG;
    picture->colorspace = AVCOL_SPC_BT709;
    return send(video_encoder_, video_stream_, picture);
}

bool ChannelRecorder::send(AVCodecContext* encoder, AVStream* stream, AVFrame* frame)
{
    const int sent = avcodec_send_frame(encoder, frame);
    if (sent < 0 && sent != AVERROR_EOF) {
        lose("the encoder failed: " + error_text(sent));
        return false;
    }
    for (;;) {
        const int got = avcodec_receive_packet(encoder, packet_);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) {
            lose("the encoder failed: " + error_text(got));
            return false;
        }
        if (!deliver(stream)) return false;
    }
}

// Writes the packet in packet_ (in its encoder's time base) into the current fragment, or
// holds it while the header waits for the first sound; cuts a fragment when one is due.
bool ChannelRecorder::deliver(AVStream* stream)
{
    const bool video = stream == video_stream_;
    if (video && packet_->duration == 0) packet_->duration = frame_duration_;
    if (!header_written_) {
        AVPacket* held = av_packet_alloc();
        if (!held) {
            av_packet_unref(packet_);
            lose("out of memory for video");
            return false;
        }
        av_packet_move_ref(held, packet_);
        held_.push_back(held);
        return true;
    }
    const std::int64_t at = packet_->pts;
    cut_bytes_ += packet_->size;
    if (video) largest_packet_ = std::max<std::int64_t>(largest_packet_, packet_->size);
    const AVCodecContext* encoder = video ? video_encoder_ : audio_encoder_;
    av_packet_rescale_ts(packet_, encoder->time_base, stream->time_base);
    packet_->stream_index = stream->index;
    // Fragmented output keeps each track's samples of a fragment apart, so packets go to the
    // muxer as they come, with no interleaving queue holding them back.
    const int written = av_write_frame(mux_, packet_);
    av_packet_unref(packet_);
    if (written < 0 || file_->error()) {
        lose(std::string("writing failed: ") +
             (file_->error() ? std::strerror(file_->error()) : error_text(written).c_str()));
        return false;
    }
    if (!video) return true;
    // A file's first fragment runs a second from its first picture, not from the recording's
    // start: a camera that joins late would otherwise cut at once, before its sound reached
    // the muxer, and the index would not know where the sound track starts.
    if (video_written_ == 0) cut_pts_ = synced_pts_ = at;
    ++video_written_;
    const std::int64_t due = av_rescale_q(fragment_ms, AVRational{1, 1000}, video_encoder_->time_base);
    if (at - cut_pts_ >= due || cut_bytes_ >= fragment_bytes) {
        const std::int64_t ms =
            std::max<std::int64_t>(1, av_rescale_q(at - cut_pts_, video_encoder_->time_base, AVRational{1, 1000}));
        fragment_rate_ = cut_bytes_ * 1000 / ms;
        cut_pts_ = at;
        return cut_fragment();
    }
    return true;
}

// A fragment's header (moof) starts a page of the file, a free box filling the gap before it.
// A power cut keeps what the disk stored in whole pages: what it leaves of a file whose end
// was not yet synced then never ends inside a fragment header, which would make FFmpeg
// refuse the whole file, but after one, where the file plays up to that fragment.
void ChannelRecorder::start_fragment_on_a_page()
{
    AVIOContext* pb = mux_->pb;
    std::int64_t gap = (page_bytes - avio_tell(pb) % page_bytes) % page_bytes;
    if (gap == 0) return;
    if (gap < 8) gap += page_bytes;
    avio_wb32(pb, static_cast<unsigned>(gap));
    avio_wl32(pb, MKTAG('f', 'r', 'e', 'e'));
    static const std::uint8_t zeros[page_bytes] = {};
    avio_write(pb, zeros, static_cast<int>(gap - 8));
}

bool ChannelRecorder::cut_fragment()
{
    // The first cut writes only the index (moov), the samples so far stay with the muxer:
    // a second one writes them as the first fragment.
    int cut = 0;
    if (video_flushed_ == 0) cut = av_write_frame(mux_, nullptr);
    if (cut >= 0) {
        start_fragment_on_a_page();
        cut = av_write_frame(mux_, nullptr);
    }
    if (mux_->pb) avio_flush(mux_->pb);
    if (cut < 0 || file_->error()) {
        lose(std::string("writing failed: ") +
             (file_->error() ? std::strerror(file_->error()) : error_text(cut).c_str()));
        return false;
    }
    cut_bytes_ = 0;
    ++fragments_;
    cut_since_check_ = true;
    if (cut_pts_ - synced_pts_ >= av_rescale_q(sync_ms, AVRational{1, 1000}, video_encoder_->time_base)) {
        synced_pts_ = cut_pts_;
        file_->sync_soon();
    }
    add_state(KELMAR_REC_STATE_WRITTEN);
    flushed_bytes_ = file_->position();
    video_flushed_ = video_written_;
    audio_blocks_flushed_ = audio_blocks_fed_;
    return true;
}

std::int64_t ChannelRecorder::audio_position() const
{
    return audio_encoded_ + (fifo_ ? av_audio_fifo_size(fifo_) : 0);
}

std::int64_t ChannelRecorder::jitter_tolerance() const
{
    // One and a half frames, so sound that comes a frame early or late at a tick simply
    // follows on, without a click of silence or a cut.
    const int rate = audio_encoder_->sample_rate;
    const std::int64_t frame = av_rescale_q(frame_duration_, video_encoder_->time_base, per(rate));
    return std::clamp<std::int64_t>(frame + frame / 2, rate / 100, rate / audio_gap_fraction);
}

void ChannelRecorder::publish_audio_position()
{
    if (lost_ || !audio_encoder_) return;
    const std::int64_t start = av_rescale_q(start_.value, per(start_.timescale), AVRational{1, 1000000});
    audio_written_until_us = start + av_rescale_q(audio_position(), per(audio_encoder_->sample_rate),
                                                  AVRational{1, 1000000});
}

void ChannelRecorder::append_audio(AudioBlock block)
{
    if (lost_) {
        ++audio_dropped;
        return;
    }
    if (!started_) {
        // Before the first frame only the newest block is kept.
        pending_audio_ = std::move(block);
        return;
    }
    if (!header_written_) {
        // The first sound: the audio track takes its rate and channels.
        if (!open_audio_for(block.sample_rate, block.channels)) {
            lose("the audio track could not be opened");
            ++audio_dropped;
            return;
        }
        if (!write_header()) {
            ++audio_dropped;
            return;
        }
    }
    if (!audio_encoder_) {
        if (!logged_audio_) {
            logged_audio_ = true;
            recorder_log(LogLevel::info, file_->path() + ": sound arrived for a file opened without sound; it is not recorded");
        }
        return;
    }
    feed_audio(block);
}

void ChannelRecorder::feed_audio(const AudioBlock& block)
{
    const int rate = audio_encoder_->sample_rate;
    // Where the block's first sample belongs in the file, against what is written so far.
    const std::int64_t target = av_rescale_q(block.time.value, per(block.time.timescale), per(rate)) -
                                av_rescale_q(start_.value, per(start_.timescale), per(rate));
    const std::int64_t ahead = target - audio_position();
    std::int64_t behind = 0;
    if (!audio_joined_) {
        audio_joined_ = true;
        if (ahead > rate / audio_gap_fraction && !logged_audio_) {
            logged_audio_ = true;
            recorder_log(LogLevel::info, file_->path() + ": sound starts " + seconds_text(double(target) / rate) +
                                             " s into the file; the track is silent before it");
        }
        if (ahead > 0) start_audio_track(target);
        else behind = -ahead;
    } else if (ahead > jitter_tolerance()) {
        fill_silence(ahead);
        drift_sum_ = drift_frames_ = 0;
    } else if (-ahead > jitter_tolerance()) {
        behind = -ahead;
        drift_sum_ = drift_frames_ = 0;
    } else {
        follow_drift(ahead, block.frames);
    }
    // Samples stamped before what is already written are left out; jitter within the
    // tolerance follows on from the samples written.
    if (lost_) {
        ++audio_dropped;
        return;
    }
    const std::int64_t skip = std::min<std::int64_t>(block.frames, av_rescale(behind, block.sample_rate, rate));
    if (skip >= block.frames) {
        publish_audio_position();
        return;
    }
    if (!ensure_resampler(block.sample_rate, block.channels)) {
        ++audio_dropped;
        return;
    }
    const int frames = static_cast<int>(block.frames - skip);
    const std::uint8_t* input[1] = {reinterpret_cast<const std::uint8_t*>(block.samples.data() + skip * block.channels)};
    const int room = swr_get_out_samples(resampler_, frames);
    std::uint8_t** output = nullptr;
    if (room <= 0 || av_samples_alloc_array_and_samples(&output, nullptr, audio_encoder_->ch_layout.nb_channels, room,
                                                        audio_encoder_->sample_fmt, 0) < 0) {
        ++audio_dropped;
        return;
    }
    const int converted = swr_convert(resampler_, output, room, input, frames);
    if (converted > 0) av_audio_fifo_write(fifo_, reinterpret_cast<void**>(output), converted);
    av_freep(&output[0]);
    av_freep(&output);
    ++audio_blocks_fed_;
    encode_audio(false);
    publish_audio_position();
}

// A track that has had nothing yet begins at `at`, with no more than lead_in_ms of silence
// encoded before it: the time before is left to the file's index, so a camera that joins a
// recording minutes late costs neither encoding time nor memory for those minutes.
void ChannelRecorder::start_audio_track(std::int64_t at)
{
    audio_joined_ = true;
    const std::int64_t lead_in = std::int64_t{lead_in_ms} * audio_encoder_->sample_rate / 1000;
    if (audio_position() == 0 && at > lead_in) audio_encoded_ = at - lead_in;
    if (at > audio_position()) fill_silence(at - audio_position());
}

void ChannelRecorder::fill_audio_to(std::int64_t at)
{
    if (!audio_joined_) start_audio_track(at);
    else if (at > audio_position()) fill_silence(at - audio_position());
}

// Sound that follows on still shows how its sender's clock runs against ours. Averaged
// over a second, a lead or lag beyond the dead band is taken up over the next second by
// the resampler, half of it at a time so that it settles without swinging: never by a cut
// or a burst of silence.
void ChannelRecorder::follow_drift(std::int64_t ahead, std::int64_t frames)
{
    drift_sum_ += ahead * frames;
    drift_frames_ += frames;
    const int rate = audio_encoder_->sample_rate;
    if (drift_frames_ < rate || !resampler_) return;
    const std::int64_t lead = drift_sum_ / drift_frames_;
    drift_sum_ = drift_frames_ = 0;
    if (std::abs(lead) * 1000 <= std::int64_t{drift_dead_band_ms} * rate) return;
    const std::int64_t most = std::int64_t{rate} * max_drift_permille / 1000;
    const int delta = static_cast<int>(std::clamp<std::int64_t>(lead / 2, -most, most));
    if (delta != 0) swr_set_compensation(resampler_, delta, rate);
}

bool ChannelRecorder::ensure_resampler(int sample_rate, int channels)
{
    if (resampler_ && resampler_rate_ == sample_rate && resampler_channels_ == channels) return true;
    swr_free(&resampler_);
    // The camera's channels are taken one for one when the track has as many; only a
    // different count is mixed.
    AVChannelLayout in_layout{};
    if (channels == audio_encoder_->ch_layout.nb_channels)
        av_channel_layout_copy(&in_layout, &audio_encoder_->ch_layout);
    else
        av_channel_layout_default(&in_layout, channels);
    const int made = swr_alloc_set_opts2(&resampler_, &audio_encoder_->ch_layout, audio_encoder_->sample_fmt,
                                         audio_encoder_->sample_rate, &in_layout, AV_SAMPLE_FMT_FLT, sample_rate, 0,
                                         nullptr);
    const bool unnamed = in_layout.order == AV_CHANNEL_ORDER_UNSPEC;
    av_channel_layout_uninit(&in_layout);
    if (made >= 0 && unnamed && channels != audio_encoder_->ch_layout.nb_channels) {
        // More channels than any named layout (NDI carries up to 16): nothing says where
        // they belong, so the track takes the first ones as they come (a mono camera's one
        // channel goes to each of the track's), as the meters show the first two.
        const int out = audio_encoder_->ch_layout.nb_channels;
        std::vector<double> matrix(static_cast<std::size_t>(out) * channels, 0.0);
        for (int o = 0; o < out; ++o) matrix[static_cast<std::size_t>(o) * channels + std::min(o, channels - 1)] = 1.0;
        if (swr_set_matrix(resampler_, matrix.data(), channels) < 0) {
            swr_free(&resampler_);
            return false;
        }
    }
    if (made < 0 || swr_init(resampler_) < 0) {
        swr_free(&resampler_);
        return false;
    }
    resampler_rate_ = sample_rate;
    resampler_channels_ = channels;
    return true;
}

void ChannelRecorder::fill_silence(std::int64_t samples)
{
    samples = std::min(samples, max_silence_seconds * audio_encoder_->sample_rate);
    std::uint8_t** silence = nullptr;
    const int channels = audio_encoder_->ch_layout.nb_channels;
    if (av_samples_alloc_array_and_samples(&silence, nullptr, channels, audio_chunk, audio_encoder_->sample_fmt, 0) < 0)
        return;
    av_samples_set_silence(silence, 0, audio_chunk, channels, audio_encoder_->sample_fmt);
    while (samples > 0 && !lost_) {
        const int piece = static_cast<int>(std::min<std::int64_t>(samples, audio_chunk));
        av_audio_fifo_write(fifo_, reinterpret_cast<void**>(silence), piece);
        samples -= piece;
        encode_audio(false);
    }
    av_freep(&silence[0]);
    av_freep(&silence);
}

bool ChannelRecorder::encode_audio(bool flush)
{
    const int size = audio_encoder_->frame_size > 0 ? audio_encoder_->frame_size : audio_chunk;
    while (!lost_ && (av_audio_fifo_size(fifo_) >= size || (flush && av_audio_fifo_size(fifo_) > 0))) {
        const int n = std::min(size, av_audio_fifo_size(fifo_));
        av_frame_unref(audio_frame_);
        audio_frame_->nb_samples = n;
        audio_frame_->format = audio_encoder_->sample_fmt;
        audio_frame_->sample_rate = audio_encoder_->sample_rate;
        if (av_channel_layout_copy(&audio_frame_->ch_layout, &audio_encoder_->ch_layout) < 0 ||
            av_frame_get_buffer(audio_frame_, 0) < 0) {
            lose("out of memory for audio");
            return false;
        }
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(audio_frame_->data), n);
        audio_frame_->pts = audio_encoded_;
        audio_encoded_ += n;
        if (!send(audio_encoder_, audio_stream_, audio_frame_)) return false;
    }
    return !lost_;
}

void ChannelRecorder::finish()
{
    if (!started_) {
        // No frame ever came (audio alone starts nothing): the file holds nothing and goes.
        file_->discard();
        return;
    }
    if (!ended_) finalize();
}

// Writes what the encoders still hold and the end of the file, and closes it. A file still
// waiting for its first sound is written without an audio track.
void ChannelRecorder::finalize()
{
    if (!lost_ && !header_written_) write_header();
    if (!lost_) send(video_encoder_, video_stream_, nullptr);
    if (!lost_ && audio_encoder_) {
        // The audio track runs to the end of the last frame.
        const int rate = audio_encoder_->sample_rate;
        const std::int64_t end = av_rescale_q(last_pts_ + frame_duration_, video_encoder_->time_base, per(rate));
        if (end > audio_position()) fill_audio_to(end);
        if (resampler_ && !lost_) {
            const int room = swr_get_out_samples(resampler_, 0);
            std::uint8_t** output = nullptr;
            if (room > 0 && av_samples_alloc_array_and_samples(&output, nullptr, audio_encoder_->ch_layout.nb_channels,
                                                               room, audio_encoder_->sample_fmt, 0) >= 0) {
                const int converted = swr_convert(resampler_, output, room, nullptr, 0);
                if (converted > 0) av_audio_fifo_write(fifo_, reinterpret_cast<void**>(output), converted);
                av_freep(&output[0]);
                av_freep(&output);
            }
        }
        if (encode_audio(true)) send(audio_encoder_, audio_stream_, nullptr);
    }
    if (!lost_ && file_->vanished()) lose("the file or its folder was removed while recording", true);
    if (!lost_) {
        // The trailer writes the last fragment first.
        start_fragment_on_a_page();
        const int ended = av_write_trailer(mux_);
        if (ended < 0 || file_->error())
            lose(std::string("the end of the file could not be written: ") +
                 (file_->error() ? std::strerror(file_->error()) : error_text(ended).c_str()));
        else
            video_flushed_ = video_written_, audio_blocks_flushed_ = audio_blocks_fed_;
    }
    if (!file_->close() && !lost_) lose(std::string("the file could not be closed: ") + std::strerror(file_->error()));
}

}  // namespace kelmar::recorder
