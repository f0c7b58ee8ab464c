// The recording formats and how each is encoded and stored.
#pragma once

#include "kelmar_recorder.h"

#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kelmar::recorder {

// The format kelmar_rec_open was given, when it is one of enum kelmar_rec_format.
std::optional<kelmar_rec_format> recording_format_from_raw(std::int32_t raw);

// How a format is encoded and stored.
struct FormatTraits {
    AVCodecID codec;
    const char* encoders[2];  // best first; the second serves when the first is missing
    int profile;              // FF_PROFILE_* of the encoder, or FF_PROFILE_UNKNOWN
    AVPixelFormat pixel_format;
    const char* container;    // "mov" or "mp4"
    AVCodecID audio_codec;    // linear PCM in a QuickTime movie, AAC in MPEG-4
    bool sets_bit_rate;       // H.264 and HEVC get the bit rate of the first frame's size
};

const FormatTraits& traits_of(kelmar_rec_format format);

// The average bit rate for a first frame of w x h: w * h * 0.12 * 30, truncated
// (1920 x 1080 gives 7,464,960; 1920 x 1088 gives 7,520,255 through the floating product).
std::int64_t average_bit_rate(int width, int height);

inline constexpr std::int64_t aac_bit_rate = 192'000;

}  // namespace kelmar::recorder
