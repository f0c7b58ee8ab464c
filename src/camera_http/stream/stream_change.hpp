// Changing a camera's output (kind, picture size, frame rate) and its card recording
// (quality, codec, bitrate) over the camera's HTTP API. Knows no channel: the checks that
// need the desk, the channel state and the per-camera busy flags sit with the
// application state (monitor/camera_stream_change.hpp); this is the work on the camera once
// those checks have passed.
#pragma once

#include "camera_http/stream/camera_stream.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelmar {

// One change, tagged by "type"; the kind's own field sits beside it.
struct StreamChange {
    enum class Kind { output, height, frameRate, recordQuality, recordBest, recordMatchAll, recordMatch, recordCodec };
    Kind kind = Kind::output;
    std::uint32_t number = 0;  // height, frameRate: "value"; recordQuality, recordMatch: "height"
    std::string text;          // output, recordCodec: "value"

    bool operator==(const StreamChange&) const = default;
};

// The "type" texts, in the order of the kinds.
inline constexpr std::array<std::string_view, 8> stream_change_kind_names = {
    "output", "height", "frameRate", "recordQuality", "recordBest", "recordMatchAll", "recordMatch", "recordCodec"};

// Reads a change; throws JsonReadError with the reader's description.
StreamChange read_stream_change(const JsonValue& v);

template <>
struct JsonRead<StreamChange> {
    static StreamChange read(const JsonValue& v) { return read_stream_change(v); }
};

// The kinds that are carried from the named camera to every other camera.
bool stream_change_spreads(StreamChange::Kind kind);

// PUT of one output setting ("ndi-rtsp-srt/{key}") or recording setting ("record/{key}")
// with `body`. A status outside 200..299 is "The camera refused it (HTTP {}: {})." with the
// reply's "detail" or "no reason given".
Async<Result<void>> put_stream_setting(std::string host, std::string key, nlohmann::json body);
Async<Result<void>> put_record_setting(std::string host, std::string key, nlohmann::json body);

// The camera's format text for this height and frame rate ("1280X720P50"), or why the
// camera cannot send it.
Result<std::string> check_stream_format(std::uint32_t height, std::uint32_t fps);

// Sets the highest bitrate the camera allows at this format (from its range reply).
Async<Result<void>> pick_record_bitrate(std::string host, std::uint32_t height, std::uint32_t fps);

// Reads the camera's settings, makes the change (stopping a running output around a
// format change), waits and reads the settings back. The waits run on the application
// clock. The read-back is the result; its failure is the result too, though the change
// itself may have been made.
Async<Result<CameraStream>> change_camera_stream(std::string host, StreamChange change);

namespace stream_texts {
inline constexpr std::string_view no_output = "This camera has no output settings to control.";
inline constexpr std::string_view ndi_recorded = "Camera is being recorded: stop NDI recording before changing its output.";
inline constexpr std::string_view card_recording = "the camera is recording to its card — stop it first.";
inline constexpr std::string_view busy = "This camera's output is already being changed.";
inline constexpr std::string_view record_quality = "Recording quality is HD (1080) or 4K (2160).";
inline constexpr std::string_view no_top_bitrate = "The camera did not say what its highest bitrate is.";
}  // namespace stream_texts

}  // namespace kelmar
