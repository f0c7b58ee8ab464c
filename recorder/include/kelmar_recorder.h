/* The recorder library's C interface: one movie file per handle, written from 32-bit BGRA
 * video frames and interleaved 32-bit float audio.
 *
 * The application loads the library at run time and resolves these eight names; the
 * pointer types below are what it casts dlsym's results to. */
#ifndef KELMAR_RECORDER_H
#define KELMAR_RECORDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Free space kept on a recording's disk. A file is ended cleanly, with its index, once its
 * disk has less free than this plus what the files open on that disk may still write
 * before they have ended (each file's share is measured from its own write rate: about a
 * fragment, the pictures inside its encoder and its index, a quarter more for safety);
 * every frame and audio block sent to that handle afterwards is counted as dropped. The
 * free space is read after every fragment and every 100 ms of video in between. A file is
 * not created on a disk with less free than that sum. */
#define KELMAR_REC_RESERVE_BYTES (64LL * 1024 * 1024)

#if defined(KELMAR_RECORDER_BUILDING)
#define KELMAR_REC_API __attribute__((visibility("default")))
#else
#define KELMAR_REC_API
#endif

/* The format numbers kelmar_rec_open takes: the ProRes formats go into a QuickTime movie
 * with linear PCM, H.264 and HEVC into MPEG-4 with AAC. The application numbers its own
 * format choice with these same numbers. */
enum kelmar_rec_format {
    KELMAR_REC_PRORES_PROXY = 0,
    KELMAR_REC_PRORES_LT = 1,
    KELMAR_REC_PRORES_422 = 2,
    KELMAR_REC_PRORES_HQ = 3,
    KELMAR_REC_PRORES_4444 = 4,
    KELMAR_REC_H264 = 5,
    KELMAR_REC_HEVC = 6,
    KELMAR_REC_FORMAT_COUNT = 7
};

/* format: one of enum kelmar_rec_format. The file is created
 * here; NULL when the format or path is invalid or the file cannot be created. Files are
 * written in fragments of one second of video, cut sooner only once a fragment reaches
 * 96 MiB (pictures above 1080p ProRes 4444 at 60 per second: a few fragments a second), so a
 * process that dies without closing its handles leaves files that play up to their last
 * whole fragment. Each file's data is synced to the disk every two seconds of video, in the
 * background, and at its close, and each fragment header starts a 4 KiB page, so a power
 * cut loses about the last three seconds and leaves a file that opens.
 * A handle holds the fragment it is gathering in memory until it is written: at most
 * 96 MiB and one picture's packets, which FFmpeg's growing buffers may take up to half as
 * much again (about 150 MiB at the most; about 40 MiB for a second of 1080p30 ProRes HQ). */
KELMAR_REC_API void* kelmar_rec_open(const char* path, int32_t format, int32_t expectsAudio);
KELMAR_REC_API void kelmar_rec_video(void* handle, const uint8_t* pixels, int32_t width, int32_t height,
                                     int32_t lineStride, int64_t ptsValue, int32_t timescale);
KELMAR_REC_API void kelmar_rec_audio(void* handle, const float* samples, int32_t channels, int32_t frames,
                                     int32_t sampleRate, int64_t ptsValue, int32_t timescale);
KELMAR_REC_API void kelmar_rec_origin(void* handle, int64_t value, int32_t timescale);
KELMAR_REC_API void kelmar_rec_dropped(void* handle, int32_t* video, int32_t* audio);
/* Finishes the file in the background and releases the handle. */
KELMAR_REC_API void kelmar_rec_close(void* handle);
/* 1 when every file closed so far is finished, 0 when timeoutMs ran out first. */
KELMAR_REC_API int32_t kelmar_rec_wait(int32_t timeoutMs);

/* What has become of a handle's file, as flags (0 until any of them holds). */
#define KELMAR_REC_STATE_WRITTEN 1  /* a first fragment of the file is on disk */
#define KELMAR_REC_STATE_SOUND 2    /* the file was started with a sound track */
#define KELMAR_REC_STATE_SILENT 4   /* the file was started without one: sound sent now is not recorded */
#define KELMAR_REC_STATE_FULL 8     /* the file was ended at the disk's reserve */
#define KELMAR_REC_STATE_FAILED 16  /* the file was given up (write error, removed, encoder failure) */
/* The flags above; with FULL or FAILED the file takes nothing more. When why is not NULL it
 * receives, NUL-terminated and cut to whySize bytes, why the file takes nothing more (empty
 * while it does). Cheap enough to ask at every frame. */
KELMAR_REC_API int32_t kelmar_rec_state(void* handle, char* why, int32_t whySize);

typedef void* (*kelmar_rec_open_fn)(const char*, int32_t, int32_t);
typedef void (*kelmar_rec_video_fn)(void*, const uint8_t*, int32_t, int32_t, int32_t, int64_t, int32_t);
typedef void (*kelmar_rec_audio_fn)(void*, const float*, int32_t, int32_t, int32_t, int64_t, int32_t);
typedef void (*kelmar_rec_origin_fn)(void*, int64_t, int32_t);
typedef void (*kelmar_rec_dropped_fn)(void*, int32_t*, int32_t*);
typedef void (*kelmar_rec_close_fn)(void*);
typedef int32_t (*kelmar_rec_wait_fn)(int32_t);
typedef int32_t (*kelmar_rec_state_fn)(void*, char*, int32_t);

#ifdef __cplusplus
}
#endif

#endif
