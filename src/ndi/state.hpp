// NdiState: the shared state of NDI monitoring, one per process, built by the setup hook
// and held by every NDI thread and task. Millisecond times count from `epoch` on the
// application clock and are stored plus 1, so that 0 means never.
#pragma once

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/runtime.hpp"
#include "ndi/sources.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmar {

// The desk's channels in slot order.
using DeskChannelProvider = std::function<Async<std::vector<DeskChannelEntry>>()>;

// The page's binary channel, as the shell hands it over: one message per send; false
// when the page refused it (its side is gone).
class PageFrameSink {
public:
    virtual ~PageFrameSink() = default;
    virtual bool send(std::span<const std::uint8_t> message) = 0;
};

// Milliseconds from `epoch` to now, plus 1 (1 when the clock reads before the epoch).
std::uint64_t ndi_now_ms(Clock::time_point epoch);

// The link from the NDI threads to the page's picture channel: the sink while one is
// attached, when the page last said it is alive, and what was sent and refused.
struct PicturePageLink {
    explicit PicturePageLink(Clock::time_point epoch) : epoch(epoch) {}

    std::mutex mutex;
    std::shared_ptr<PageFrameSink> channel;  // under `mutex`; none = detached
    std::atomic<std::uint64_t> last_alive_ms{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> refused{0};
    const Clock::time_point epoch;

    void attach(std::shared_ptr<PageFrameSink> sink);
    void detach();
    void mark_alive() { last_alive_ms.store(ndi_now_ms(epoch)); }
};

// True while a channel is attached and the page has been alive within the last 12 s.
bool page_wants_pictures(PicturePageLink& page);
// Sends one message when a channel is attached; a refusal detaches the channel (the
// first refusal since start-up is logged).
void send_picture_to_page(PicturePageLink& page, NdiLog& log, std::span<const std::uint8_t> message);

struct NdiState {
    NdiState(EventSink& app, std::shared_ptr<NdiLog> log,
             std::vector<std::string> candidates = default_ndi_runtime_candidates())
        : app_handle(app), log(std::move(log)), runtime_candidates(std::move(candidates)),
          picture_link(std::make_shared<PicturePageLink>(epoch))
    {
    }
    NdiState(const NdiState&) = delete;
    NdiState& operator=(const NdiState&) = delete;

    // Events to every window.
    EventSink& app_handle;
    const Clock::time_point epoch = app_clock().now();
    // ndi.log, shared with the HTTP cameras' monitors.
    const std::shared_ptr<NdiLog> log;

    // The runtime: where it is looked for (tests hand their own places) and the table
    // once loaded.
    const std::vector<std::string> runtime_candidates;
    NdiRuntimeCache runtime_cache;

    // The finder's last list and the URLs seen per name.
    std::mutex finder_sources_mutex;
    std::vector<NdiSource> finderSources;
    std::mutex source_urls_mutex;
    SourceUrlHistory source_urls;
    std::atomic<bool> finder_started{false};

    // The monitor view.
    Notify view_changed;
    const std::shared_ptr<PicturePageLink> picture_link;
    const std::shared_ptr<std::atomic<std::uint8_t>> peaking_level = std::make_shared<std::atomic<std::uint8_t>>(0);
    const std::shared_ptr<std::atomic<bool>> grid_shown = std::make_shared<std::atomic<bool>>(false);
    std::mutex monitor_stop_mutex;
    std::shared_ptr<std::atomic<bool>> monitor_stop;  // under monitor_stop_mutex
    // The page's starts and stops of the view take a turn number as they arrive; their
    // bodies may run in any order, and one whose turn is older than the last applied
    // changes nothing, so the later call wins.
    std::atomic<std::uint64_t> view_turns{0};
    std::uint64_t view_turn_applied = 0;  // under monitor_stop_mutex
    std::atomic<std::size_t> main_camera{0};
    std::atomic<std::size_t> thumbnail_camera{8};
    std::atomic<std::uint8_t> shown_layout{0};

    // The desk's channel list, installed once by the setup hook.
    void install_channel_provider(DeskChannelProvider provider);
    DeskChannelProvider channel_provider() const;

    std::vector<NdiSource> finder_sources()
    {
        std::lock_guard lk(finder_sources_mutex);
        return finderSources;
    }

private:
    mutable std::mutex providerMutex_;
    DeskChannelProvider channelProvider_;
};

}  // namespace kelmar
