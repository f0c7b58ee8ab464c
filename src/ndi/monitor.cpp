#include "ndi/monitor.hpp"

#include "ndi/finder.hpp"
#include "ndi/meters.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/picture_encoder.hpp"
#include "ndi/receiver.hpp"
#include "ndi/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace kelmar {

using namespace std::chrono_literals;

MonitorSlot monitor_slot(unsigned slot)
{
    if (slot == kBigPictureSlot) return {slot, "Kelmar main", NDIlib_recv_bandwidth_highest, 1280, 80, 33'000'000};
    return {slot, fmt::format("Kelmar {}", slot + 1), NDIlib_recv_bandwidth_lowest, 384, 68, 25'000'000};
}

std::uint64_t ndi_view_turn(NdiState& state)
{
    return state.take_view_turn();
}

namespace {

// A receiver the runtime would not make again is tried again after this long.
constexpr auto kReceiverRetry = 1s;

bool frame_usable(const NDIlib_video_frame_v2_t& v)
{
    return v.xres >= 2 && v.yres >= 2 && v.p_data && static_cast<long long>(v.line_stride_in_bytes) >= 4LL * v.xres;
}

// One monitor receiver's loop: its runtime receiver, its encoder thread, and what it
// counts between captures.
class MonitorLoop {
public:
    MonitorLoop(NdiRuntimePtr runtime, MonitorReceiver receiver, std::shared_ptr<NdiState> state, MonitorSlot row)
        : runtime_(std::move(runtime)), receiver_(std::move(receiver)), state_(std::move(state)), row_(std::move(row)),
          small_(row_.slot < kBigPictureSlot), page_(*state_->picture_link),
          stats_(*receiver_.stats), beat_(app_clock().now(), std::chrono::nanoseconds(row_.interval_ns))
    {
    }
    MonitorLoop(const MonitorLoop&) = delete;
    MonitorLoop& operator=(const MonitorLoop&) = delete;

    // Makes the receiver, then starts the encoder; false when the runtime made no receiver.
    bool open(std::optional<BandPool> bands)
    {
        bandwidth_ = small_ && state_->grid_shown() ? NDIlib_recv_bandwidth_highest : row_.bandwidth;
        recv_ = NdiReceiver::create(runtime_, row_.name, bandwidth_);
        if (!recv_) return false;
        start_encoder(std::move(bands));
        return true;
    }

    void run(const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            // Without its encoder the slot shows nothing: it ends with it, and shows as
            // stopped until the view starts it again.
            if (encoder_ && encoder_->ended()) {
                log_ndi("recv {}: the picture encoder stopped", row_.slot);
                break;
            }
            const bool grid = small_ && state_->grid_shown();
            if (!follow_bandwidth(grid ? NDIlib_recv_bandwidth_highest : row_.bandwidth)) {
                app_clock().sleep_for(stop, kReceiverRetry);
                continue;
            }
            follow_source();
            capture_once(stop, std::chrono::nanoseconds(grid ? 15'000'000 : row_.interval_ns));
            count_rate();
        }
    }

    // The encoder ends with its slot, then the receiver goes.
    ~MonitorLoop()
    {
        slot_->close();
        if (encoder_) encoder_->join();
    }

private:
    void start_encoder(std::optional<BandPool> bands)
    {
        EncoderConfig encoder;
        encoder.request = PictureRequest{.slot = row_.slot,
                                         .width = row_.width,
                                         .quality = row_.quality,
                                         .min_interval_ns = row_.interval_ns,
                                         .bandwidth = row_.bandwidth,
                                         .audio = true,
                                         .peaking = small_ ? nullptr : state_->view_settings.get(),
                                         .grid = small_ ? state_->view_settings.get() : nullptr};
        encoder.slot = slot_;
        encoder.stats = receiver_.stats;
        encoder.send = [state = state_](std::vector<std::uint8_t> m) {
            send_picture_to_page(*state->picture_link, m);
        };
        encoder.thumbnail_camera = small_ ? nullptr : state_->view_settings.get();
        encoder.bands = std::move(bands);
        // The encoder holds what it reads: the state (its view settings) and its slot and
        // figures. It ends when its slot is closed; without it the receiver runs on
        // without pictures.
        auto started = start_worker_thread(fmt::format("ndi-encode-{}", row_.slot),
                                           [encoder, state = state_](std::stop_token) { run_picture_encoder(encoder); });
        if (started) encoder_ = std::move(*started);
    }

