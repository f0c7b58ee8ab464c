#include "ndi/monitor.hpp"

#include "ndi/finder.hpp"
#include "ndi/meters.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/picture_encoder.hpp"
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

NDIlib_recv_instance_t create_monitor_receiver(const NdiRuntime& rt, const std::string& name, int bandwidth)
{
    NDIlib_recv_create_v3_t settings{{nullptr, nullptr}, NDIlib_recv_color_format_RGBX_RGBA,
                                     static_cast<NDIlib_recv_bandwidth_e>(bandwidth), false, name.c_str()};
    return rt.recv_create_v3(&settings);
}

bool frame_usable(const NDIlib_video_frame_v2_t& v)
{
    return v.xres >= 2 && v.yres >= 2 && v.p_data && static_cast<long long>(v.line_stride_in_bytes) >= 4LL * v.xres;
}

}  // namespace

void run_monitor_receiver(NdiRuntimePtr runtime, MonitorReceiver receiver, std::stop_token stop,
                          std::shared_ptr<NdiState> state, MonitorSlot row, std::optional<BandPool> bands)
{
    const NdiRuntime& rt = *runtime;
    const unsigned s = row.slot;
    const bool small = s < kBigPictureSlot;
    NdiLog& log = *state->log;
    PicturePageLink& page = *state->picture_link;
    StreamStats& stats = *receiver.stats;

    int bandwidth = small && state->grid_shown() ? NDIlib_recv_bandwidth_highest : row.bandwidth;
    NDIlib_recv_instance_t recv = create_monitor_receiver(rt, row.name, bandwidth);
    if (!recv) return;

    auto slot = std::make_shared<FrameSlot>();
    EncoderConfig encoder;
    encoder.request = PictureRequest{.slot = s,
                                     .width = row.width,
                                     .quality = row.quality,
                                     .min_interval_ns = row.interval_ns,
                                     .bandwidth = row.bandwidth,
                                     .audio = true,
                                     .peaking = small ? nullptr : state->view_settings.get(),
                                     .grid = small ? state->view_settings.get() : nullptr};
    encoder.slot = slot;
    encoder.stats = receiver.stats;
    encoder.send = [state](std::vector<std::uint8_t> m) { send_picture_to_page(*state->picture_link, *state->log, m); };
    encoder.thumbnail_camera = small ? nullptr : state->view_settings.get();
    encoder.bands = bands;
    // The encoder holds what it reads: the state (its view settings) and its slot and
    // figures. It ends when its slot is closed; without it the receiver runs on without
    // pictures.
    auto encoder_thread = start_worker_thread(fmt::format("ndi-encode-{}", s),
                                              [encoder, state](std::stop_token) { run_picture_encoder(encoder); });

    using Clock = std::chrono::steady_clock;
    HandoffBeat beat(Clock::now(), std::chrono::nanoseconds(row.interval_ns));
    auto fps_start = Clock::now();
    std::uint64_t frame_count = 0;
    std::uint64_t acted = 0;
    bool first_logged = false;
    LevelAccumulator levels;
    auto level_camera = [&] { return small ? s : std::min<std::size_t>(state->main_camera(), 7); };
    auto send_levels = [&] {
        if (!page_wants_pictures(page)) return;
        if (auto m = send_meter_levels(levels, level_camera())) send_picture_to_page(page, log, *m);
    };

    while (!stop.stop_requested()) {
        const bool grid = small && state->grid_shown();
        const int want_bandwidth = grid ? NDIlib_recv_bandwidth_highest : row.bandwidth;
        const auto interval = std::chrono::nanoseconds(grid ? 15'000'000 : row.interval_ns);

        if (want_bandwidth != bandwidth) {
            rt.recv_destroy(recv);
            bandwidth = want_bandwidth;
            recv = create_monitor_receiver(rt, row.name, bandwidth);
            if (!recv) break;
            append_ndi_log(log, "recv {}: now {}", s,
                           bandwidth == NDIlib_recv_bandwidth_highest ? "a full picture" : "a small picture");
            acted = receiver.source->generation() - 1;
        }

        if (receiver.source->generation() != acted) {
            auto [wanted, generation] = receiver.source->snapshot();
            acted = generation;
            if (!wanted) append_ndi_log(log, "recv {}: disconnected", s);
            else
                append_ndi_log(log, "recv {}: connecting to {} ({})", s, wanted->name,
                               wanted->url.empty() ? std::string("by name") : wanted->url);
            connect_ndi_receiver(rt, recv, wanted);
            stats.set_source_name(wanted ? wanted->name : std::string());
            stats.last_frame_ms.store(0);
            stats.fps.store(0);
            stats.shown.store(0);
            first_logged = false;
        }

        NDIlib_video_frame_v2_t video{};
        NDIlib_audio_frame_v3_t audio{};
        const auto type = rt.recv_capture_v3(recv, &video, &audio, nullptr, 100);
        if (type == NDIlib_frame_type_video) {
            ++frame_count;
            // Drain what the runtime has queued; only the newest picture counts.
            for (;;) {
                NDIlib_video_frame_v2_t more{};
                NDIlib_audio_frame_v3_t sound{};
                const auto next = rt.recv_capture_v3(recv, &more, &sound, nullptr, 0);
                if (next == NDIlib_frame_type_audio) {
                    accumulate_meter_levels(levels, sound);
                    rt.recv_free_audio_v3(recv, &sound);
                } else if (next == NDIlib_frame_type_video) {
                    rt.recv_free_video_v2(recv, &video);
                    video = more;
                    ++frame_count;
                } else {
                    break;
                }
            }
            if (!first_logged)
                append_ndi_log(log, "recv {}: first frame {}x{} fourcc 0x{:x}", s, video.xres, video.yres, video.FourCC);
            stats.width.store(video.xres);
            stats.height.store(video.yres);
            stats.last_frame_ms.store(ndi_now_ms(state->epoch));
            const auto now = Clock::now();
            if (page_wants_pictures(page) && beat.take(now, interval)) {
                if (frame_usable(video)) {
                    // The copy leaves out the padding after the last row.
                    const std::size_t bytes = 4 * static_cast<std::size_t>(video.xres) +
                                              static_cast<std::size_t>(video.line_stride_in_bytes) * (video.yres - 1);
                    PendingFrame frame;
                    frame.pixels = slot->take_spare();
                    frame.pixels.resize(bytes);
                    std::memcpy(frame.pixels.data(), video.p_data, bytes);
                    frame.xres = video.xres;
                    frame.yres = video.yres;
                    frame.stride = video.line_stride_in_bytes;
                    frame.fourcc = video.FourCC;
                    slot->put(std::move(frame));
                }
            }
            rt.recv_free_video_v2(recv, &video);
            first_logged = true;
            send_levels();
        } else if (type == NDIlib_frame_type_audio) {
            accumulate_meter_levels(levels, audio);
            rt.recv_free_audio_v3(recv, &audio);
            send_levels();
        } else if (type == NDIlib_frame_type_error) {
            std::this_thread::sleep_for(100ms);
        }

        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - fps_start).count();
        if (elapsed >= 1.0) {
            const double rate = std::round(static_cast<double>(frame_count) / elapsed);
            stats.fps.store(rate >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                 : static_cast<std::uint32_t>(rate));
            frame_count = 0;
            fps_start = now;
        }
    }

    slot->close();
    if (encoder_thread) encoder_thread->join();
    if (recv) rt.recv_destroy(recv);
}

