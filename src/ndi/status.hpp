// The NDI status loop: while the NDI view runs, about twice a second it decides which
// source each of the nine monitor receivers shows, gathers their figures into
// "ndi-status" (on any change, and again after more than 3 s), and writes a status line
// to ndi.log whenever the figures change. It is the only writer of the receivers' cells.
#pragma once

#include "core/runtime.hpp"
#include "ndi/monitor.hpp"
#include "ndi/sources.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar {

struct NdiStreamStatus {
    std::string source;
    bool connected = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t shown = 0;
    std::uint32_t encode_us = 0;
    std::uint32_t send_us = 0;
    bool operator==(const NdiStreamStatus&) const = default;
};

using CameraMatches = std::array<std::optional<NdiSource>, 8>;

// Each camera's source; with a host, the address seen under the source's name whose host
// is the camera's (most recent first) is preferred.
CameraMatches camera_matches(const std::vector<DeskChannelEntry>& channels, const std::vector<NdiSource>& sources,
                             const SourceUrlHistory& history);

// What each receiver should show in `layout` with `main_camera` big, and the camera whose
// small picture the big receiver makes (8: none).
struct ViewSources {
    std::array<std::optional<NdiSource>, kMonitorSlots> slots;
    std::size_t thumbnail = 8;
};
ViewSources view_sources(const CameraMatches& matches, std::size_t main_camera, std::uint8_t layout);

// The "status:" line and the "ndi-status" payload.
std::string ndi_status_line(const std::vector<NdiStreamStatus>& streams, std::size_t sources_seen, std::uint64_t sent,
                            std::uint64_t refused);
std::string ndi_status_payload(const std::vector<NdiStreamStatus>& streams);

// One receiver's entry at `now_ms`: connected while its last frame is under 2500 ms old.
NdiStreamStatus read_stream_status(const StreamStats& stats, std::uint64_t now_ms);

// Runs until its task is aborted.
Async<void> run_ndi_status_loop(std::shared_ptr<NdiState> state, MonitorReceivers receivers);

}  // namespace kelmar