    // A small picture in the grid wants the full stream: the receiver is made anew at the
    // wanted bandwidth. When the runtime makes none, the slot shows as stopped, as a lost
    // source does, and the next pass tries again: false until then.
    bool follow_bandwidth(int wanted)
    {
        if (recv_ && wanted == bandwidth_) return true;
        recv_.reset();
        bandwidth_ = wanted;
        recv_ = NdiReceiver::create(runtime_, row_.name, bandwidth_);
        if (!recv_) {
            if (!remake_failed_) {
                log_ndi("recv {}: the NDI runtime would not make the receiver again; trying again", row_.slot);
                show_stopped();
            }
            remake_failed_ = true;
            return false;
        }
        remake_failed_ = false;
        log_ndi("recv {}: now {}", row_.slot,
                       bandwidth_ == NDIlib_recv_bandwidth_highest ? "a full picture" : "a small picture");
        follower_.act_again();
        return true;
    }

    void show_stopped()
    {
        stats_.set_source_name(std::string());
        stats_.last_frame_ms.store(0);
        stats_.fps.store(0);
        stats_.shown.store(0);
    }

    void follow_source()
    {
        follower_.follow([&](const std::optional<NdiSource>& wanted) {
            if (!wanted) log_ndi("recv {}: disconnected", row_.slot);
            else
                log_ndi("recv {}: connecting to {} ({})", row_.slot, wanted->name,
                        wanted->url.empty() ? std::string("by name") : wanted->url);
            recv_->connect(wanted);
            stats_.set_source_name(wanted ? wanted->name : std::string());
            stats_.last_frame_ms.store(0);
            stats_.fps.store(0);
            stats_.shown.store(0);
            first_logged_ = false;
        });
    }

    void capture_once(const std::stop_token& stop, std::chrono::nanoseconds interval)
    {
        NdiCapture got = recv_->capture(100);
        if (got.type == NDIlib_frame_type_video) {
            take_video(std::move(got.video), interval);
            send_levels();
        } else if (got.type == NDIlib_frame_type_audio) {
            accumulate_meter_levels(levels_, *got.audio);
            got.audio.free();
            send_levels();
        } else if (got.type == NDIlib_frame_type_error) {
            app_clock().sleep_for(stop, 100ms);
        }
    }

    void take_video(NdiVideoFrame video, std::chrono::nanoseconds interval)
    {
        ++frame_count_;
        // Drain what the runtime has queued; only the newest picture counts.
        for (;;) {
            NdiCapture more = recv_->capture(0);
            if (more.type == NDIlib_frame_type_audio) {
                accumulate_meter_levels(levels_, *more.audio);
            } else if (more.type == NDIlib_frame_type_video) {
                video = std::move(more.video);
                ++frame_count_;
            } else {
                break;
            }
        }
        if (!first_logged_)
            log_ndi("recv {}: first frame {}x{} fourcc 0x{:x}", row_.slot, video->xres, video->yres,
                           video->FourCC);
        stats_.width.store(video->xres);
        stats_.height.store(video->yres);
        stats_.last_frame_ms.store(ndi_now_ms(state_->epoch));
        if (page_wants_pictures(page_) && beat_.take(app_clock().now(), interval) && frame_usable(*video))
            hand_off(*video);
        video.free();
        first_logged_ = true;
    }

    // A private copy of the frame to the encoder; the copy leaves out the padding after
    // the last row.
    void hand_off(const NDIlib_video_frame_v2_t& video)
    {
        const std::size_t bytes = 4 * static_cast<std::size_t>(video.xres) +
                                  static_cast<std::size_t>(video.line_stride_in_bytes) * (video.yres - 1);
        PendingFrame frame;
        frame.pixels = slot_->take_spare();
        frame.pixels.resize(bytes);
        std::memcpy(frame.pixels.data(), video.p_data, bytes);
        frame.xres = video.xres;
        frame.yres = video.yres;
        frame.stride = video.line_stride_in_bytes;
        frame.fourcc = video.FourCC;
        slot_->put(std::move(frame));
    }

    void send_levels()
    {
        if (!page_wants_pictures(page_)) return;
        const std::size_t camera = small_ ? row_.slot : std::min<std::size_t>(state_->main_camera(), 7);
        if (auto m = send_meter_levels(levels_, camera)) send_picture_to_page(page_, *m);
    }

