// The NDI runtime loader: finds the runtime library on first need, starts it, resolves
// the calls into the shared table NdiRuntime and keeps that table for the life of the
// process. A failed load stores nothing; the next caller starts again from the first
// place.
#pragma once

#include "core/dynamic_library.hpp"
#include "core/result.hpp"
#include "ndi/ndi_runtime_api.h"
#include "ndi/sources.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmar {

struct NdiState;

// The runtime's calls, resolved once; shared read-only. The library is closed when the
// last holder lets go (the cache keeps one for the life of the process).
struct NdiRuntime {
    NDIlib_find_create_v2_fn find_create_v2 = nullptr;
    NDIlib_find_wait_for_sources_fn find_wait_for_sources = nullptr;
    NDIlib_find_get_current_sources_fn find_get_current_sources = nullptr;
    NDIlib_recv_create_v3_fn recv_create_v3 = nullptr;
    NDIlib_recv_destroy_fn recv_destroy = nullptr;
    NDIlib_recv_connect_fn recv_connect = nullptr;
    NDIlib_recv_capture_v3_fn recv_capture_v3 = nullptr;
    NDIlib_recv_free_video_v2_fn recv_free_video_v2 = nullptr;
    NDIlib_recv_free_audio_v3_fn recv_free_audio_v3 = nullptr;
    DynamicLibrary library;
};
using NdiRuntimePtr = std::shared_ptr<const NdiRuntime>;

// The loaded table, behind a lock that a load holds from start to end.
class NdiRuntimeCache {
public:
    // The table once loaded, none before.
    NdiRuntimePtr runtime() const
    {
        std::lock_guard lk(mutex_);
        return runtime_;
    }
    // The table, loading it with `load` (under the lock) when there is none yet; a failed
    // load stores nothing.
    template <class F>
    Result<NdiRuntimePtr> get_or_load(F&& load)
    {
        std::lock_guard lk(mutex_);
        if (runtime_) return runtime_;
        Result<NdiRuntimePtr> loaded = std::forward<F>(load)();
        if (loaded) runtime_ = *loaded;
        return loaded;
    }

private:
    mutable std::mutex mutex_;
    NdiRuntimePtr runtime_;
};

namespace ndi_texts {
inline constexpr const char* vendor_address = "https://ndi.video/for-developers/ndi-sdk/";
inline constexpr const char* cpu_not_supported = "NDI cannot run on this computer (its CPU is not supported).";
}  // namespace ndi_texts

// Where the runtime is looked for, in order: beside the program ("../lib" from the
// program's folder, when the program's path is known), "/usr/local/lib", and the dynamic
// loader's own search; in each, "libndi.so", then the versioned "libndi.so.6" and
// "libndi.so.5".
std::vector<std::string> default_ndi_runtime_candidates();

// The shared table, or the error text for the user.
Result<NdiRuntimePtr> load_ndi_runtime(NdiState& state);
// The same with the places and the cache given directly.
Result<NdiRuntimePtr> load_ndi_runtime(NdiRuntimeCache& cache, const std::vector<std::string>& candidates);

// Points a receiver at a source by name and url (no url when it is empty), or
// disconnects it when there is none.
void connect_ndi_receiver(const NdiRuntime& runtime, NDIlib_recv_instance_t receiver,
                          const std::optional<NdiSource>& source);

}  // namespace kelmar
