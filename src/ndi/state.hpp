// NdiState: the shared state of NDI monitoring, one per process, built by the setup hook
// and held by every NDI thread and task. Millisecond times count from `epoch` on the
// application clock and are stored plus 1, so that 0 means never.
#pragma once

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/worker_thread.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/picture.hpp"
#include "ndi/runtime.hpp"
#include "ndi/sources.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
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
class PicturePageLink {
public:
    explicit PicturePageLink(Clock::time_point epoch) : epoch_(epoch) {}

    Clock::time_point epoch() const { return epoch_; }
    void attach(std::shared_ptr<PageFrameSink> sink);
    void detach();
    void mark_alive() { mark_alive_at(ndi_now_ms(epoch_)); }
    // The page was last alive at `ms` (milliseconds from the epoch, plus 1).
    void mark_alive_at(std::uint64_t ms) { last_alive_ms_.store(ms); }

    // True while a channel is attached and the page has been alive within the last 12 s.
    bool wants_pictures() const;
    // Sends one message when a channel is attached; a refusal detaches the channel (the
    // first refusal since start-up is logged).
    void send(std::span<const std::uint8_t> message);

    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t refused() const { return refused_.load(); }

private:
    const Clock::time_point epoch_;
    mutable std::mutex mutex_;
    std::shared_ptr<PageFrameSink> channel_;  // none = detached
    std::atomic<std::uint64_t> last_alive_ms_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> refused_{0};
};

inline bool page_wants_pictures(const PicturePageLink& page) { return page.wants_pictures(); }
inline void send_picture_to_page(PicturePageLink& page, std::span<const std::uint8_t> message)
{
    page.send(message);
}

// Whether the nine monitor receivers run (their thread handles, what starts a slot's
// receiver again, and the status loop's task), and the turn of the last start or stop of
// the view that had its way.
struct MonitorRun {
    bool running = false;
    std::vector<WorkerHandle> receivers;
    std::function<Result<WorkerHandle>(unsigned slot)> start_receiver;
    TaskHandle status;
    std::uint64_t turn_applied = 0;
};

struct NdiState {
public:
    NdiState(EventSink& app, std::shared_ptr<NdiLog> log,
             std::vector<std::string> candidates = default_ndi_runtime_candidates())
        : app_handle(app), log(std::move(log)), runtime_candidates(std::move(candidates)),
          picture_link(std::make_shared<PicturePageLink>(epoch))
    {
    }
    NdiState(const NdiState&) = delete;
    NdiState& operator=(const NdiState&) = delete;

    // Fixed at construction, read without a lock. Events to every window:
    EventSink& app_handle;
    const Clock::time_point epoch = app_clock().now();
    // ndi.log, the file the "ndi" log area goes to.
    const std::shared_ptr<NdiLog> log;
    // Where the runtime is looked for (tests hand their own places).
    const std::vector<std::string> runtime_candidates;
    const std::shared_ptr<PicturePageLink> picture_link;
    // What the encoders read as they make each picture.
    const std::shared_ptr<ViewSettings> view_settings = std::make_shared<ViewSettings>();

    // The runtime's table once loaded.
    NdiRuntimeCache runtime_cache;

    // The finder's last list.
    std::vector<NdiSource> finder_sources() const { return finder_sources_.get(); }
    void set_finder_sources(std::vector<NdiSource> list) { finder_sources_.set(std::move(list)); }
    // The URLs seen per name: a copy, and a change made under the lock.
    SourceUrlHistory source_url_history() const { return source_urls_.get(); }
    template <class F>
    void change_source_urls(F&& f)
    {
        source_urls_.with(std::forward<F>(f));
    }
    // True for the one caller that starts the finder.
    bool claim_finder_start() { return !finder_started_.exchange(true); }
    // A start that failed gives its claim back, so that the next caller tries again.
    void give_back_finder_start() { finder_started_.store(false); }
    bool finder_started() const { return finder_started_.load(); }

    // The monitor view. The page's starts and stops of the view take a turn number as
    // they arrive; their bodies may run in any order, and one whose turn is older than
    // the last applied changes nothing, so the later call wins.
    std::uint64_t take_view_turn() { return view_turns_.fetch_add(1) + 1; }
    // Runs `f(MonitorRun&)` under the view's lock; `f` must not wait.
    template <class F>
    decltype(auto) with_monitor_run(F&& f)
    {
        return monitor_run_.with(std::forward<F>(f));
    }
    std::size_t main_camera() const { return main_camera_.load(); }
    void set_main_camera(std::size_t camera) { main_camera_.store(camera); }
    std::uint8_t shown_layout() const { return shown_layout_.load(); }
    // Sets the layout and answers the one before.
    std::uint8_t exchange_shown_layout(std::uint8_t layout) { return shown_layout_.exchange(layout); }
    std::uint8_t peaking_level() const { return view_settings->peaking_level(); }
    bool grid_shown() const { return view_settings->grid_shown(); }
    // Wakes the status loop after a change of the view.
    void notify_view_changed() { view_changed_.notify_one(); }
    Async<void> view_changed() { return view_changed_.wait(); }

    // The desk's channel list, installed once by the setup hook.
    void install_channel_provider(DeskChannelProvider provider);
    DeskChannelProvider channel_provider() const { return channel_provider_.get(); }

private:
    Guarded<std::vector<NdiSource>> finder_sources_;
    Guarded<SourceUrlHistory> source_urls_;
    std::atomic<bool> finder_started_{false};

    Notify view_changed_;
    std::atomic<std::uint64_t> view_turns_{0};
    Guarded<MonitorRun> monitor_run_;
    std::atomic<std::size_t> main_camera_{0};
    std::atomic<std::uint8_t> shown_layout_{0};

    Guarded<DeskChannelProvider> channel_provider_;
};

}  // namespace kelmar
