/* The C interface of the NDI runtime as this program uses it: the calls, structures and
 * values that the monitor, meter, finder and recorder code needs, and nothing more.
 *
 * Written by hand from the published description of the calls (names, fields and values
 * that the runtime documents); no header of the runtime's own was copied. Agreement with a
 * real runtime's binary interface (structure layout, calling convention) cannot be checked
 * on this machine: the tests run against our own stand-in library (tests/fakes), which is
 * built from this same header. Check the layouts here against the runtime you ship with
 * before relying on a real one.
 *
 * Plain C so that the stand-in library and the loader share it. */
#ifndef KELMAR_NDI_RUNTIME_API_H
#define KELMAR_NDI_RUNTIME_API_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELMAR_NDI_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* Video pixel formats the program accepts. */
enum {
    NDIlib_FourCC_video_type_BGRA = KELMAR_NDI_FOURCC('B', 'G', 'R', 'A'),
    NDIlib_FourCC_video_type_BGRX = KELMAR_NDI_FOURCC('B', 'G', 'R', 'X'),
    NDIlib_FourCC_video_type_RGBA = KELMAR_NDI_FOURCC('R', 'G', 'B', 'A'),
    NDIlib_FourCC_video_type_RGBX = KELMAR_NDI_FOURCC('R', 'G', 'B', 'X'),
    NDIlib_FourCC_video_type_UYVY = KELMAR_NDI_FOURCC('U', 'Y', 'V', 'Y')
};

/* Planar 32-bit float audio: every channel's samples in a row of its own. */
enum { NDIlib_FourCC_audio_type_FLTP = KELMAR_NDI_FOURCC('F', 'L', 'T', 'p') };

/* What a capture returned. */
typedef enum NDIlib_frame_type_e {
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
    NDIlib_frame_type_status_change = 100
} NDIlib_frame_type_e;

/* Receiver colour formats used here. */
typedef enum NDIlib_recv_color_format_e {
    NDIlib_recv_color_format_BGRX_BGRA = 0,
    NDIlib_recv_color_format_RGBX_RGBA = 2
} NDIlib_recv_color_format_e;

/* Receiver bandwidths used here. */
typedef enum NDIlib_recv_bandwidth_e {
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_audio_only = 10,
    NDIlib_recv_bandwidth_highest = 100
} NDIlib_recv_bandwidth_e;

/* One source: its name and its address ("host:port"); either may be NULL. */
typedef struct NDIlib_source_t {
    const char* p_ndi_name;
    const char* p_url_address;
} NDIlib_source_t;

typedef struct NDIlib_find_create_t {
    bool show_local_sources;
    const char* p_groups;
    const char* p_extra_ips;
} NDIlib_find_create_t;

typedef struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    NDIlib_recv_color_format_e color_format;
    NDIlib_recv_bandwidth_e bandwidth;
    bool allow_video_fields;
    const char* p_ndi_recv_name;
} NDIlib_recv_create_v3_t;

/* The time stamp of a frame whose sender gives none. Time stamps otherwise count 100 ns
 * units since 1970 on the sender's clock; an audio frame's is its first sample's. */
#define NDIlib_recv_timestamp_undefined INT64_MAX

/* A video frame. The program reads xres, yres, FourCC, p_data and
 * line_stride_in_bytes, and the recorder its time stamp; frame rate, aspect, format and
 * time code are there because the runtime fills them, and are ignored. */
typedef struct NDIlib_video_frame_v2_t {
    int xres;
    int yres;
    uint32_t FourCC;
    int frame_rate_N;
    int frame_rate_D;
    float picture_aspect_ratio;
    int frame_format_type;
    int64_t timecode;
    uint8_t* p_data;
    int line_stride_in_bytes;
    const char* p_metadata;
    int64_t timestamp;
} NDIlib_video_frame_v2_t;

/* An audio frame. The program reads sample_rate, no_channels, no_samples, FourCC, p_data
 * and channel_stride_in_bytes (planar float: channel n starts n strides after p_data), and
 * the recorder its time stamp. */
typedef struct NDIlib_audio_frame_v3_t {
    int sample_rate;
    int no_channels;
    int no_samples;
    int64_t timecode;
    uint32_t FourCC;
    uint8_t* p_data;
    int channel_stride_in_bytes;
    const char* p_metadata;
    int64_t timestamp;
} NDIlib_audio_frame_v3_t;

/* Captures never ask for metadata; the pointer is always NULL. */
typedef struct NDIlib_metadata_frame_t NDIlib_metadata_frame_t;

typedef void* NDIlib_find_instance_t;
typedef void* NDIlib_recv_instance_t;

/* The calls, by their exported names. */
typedef bool (*NDIlib_initialize_fn)(void);
typedef NDIlib_find_instance_t (*NDIlib_find_create_v2_fn)(const NDIlib_find_create_t* p_create_settings);
typedef bool (*NDIlib_find_wait_for_sources_fn)(NDIlib_find_instance_t p_instance, uint32_t timeout_in_ms);
typedef const NDIlib_source_t* (*NDIlib_find_get_current_sources_fn)(NDIlib_find_instance_t p_instance,
                                                                      uint32_t* p_no_sources);
typedef NDIlib_recv_instance_t (*NDIlib_recv_create_v3_fn)(const NDIlib_recv_create_v3_t* p_create_settings);
typedef void (*NDIlib_recv_destroy_fn)(NDIlib_recv_instance_t p_instance);
typedef void (*NDIlib_recv_connect_fn)(NDIlib_recv_instance_t p_instance, const NDIlib_source_t* p_src);
typedef NDIlib_frame_type_e (*NDIlib_recv_capture_v3_fn)(NDIlib_recv_instance_t p_instance,
                                                          NDIlib_video_frame_v2_t* p_video_data,
                                                          NDIlib_audio_frame_v3_t* p_audio_data,
                                                          NDIlib_metadata_frame_t* p_metadata,
                                                          uint32_t timeout_in_ms);
typedef void (*NDIlib_recv_free_video_v2_fn)(NDIlib_recv_instance_t p_instance,
                                             const NDIlib_video_frame_v2_t* p_video_data);
typedef void (*NDIlib_recv_free_audio_v3_fn)(NDIlib_recv_instance_t p_instance,
                                             const NDIlib_audio_frame_v3_t* p_audio_data);

#ifdef __cplusplus
}
#endif

#endif
