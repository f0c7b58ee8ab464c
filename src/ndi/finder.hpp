// The NDI source finder (the thread "ndi-find", started on first need and kept for the
// life of the process) and the matching of desk cameras to sources.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/worker_thread.hpp"
#include "ndi/runtime.hpp"
#include "ndi/sources.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

struct NdiState;
struct DeskChannelEntry;

// Loads the runtime and starts the finder thread once; answers the finder's last list
// (empty right after the start), the loader's error text, or the system's when the thread
// would not start (the next call then tries again). Blocks while the runtime loads: tasks
// call it on the blocking pool.
Result<std::vector<NdiSource>> ensure_ndi_finder(const std::shared_ptr<NdiState>& state,
                                                 const ThreadStarter& start_thread = start_worker_thread);

// Body of the thread "ndi-find".
void run_ndi_finder(NdiRuntimePtr runtime, std::shared_ptr<NdiState> state);

// One cycle of the finder after the runtime reported `count` sources: the list sorted by
// lower-cased name (stably), the URL history updated, a log line when the list differs
// from `last` (which becomes the new list's descriptions), the list stored.
void take_finder_sources(NdiState& state, const NDIlib_source_t* sources, std::uint32_t count,
                         std::vector<std::string>& last);

// The text compared when sources are sorted: the name in lower case (full Unicode
// mapping), invalid UTF-8 replaced.
std::string source_sort_key(std::string_view name);

// The eight cameras' matched sources, slot order (none where a camera has none, or while
// no channel list is installed).
Async<std::array<std::optional<NdiSource>, 8>> refresh_ndi_sources(NdiState& state);

// The source a camera shows: by its NDI source name when it has one (a source of that
// name with an empty url when the finder has not seen it), else the first source whose
// url's host is the camera's host (ASCII case ignored); none for a disabled camera.
std::optional<NdiSource> find_source_for_camera(const DeskChannelEntry& channel, const std::vector<NdiSource>& sources);

// The host part of "host:port" or "[v6]:port" (trimmed); the whole text without a port.
std::string_view url_host_part(std::string_view url);

}  // namespace kelmar
