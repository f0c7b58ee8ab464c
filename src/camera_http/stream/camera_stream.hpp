// A camera's video output (what it sends over NDI, RTSP or SRT) and its card recording
// (size, rate, bitrate, the highest bitrate allowed at that format, codec), read over
// the camera's HTTP API into one CameraStream.
#pragma once

#include "camera_http/client/camera_http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelmar {

struct CameraStream {
    std::string output;      // "ndi", "rtsp", "srt", "off" as the camera reports it
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string resolution;  // e.g. "1920X1080P60"
    std::uint32_t record_height = 0;
    std::uint32_t record_fps = 0;
    std::string record_resolution;
    float record_bitrate = 0;
    float record_max_bitrate = 0;
    std::string record_encoder;

    bool operator==(const CameraStream&) const = default;
};

// Written with its keys in field order ("output", "height", "fps", "resolution",
// "recordHeight", "recordFps", "recordResolution", "recordBitrate", "recordMaxBitrate",
// "recordEncoder"); a bitrate that is not finite is null.
template <>
struct JsonWrite<CameraStream> {
    static nlohmann::ordered_json write(const CameraStream& s, JsonForm form);
};

// The reply of one output setting ("ndi-rtsp-srt/{key}"), one recording setting
// ("record/{key}"), and the range reply (cached per host for the life of the process).
Async<Result<nlohmann::json>> get_stream_setting(std::string host, std::string key);
Async<Result<nlohmann::json>> get_record_setting(std::string host, std::string key);
Async<Result<nlohmann::json>> get_stream_range(std::string host);

// (height, fps) of a format text "{w}X{h}P{fps}"; 0 for a part that cannot be read.
std::pair<std::uint32_t, std::uint32_t> parse_resolution_text(std::string_view text);
// The highest bitrate the range reply allows at this height and frame rate.
std::optional<float> parse_media_reply(const nlohmann::json& range, std::uint32_t height, std::uint32_t fps);

// The output settings (which must be read) and the recording settings (which only leave
// their fields empty when they cannot be).
Async<Result<CameraStream>> read_camera_stream(std::string host);

// Forgets every cached range reply (tests).
void clear_stream_range_cache();

}  // namespace kelmar
