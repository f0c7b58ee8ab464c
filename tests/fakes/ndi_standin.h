/* The NDI stand-in runtime's own controls, beside the runtime calls it exports (those are
 * declared in src/ndi/ndi_runtime_api.h). Tests reach these with dlsym on the same
 * library the loader opens; the real application gets its script from the file named by
 * KELMAR_NDI_STANDIN_SCRIPT, read again whenever it changes.
 *
 * The script is one JSON object:
 *   {"sources": [{"name": "CAM 1" | null, "url": "127.0.0.1:5961" | null,
 *                 "video": {"width": 1920, "height": 1080, "fps": 30, "pattern": "flat" | "edges" | "white",
 *                           "fourcc": "BGRA" (overrides the colour format), "stridePad": 0},
 *                 "audio": {"shape": "sine" | "square" | "silence", "dbfs": 0, "freq": 1000,
 *                           "channels": 2, "rate": 48000, "fourcc": "FLTp",
 *                           "shortStride": false, "pauseAtMs": 0, "pauseForMs": 0},
 *                 "stall": {"afterMs": 0, "everyMs": 0, "forMs": 0},
 *                 "timestamps": true,
 *                 "errorEvery": 0}],
 *    "fail": {"initialize": false, "findCreate": false, "recvCreate": false}}
 * A source without "video" or "audio" sends none of it. Receivers at the lowest bandwidth
 * get pictures of half the width and height; at the audio-only bandwidth no video.
 * Frames are stamped as a real sender's are: 100 ns units since 1970 on the sender's clock,
 * an audio frame with its first sample's time; with "timestamps" false, with
 * NDIlib_recv_timestamp_undefined. The sound runs on from frame to frame ("freq" Hz, whole
 * cycles a second); "shortStride" gives frames whose channel stride is one sample shorter
 * than their rows. The sender sends no sound for "pauseForMs" from "pauseAtMs" after the
 * connection (its stamps then jump); a "stall" holds delivery back for "forMs" every
 * "everyMs" from "afterMs" after the connection, and then hands out what the sender sent
 * meanwhile at once, its stamps running on. */
#ifndef KELMAR_NDI_STANDIN_H
#define KELMAR_NDI_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the script; 0 when it was read, -1 when it was not valid (nothing changes). */
typedef int (*ndi_standin_configure_fn)(const char* json);
/* A counter by name: "initialize", "finders", "receivers", "receiversAlive", "connects",
 * "videoCaptured", "audioCaptured", "videoFreed", "audioFreed", "errors" (error frames
 * answered, as "errorEvery" asks); "badFrees" (frees of a
 * frame already freed or never handed out) and "framesHeld" (frames handed out and not
 * yet freed; every frame carries its serial number in its time code). Unknown names
 * give 0. */
typedef uint64_t (*ndi_standin_counter_fn)(const char* name);
/* Zeroes the counters. */
typedef void (*ndi_standin_reset_counters_fn)(void);
/* The live receivers as JSON text ([{"name", "bandwidth", "colorFormat", "source"}]),
 * written into buf (cut to size); answers the full length. */
typedef int (*ndi_standin_receivers_fn)(char* buf, int size);

#ifdef __cplusplus
}
#endif

#endif
