#include "ndi/status.hpp"

#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/timeout.hpp"
#include "ndi/finder.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/picture_encoder.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kelmar {

using namespace std::chrono_literals;

namespace {

std::string_view trim_space(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

bool same_host(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

CameraMatches camera_matches(const std::vector<DeskChannelEntry>& channels, const std::vector<NdiSource>& sources,
                             const SourceUrlHistory& history)
{
    CameraMatches out;
    for (std::size_t j = 0; j < out.size() && j < channels.size(); ++j) {
        auto m = find_source_for_camera(channels[j], sources);
        const std::string_view host = trim_space(channels[j].host);
        if (m && !host.empty() && !same_host(url_host_part(m->url), host)) {
            // The source may have been seen at the camera's own address before.
            if (auto it = history.find(m->name); it != history.end())
                for (auto url = it->second.rbegin(); url != it->second.rend(); ++url)
                    if (same_host(url_host_part(*url), host)) {
                        m->url = *url;
                        break;
                    }
        }
        out[j] = std::move(m);
    }
    return out;
}

ViewSources view_sources(const CameraMatches& matches, std::size_t main_camera, std::uint8_t layout)
{
    ViewSources v;
    const std::size_t main = std::min<std::size_t>(main_camera, 7);
    v.thumbnail = layout == 0 && matches[main] ? main : 8;
    for (std::size_t i = 0; i < 8; ++i) {
        const bool hidden = (layout == 1 && i >= 4) || (layout == 2 && i < 4) || i == v.thumbnail;
        if (!hidden) v.slots[i] = matches[i];
    }
    if (layout == 0) v.slots[kBigPictureSlot] = matches[main];
    return v;
}

std::string ndi_status_line(const std::vector<NdiStreamStatus>& streams, std::size_t sources_seen, std::uint64_t sent,
                            std::uint64_t refused)
{
    std::string parts;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& s = streams[i];
        if (s.source.empty() && !s.connected) continue;
        if (!parts.empty()) parts += "; ";
        parts += fmt::format("{}:{}{} {}x{} in {} shown {} enc {}us snd {}us", i, s.connected ? "LIVE " : "wait ",
                             s.source, s.width, s.height, s.fps, s.shown, s.encode_us, s.send_us);
    }
    if (parts.empty()) parts = "nothing connected";
    return fmt::format("status: {} | sources seen {} | sent {} failed {}", parts, sources_seen, sent, refused);
}

std::string ndi_status_payload(const std::vector<NdiStreamStatus>& streams)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : streams)
        list.push_back({{"source", s.source},
                        {"connected", s.connected},
                        {"width", s.width},
                        {"height", s.height},
                        {"fps", s.fps},
                        {"shown", s.shown},
                        {"encodeUs", s.encode_us},
                        {"sendUs", s.send_us}});
    nlohmann::ordered_json out;
    out["streams"] = std::move(list);
    return write_json_compact(out);
}

NdiStreamStatus read_stream_status(const StreamStats& stats, std::uint64_t now_ms)
{
    NdiStreamStatus s;
    s.source = stats.source_name();
    const std::uint64_t last = stats.last_frame_ms.load();
    s.connected = last != 0 && (now_ms > last ? now_ms - last : 0) < 2500;
    s.width = stats.width.load();
    s.height = stats.height.load();
    s.fps = stats.fps.load();
    s.shown = stats.shown.load();
    s.encode_us = stats.encode_us.load();
    s.send_us = stats.send_us.load();
    return s;
}

Async<void> run_ndi_status_loop(std::shared_ptr<NdiState> state, MonitorReceivers receivers)
{
    // The loop is started under the view's lock, which it takes itself: it lets its
    // starter finish first rather than run its first cycle inside that start.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::optional<std::vector<NdiStreamStatus>> previous;
    auto last_event = app_clock().now();
    for (;;) {
        std::vector<DeskChannelEntry> channels;
        // No temporaries inside a co_await expression: g++ 12 may destroy them twice.
        if (auto provider = state->channel_provider()) {
            auto asking = provider();
            channels = co_await std::move(asking);
        }
        const std::vector<NdiSource> sources = state->finder_sources();
        const SourceUrlHistory history = state->source_url_history();

        const auto matches = camera_matches(channels, sources, history);
        const auto view = view_sources(matches, state->main_camera(), state->shown_layout());
        state->view_settings->set_thumbnail_camera(view.thumbnail);
        std::array<bool, kMonitorSlots> source_changed{};
        for (std::size_t i = 0; i < kMonitorSlots; ++i)
            source_changed[i] = set_receiver_source(*receivers[i].source, view.slots[i]);
        // A receiver whose thread has stopped starts again with its next source, and shows
        // as stopped until then.
        const auto stopped = follow_stopped_receivers(*state, source_changed);

        const std::uint64_t now_ms = ndi_now_ms(state->epoch);
        std::vector<NdiStreamStatus> streams;
        for (std::size_t i = 0; i < kMonitorSlots; ++i)
            streams.push_back(stopped[i] ? NdiStreamStatus{} : read_stream_status(*receivers[i].stats, now_ms));
        if (view.thumbnail < 8) {
            // The camera shown big: its small picture comes from the big receiver.
            auto& entry = streams[view.thumbnail];
            const auto& big = streams[kBigPictureSlot];
            entry.source = big.source;
            entry.connected = big.connected;
            entry.width = big.width;
            entry.height = big.height;
            entry.fps = big.fps;
            entry.shown = receivers[kBigPictureSlot].stats->thumbnail_rate.load();
        }

        const auto now = app_clock().now();
        const bool changed = !previous || *previous != streams;
        if (changed || now - last_event > 3s) {
            if (changed)
                log_info(kNdiLogArea, ndi_status_line(streams, sources.size(), state->picture_link->sent(),
                                                                 state->picture_link->refused()));
            state->app_handle.emit_event("ndi-status", ndi_status_payload(streams));
            previous = std::move(streams);
            last_event = now;
        }

        auto woken = with_timeout(state->view_changed(), app_clock().real(500ms));
        co_await std::move(woken);
    }
}

}  // namespace kelmar
