#include "ndi/runtime.hpp"

#include "core/folders.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/state.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kelmar {

std::vector<std::string> default_ndi_runtime_candidates()
{
    // The runtime is usually installed under its versioned name; the bare name is often
    // only the SDK's link for building against it.
    static constexpr const char* kNames[] = {"libndi.so", "libndi.so.6", "libndi.so.5"};
    std::vector<std::string> out;
    auto in_folder = [&](const std::filesystem::path& folder) {
        for (const char* name : kNames) out.push_back((folder / name).string());
    };
    if (auto folder = program_folder()) in_folder(*folder / "../lib");
    in_folder("/usr/local/lib");
    for (const char* name : kNames) out.push_back(name);
    return out;
}

namespace {

bool is_regular_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <class Fn>
Result<void> resolve(const DynamicLibrary& library, const char* name, Fn& out)
{
    auto f = library.function<Fn>(name);
    if (!f) return make_error(fmt::format("the NDI runtime has no {}: {}", name, f.error()));
    out = *f;
    return {};
}

// Starts the opened library and resolves the table; the library is closed on failure.
Result<NdiRuntimePtr> start_runtime(DynamicLibrary opened)
{
    auto rt = std::make_shared<NdiRuntime>();
    rt->library = std::move(opened);  // closed with the table on every failure below
    const DynamicLibrary& library = rt->library;
    NDIlib_initialize_fn initialize = nullptr;
    if (auto r = resolve(library, "NDIlib_initialize", initialize); !r) return make_error(r.error());
    if (!initialize()) return make_error(ndi_texts::cpu_not_supported);
    Result<void> r;
    if (!(r = resolve(library, "NDIlib_find_create_v2", rt->find_create_v2)) ||
        !(r = resolve(library, "NDIlib_find_wait_for_sources", rt->find_wait_for_sources)) ||
        !(r = resolve(library, "NDIlib_find_get_current_sources", rt->find_get_current_sources)) ||
        !(r = resolve(library, "NDIlib_recv_create_v3", rt->recv_create_v3)) ||
        !(r = resolve(library, "NDIlib_recv_destroy", rt->recv_destroy)) ||
        !(r = resolve(library, "NDIlib_recv_connect", rt->recv_connect)) ||
        !(r = resolve(library, "NDIlib_recv_capture_v3", rt->recv_capture_v3)) ||
        !(r = resolve(library, "NDIlib_recv_free_video_v2", rt->recv_free_video_v2)) ||
        !(r = resolve(library, "NDIlib_recv_free_audio_v3", rt->recv_free_audio_v3)))
        return make_error(r.error());
    return NdiRuntimePtr(std::move(rt));
}

Result<NdiRuntimePtr> open_ndi_runtime(const std::vector<std::string>& candidates)
{
    std::vector<std::string> tried;
    std::optional<std::string> found_note;
    DynamicLibrary library;
    std::string opened;
    for (const auto& path : candidates) {
        auto lib = DynamicLibrary::open(path);
        if (lib) {
            library = std::move(*lib);
            opened = path;
            break;
        }
        tried.push_back(path);
        if (!found_note && is_regular_file(path)) found_note = fmt::format("{}: {}", path, lib.error());
    }
    if (!library.is_open()) {
        for (const auto& path : tried) log_ndi("NDI runtime: no good at {}", path);
        std::string reason = found_note ? fmt::format("found but would not load — {}", *found_note)
                                        : fmt::format("not in any of the {} places looked, including {}", tried.size(),
                                                      tried.empty() ? std::string("(none)") : tried.front());
        log_ndi("NDI runtime not found: {}", reason);
        return make_error(fmt::format("The NDI runtime was not found ({}). Install NDI Tools from {}, then reopen the NDI layout.",
                                      reason, ndi_texts::vendor_address));
    }
    log_ndi("NDI runtime loaded from {}", opened);
    return start_runtime(std::move(library));
}

}  // namespace

Result<NdiRuntimePtr> load_ndi_runtime(NdiRuntimeCache& cache, const std::vector<std::string>& candidates)
{
    return cache.get_or_load([&] { return open_ndi_runtime(candidates); });
}

Result<NdiRuntimePtr> load_ndi_runtime(NdiState& state)
{
    return load_ndi_runtime(state.runtime_cache, state.runtime_candidates);
}

void connect_ndi_receiver(const NdiRuntime& runtime, NDIlib_recv_instance_t receiver, const std::optional<NdiSource>& source)
{
    if (!source) {
        runtime.recv_connect(receiver, nullptr);
        return;
    }
    // A text with a NUL inside cannot cross the C interface whole: it goes as empty text.
    auto c_text = [](const std::string& s) { return s.find('\0') == std::string::npos ? s : std::string(); };
    const std::string name = c_text(source->name);
    const std::string url = c_text(source->url);
    NDIlib_source_t src{name.c_str(), url.empty() ? nullptr : url.c_str()};
    runtime.recv_connect(receiver, &src);
}

}  // namespace kelmar
