// The recording status: what the page sees of the NDI recording, rebuilt from the live
// recording objects whenever it is needed and pushed as "rec-status".
#pragma once

#include "recording/state.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelmar {

struct RecorderChannelStatus {
    bool armed = false;
    std::string state = "off";  // "off", "recording", "no signal", "no source", "error"
    std::string source;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string file;
    std::uint64_t bytes = 0;
    std::uint32_t part = 0;
    std::uint32_t dropped = 0;
    bool audio = false;
    std::string error;
};

struct RecordingStatus {
    bool recording = false;
    std::uint64_t elapsed_secs = 0;
    char active_slot = 'A';
    std::optional<std::uint64_t> free_a;
    std::optional<std::uint64_t> free_b;
    std::array<RecorderChannelStatus, kRecordSlots> channels{};
    std::string error;
};

// Free bytes for an unprivileged user on the file system of `folder`; nothing when it
// cannot be examined. Blocking.
std::optional<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder);

// Holds the session lock for the whole build, file sizes and free space included, so it
// blocks: callers on the run time go through the pool for blocking work.
RecordingStatus build_recording_status(RecorderState& s);

nlohmann::ordered_json recording_status_to_value(const RecordingStatus& st);

// "rec-status" to every window.
void emit_recording_status(EventSink& app, const RecordingStatus& st);

// Builds a fresh status and emits it. Blocking.
void publish_recording_status(RecorderState& s);

}  // namespace kelmar