namespace {

// The locked part of a start: attaches the channel and, unless the view runs already,
// opens the nine receivers and starts the status loop.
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
            append_ndi_log(*state->log, "start: already running, new channel attached");
            return {};
        }
        append_ndi_log(*state->log, "start: opening nine receivers");
        MonitorReceivers receivers;
        std::vector<std::stop_source> stops;
        for (unsigned s = 0; s < kMonitorSlots; ++s) {
            auto body = [rt = runtime, rx = receivers[s], state, row = monitor_slot(s),
                         bands = BandPool(blocking)](std::stop_token stop) {
                run_monitor_receiver(rt, rx, stop, state, row, bands);
            };
            auto started = start_thread(fmt::format("ndi-recv-{}", s), std::move(body));
            if (!started) {
                // Nothing else could stop the receivers already running: this start does,
                // and lets the channel go, so that the meters take the levels again.
                for (auto& stop : stops) stop.request_stop();
                state->picture_link->detach();
                append_ndi_log(*state->log, "start: {}", started.error());
                return make_error(started.error());
            }
            stops.push_back(started->stop_handle());
            started->let_go();
        }
        run.running = true;
        run.receivers = std::move(stops);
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
        append_ndi_log(*state->log, "start: {}", runtime.error());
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
    if (state.exchange_shown_layout(v) != v) append_ndi_log(*state.log, "layout: {}", kNames[v]);
    state.view_settings->set_grid_shown(layout != 0);
    state.notify_view_changed();
}

void ndi_stop(NdiState& state, std::uint64_t turn)
{
    if (turn == 0) turn = ndi_view_turn(state);
    append_ndi_log_text(*state.log, "stop");
    const bool applied = state.with_monitor_run([&](MonitorRun& run) {
        // A start that came after this stop has had its way already: the view it opened or
        // kept is the one the page wants.
        if (turn < run.turn_applied) return false;
        run.turn_applied = turn;
        if (std::exchange(run.running, false)) {
            for (auto& stop : run.receivers) stop.request_stop();
            run.receivers.clear();
            run.status.abort();
        }
        state.picture_link->detach();
        return true;
    });
    if (!applied) return;
    state.notify_view_changed();
}

void ndi_show_camera(NdiState& state, std::size_t index)
{
    state.set_main_camera(std::min<std::size_t>(index, 7));
    state.notify_view_changed();
}

}  // namespace kelmar