    void count_rate()
    {
        const auto now = app_clock().now();
        if (now - fps_start_ < 1s) return;
        // Frames per real second, whatever the clock's speed.
        const double elapsed = std::chrono::duration<double>(app_clock().real(now - fps_start_)).count();
        const double rate = std::round(static_cast<double>(frame_count_) / elapsed);
        stats_.fps.store(rate >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                              : static_cast<std::uint32_t>(rate));
        frame_count_ = 0;
        fps_start_ = now;
    }

    const NdiRuntimePtr runtime_;
    const MonitorReceiver receiver_;
    const std::shared_ptr<NdiState> state_;
    const MonitorSlot row_;
    const bool small_;
    PicturePageLink& page_;
    StreamStats& stats_;

    std::optional<NdiReceiver> recv_;
    int bandwidth_ = 0;
    bool remake_failed_ = false;
    const std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
    std::optional<WorkerThread> encoder_;

    HandoffBeat beat_;
    Clock::time_point fps_start_ = app_clock().now();
    std::uint64_t frame_count_ = 0;
    SourceFollower follower_{*receiver_.source};
    bool first_logged_ = false;
    LevelAccumulator levels_;
};

}  // namespace

void run_monitor_receiver(NdiRuntimePtr runtime, MonitorReceiver receiver, std::stop_token stop,
                          std::shared_ptr<NdiState> state, MonitorSlot row, std::optional<BandPool> bands)
{
    MonitorLoop loop(std::move(runtime), std::move(receiver), std::move(state), std::move(row));
    if (!loop.open(std::move(bands))) return;
    loop.run(stop);
}

namespace {

// What starts slot `slot`'s receiver thread, for the view's first start and for a slot
// started again. It holds the state weakly: the state keeps it.
std::function<Result<WorkerHandle>(unsigned)> receiver_starter(const std::shared_ptr<NdiState>& state,
                                                                MonitorReceivers receivers, const NdiRuntimePtr& runtime,
                                                                asio::thread_pool& blocking, ThreadStarter start_thread)
{
    return [weak = std::weak_ptr<NdiState>(state), receivers = std::move(receivers), runtime, &blocking,
            start_thread = std::move(start_thread)](unsigned s) -> Result<WorkerHandle> {
        auto state = weak.lock();
        if (!state) return make_error("the NDI state is gone");
        auto body = [rt = runtime, rx = receivers[s], state, row = monitor_slot(s),
                     bands = BandPool(blocking)](std::stop_token stop) {
            run_monitor_receiver(rt, rx, stop, state, row, bands);
        };
        auto started = start_thread(fmt::format("ndi-recv-{}", s), std::move(body));
        if (!started) return make_error(started.error());
        const WorkerHandle handle = started->handle();
        started->let_go();
        return handle;
    };
}

// Starts again, under the view's lock, the receivers in `which` whose threads have ended
// (an error, a receiver the runtime would not make). A slot that will not start stays
// ended and is tried again the next time.
void start_ended_receivers(MonitorRun& run, const std::array<bool, kMonitorSlots>& which)
{
    for (unsigned s = 0; s < run.receivers.size(); ++s) {
        if (!which[s] || !run.receivers[s].ended()) continue;
        auto started = run.start_receiver(s);
        if (!started) {
            log_ndi("recv {}: stopped, and would not start again: {}", s, started.error());
            continue;
        }
        log_ndi("recv {}: stopped; started again", s);
        run.receivers[s] = *started;
    }
}

// The locked part of a start: attaches the channel and, unless the view runs already,
// opens the nine receivers and starts the status loop. A view that runs already starts
// again the receivers that have stopped.
Result<void> open_monitor_view(const std::shared_ptr<NdiState>& state, std::shared_ptr<PageFrameSink> channel,
                               const NdiRuntimePtr& runtime, asio::thread_pool& blocking, Executor ex,
                               const ThreadStarter& start_thread, std::uint64_t turn)
{
    return state->with_monitor_run([&](MonitorRun& run) -> Result<void> {
        // A stop or a newer start that came after this one has had its way meanwhile: the
        // page has moved on, and this channel is no longer the one it listens to.
        if (turn < run.turn_applied) return {};
        run.turn_applied = turn;
        state->picture_link->attach(std::move(channel));
        state->picture_link->mark_alive();

        if (run.running) {
            log_ndi("start: already running, new channel attached");
            std::array<bool, kMonitorSlots> all;
            all.fill(true);
            start_ended_receivers(run, all);
            return {};
        }
        log_ndi("start: opening nine receivers");
        MonitorReceivers receivers;
        auto start_receiver = receiver_starter(state, receivers, runtime, blocking, start_thread);
        std::vector<WorkerHandle> handles;
        for (unsigned s = 0; s < kMonitorSlots; ++s) {
            auto started = start_receiver(s);
            if (!started) {
                // Nothing else could stop the receivers already running: this start does,
                // and lets the channel go, so that the meters take the levels again.
                for (auto& h : handles) h.request_stop();
                state->picture_link->detach();
                log_ndi("start: {}", started.error());
                return make_error(started.error());
            }
            handles.push_back(*started);
        }
        run.running = true;
        run.receivers = std::move(handles);
        run.start_receiver = std::move(start_receiver);
        run.status = spawn_task(ex, run_ndi_status_loop(state, receivers));
        return {};
    });
}

}  // namespace

