#include "ndi/finder.hpp"

#include "core/text.hpp"
#include "core/worker_thread.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>

#include <algorithm>

namespace kelmar {

namespace {

constexpr std::size_t kUrlHistory = 4;

bool equal_ascii_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::string source_sort_key(std::string_view name)
{
    const std::string valid = utf8_lossy(name);
    gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out = lower ? lower : valid;
    g_free(lower);
    return out;
}

void take_finder_sources(NdiState& state, const NDIlib_source_t* sources, std::uint32_t count,
                         std::vector<std::string>& last)
{
    struct Keyed {
        std::string key;
        NdiSource source;
    };
    std::vector<Keyed> keyed;
    if (sources)
        for (std::uint32_t i = 0; i < count; ++i) {
            NdiSource s{sources[i].p_ndi_name ? utf8_lossy(sources[i].p_ndi_name) : std::string(),
                        sources[i].p_url_address ? utf8_lossy(sources[i].p_url_address) : std::string()};
            keyed.push_back({source_sort_key(s.name), std::move(s)});
        }
    // std::string compares bytes as unsigned values, a proper prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<NdiSource> list;
    list.reserve(keyed.size());
    for (auto& k : keyed) list.push_back(std::move(k.source));

    state.change_source_urls([&list](SourceUrlHistory& history) {
        for (const auto& s : list) {
            if (s.url.empty()) continue;
            auto& urls = history[s.name];
            std::erase(urls, s.url);
            urls.push_back(s.url);
            if (urls.size() > kUrlHistory) urls.erase(urls.begin());
        }
    });

    std::vector<std::string> described;
    described.reserve(list.size());
    for (const auto& s : list) described.push_back(fmt::format("{} @ {}", s.name, s.url));
    if (described != last) {
        log_ndi("finder: {} source(s): {}", described.size(), fmt::join(described, ", "));
        last = std::move(described);
    }

    state.set_finder_sources(std::move(list));
}

void run_ndi_finder(NdiRuntimePtr runtime, std::shared_ptr<NdiState> state)
{
    NDIlib_find_create_t settings{true, nullptr, nullptr};
    NDIlib_find_instance_t finder = runtime->find_create_v2(&settings);
    if (!finder) {
        log_info(kNdiLogArea, "finder: the NDI runtime would not start a finder");
        return;
    }
    log_info(kNdiLogArea, "finder: running");
    std::vector<std::string> last;
    for (;;) {
        (void)runtime->find_wait_for_sources(finder, 2000);
        std::uint32_t count = 0;
        const NDIlib_source_t* sources = runtime->find_get_current_sources(finder, &count);
        take_finder_sources(*state, sources, count, last);
    }
}

Result<std::vector<NdiSource>> ensure_ndi_finder(const std::shared_ptr<NdiState>& state, const ThreadStarter& start_thread)
{
    auto runtime = load_ndi_runtime(*state);
    if (!runtime) return make_error(runtime.error());
    if (state->claim_finder_start()) {
        // It runs for the life of the process.
        auto started = start_thread("ndi-find", [rt = *runtime, state](std::stop_token) { run_ndi_finder(rt, state); });
        if (!started) {
            // No finder runs: the next caller tries again.
            state->give_back_finder_start();
            return make_error(started.error());
        }
        started->let_go();
    }
    return state->finder_sources();
}

std::string_view url_host_part(std::string_view url)
{
    std::string_view t = trim_white_space(url);
    if (t.starts_with('[')) {
        t.remove_prefix(1);
        return t.substr(0, t.find(']'));
    }
    return t.substr(0, t.find(':'));
}

std::optional<NdiSource> find_source_for_camera(const DeskChannelEntry& channel, const std::vector<NdiSource>& sources)
{
    if (!channel.is_enabled) return std::nullopt;
    const std::string_view wanted = trim_white_space(channel.ndi_source);
    if (!wanted.empty()) {
        for (const auto& s : sources)
            if (s.name == wanted) return s;
        return NdiSource{std::string(wanted), {}};
    }
    const std::string_view host = trim_white_space(channel.host);
    if (host.empty()) return std::nullopt;
    for (const auto& s : sources)
        if (equal_ascii_nocase(url_host_part(s.url), host)) return s;
    return std::nullopt;
}

Async<std::array<std::optional<NdiSource>, 8>> refresh_ndi_sources(NdiState& state)
{
    std::vector<DeskChannelEntry> channels;
    if (auto provider = state.channel_provider()) channels = co_await provider();
    const auto sources = state.finder_sources();
    std::array<std::optional<NdiSource>, 8> out{};
    for (std::size_t i = 0; i < out.size() && i < channels.size(); ++i) out[i] = find_source_for_camera(channels[i], sources);
    co_return out;
}

}  // namespace kelmar
