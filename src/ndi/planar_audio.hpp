// One reading of a received planar 32-bit float audio frame, shared by everything that
// takes samples out of one: the meters and the recorder.
#pragma once

#include "ndi/ndi_runtime_api.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kelmar {

// A frame that holds what it says: channel c's row of `samples` floats starts c strides
// after the first.
struct PlanarAudio {
    const std::uint8_t* data = nullptr;
    int channels = 0;
    int samples = 0;
    int sample_rate = 0;
    std::ptrdiff_t stride = 0;  // bytes from one channel's row to the next

    float sample(int channel, int index) const
    {
        float s;
        std::memcpy(&s, data + channel * stride + static_cast<std::ptrdiff_t>(index) * sizeof(float), sizeof s);
        return s;
    }
};

// Nothing for a frame in another format, without samples, channels or data, or whose
// channel stride is shorter than its rows (reading its last row would run past the frame).
inline std::optional<PlanarAudio> read_planar_audio(const NDIlib_audio_frame_v3_t& frame)
{
    if (frame.FourCC != NDIlib_FourCC_audio_type_FLTP || !frame.p_data) return std::nullopt;
    if (frame.no_samples <= 0 || frame.no_channels <= 0 || frame.channel_stride_in_bytes <= 0) return std::nullopt;
    if (static_cast<long long>(frame.channel_stride_in_bytes) < 4LL * frame.no_samples) return std::nullopt;
    return PlanarAudio{frame.p_data, frame.no_channels, frame.no_samples, frame.sample_rate,
                       static_cast<std::ptrdiff_t>(frame.channel_stride_in_bytes)};
}

}  // namespace kelmar