Async<Result<void>> ndi_start(std::shared_ptr<NdiState> state, std::shared_ptr<PageFrameSink> channel,
                              std::size_t selected, asio::thread_pool& blocking, Executor ex,
                              ThreadStarter start_thread, std::uint64_t turn)
{
    if (turn == 0) turn = ndi_view_turn(*state);
    state->set_main_camera(std::min<std::size_t>(selected, 7));
    state->notify_view_changed();
    // No temporaries inside a co_await expression: g++ 12 may destroy them twice.
    NdiState* raw = state.get();
    auto loading = run_blocking(blocking, [raw] { return load_ndi_runtime(*raw); });
    auto runtime = co_await std::move(loading);
    if (!runtime) {
        log_ndi("start: {}", runtime.error());
        co_return make_error(runtime.error());
    }
    auto finder = run_blocking(blocking, [&state] { (void)ensure_ndi_finder(state); });
    co_await std::move(finder);

    co_return open_monitor_view(state, std::move(channel), *runtime, blocking, ex, start_thread, turn);
}

void ndi_alive(NdiState& state)
{
    state.picture_link->mark_alive();
}

void ndi_set_peaking(NdiState& state, std::uint64_t level)
{
    state.view_settings->set_peaking_level(static_cast<std::uint8_t>(std::min<std::uint64_t>(level, 3)));
}

void ndi_set_layout(NdiState& state, std::uint64_t layout)
{
    static constexpr const char* kNames[] = {"big picture", "2x2 cameras 1-4", "2x2 cameras 5-8"};
    const auto v = static_cast<std::uint8_t>(std::min<std::uint64_t>(layout, 2));
    if (state.exchange_shown_layout(v) != v) log_ndi("layout: {}", kNames[v]);
    state.view_settings->set_grid_shown(layout != 0);
    state.notify_view_changed();
}

void ndi_stop(NdiState& state, std::uint64_t turn)
{
    if (turn == 0) turn = ndi_view_turn(state);
    log_info(kNdiLogArea, "stop");
    const bool applied = state.with_monitor_run([&](MonitorRun& run) {
        // A start that came after this stop has had its way already: the view it opened or
        // kept is the one the page wants.
        if (turn < run.turn_applied) return false;
        run.turn_applied = turn;
        if (std::exchange(run.running, false)) {
            for (auto& receiver : run.receivers) receiver.request_stop();
            run.receivers.clear();
            run.start_receiver = nullptr;
            run.status.abort();
        }
        state.picture_link->detach();
        return true;
    });
    if (!applied) return;
    state.notify_view_changed();
}

std::array<bool, kMonitorSlots> follow_stopped_receivers(NdiState& state, const std::array<bool, kMonitorSlots>& source_changed)
{
    return state.with_monitor_run([&](MonitorRun& run) {
        std::array<bool, kMonitorSlots> stopped{};
        if (!run.running) return stopped;
        start_ended_receivers(run, source_changed);
        for (unsigned s = 0; s < run.receivers.size() && s < kMonitorSlots; ++s) stopped[s] = run.receivers[s].ended();
        return stopped;
    });
}

void ndi_show_camera(NdiState& state, std::size_t index)
{
    state.set_main_camera(std::min<std::size_t>(index, 7));
    state.notify_view_changed();
}

}  // namespace kelmar
