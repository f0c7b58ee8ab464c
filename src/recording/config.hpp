// The recording settings: the format, the frame rate of the recorded files, how often
// they are split, the two destination folders and which camera slots are armed; their
// normal form, their JSON record and the file "recording.json".
#pragma once

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "kelmar_recorder.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// The format of a recording: one of the recorder library's formats (enum kelmar_rec_format,
// its own numbers), or the one past them, NDI's recording program.
enum class RecordFormat : std::uint8_t {
    proResProxy = KELMAR_REC_PRORES_PROXY,
    proResLT = KELMAR_REC_PRORES_LT,
    proRes422 = KELMAR_REC_PRORES_422,
    proResHQ = KELMAR_REC_PRORES_HQ,
    proRes4444 = KELMAR_REC_PRORES_4444,
    h264 = KELMAR_REC_H264,
    h265 = KELMAR_REC_HEVC,
    ndiPassthrough = KELMAR_REC_FORMAT_COUNT,
};

inline constexpr std::size_t kRecordFormatCount = static_cast<std::size_t>(RecordFormat::ndiPassthrough) + 1;
inline constexpr std::size_t kRecordSlots = 8;

// The format's JSON name ("proResHQ"), its name in ndi.log ("ProResHQ") and the
// extension of its files ("mov", "mp4").
std::string_view record_format_name(RecordFormat f);
std::string_view record_format_log_name(RecordFormat f);
std::string_view record_format_extension(RecordFormat f);
// True for the formats the recorder library writes.
inline bool uses_recorder_library(RecordFormat f) { return f != RecordFormat::ndiPassthrough; }
// The library's number of a format it writes (uses_recorder_library).
inline kelmar_rec_format recorder_library_format(RecordFormat f) { return static_cast<kelmar_rec_format>(f); }

template <>
struct JsonRead<RecordFormat> {
    static RecordFormat read(const JsonValue& v);
};
template <>
struct JsonWrite<RecordFormat> {
    static nlohmann::ordered_json write(RecordFormat f, JsonForm form);
};

struct RecordingConfig {
    RecordFormat format = RecordFormat::ndiPassthrough;
    std::uint32_t frame_rate = 25;
    std::uint32_t split_minutes = 0;
    std::string folder_a;
    std::string folder_b;
    std::vector<bool> armed = std::vector<bool>(kRecordSlots, false);

    bool operator==(const RecordingConfig&) const = default;
};

template <>
struct JsonRead<RecordingConfig> {
    static RecordingConfig read(const JsonValue& v);
};

// Frame rate 25, 30, 50 or 60 (else 25), split at most 1440 minutes, exactly eight armed
// flags (cut or padded with false), folders without white space at either end.
RecordingConfig normalize_recording_config(RecordingConfig c);

// The JSON object, keys in field order.
nlohmann::ordered_json recording_config_to_value(const RecordingConfig& c);

// The settings read at start-up: the defaults without a path or when the file is missing,
// unreadable or does not read as settings; normalised either way. Never writes. Blocking.
RecordingConfig read_recording_config_file(const std::optional<std::filesystem::path>& path);

// Writes the settings as recording.json (pretty, no final newline) through the one file
// writer, creating the folder first. The error is a text for the operator. Blocking.
Result<void> write_recording_config_file(const std::filesystem::path& path, const RecordingConfig& c);

// Which back ends this installation can record with: the recorder library (formats 0 to
// 6) and NDI's recording program (pass-through).
struct RecordBackends {
    bool library = false;
    bool record_program = false;
};
// The formats those back ends can record, in format order.
std::vector<RecordFormat> recordable_formats(RecordBackends b);

}  // namespace kelmar
