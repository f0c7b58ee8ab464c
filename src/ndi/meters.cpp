#include "ndi/meters.hpp"

#include "core/worker_thread.hpp"
#include "ndi/finder.hpp"
#include "ndi/receiver.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/planar_audio.hpp"
#include "ndi/state.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <vector>

namespace kelmar {

using namespace std::chrono_literals;

namespace {
// After an error frame a receiver waits this long before it captures again.
constexpr auto kErrorPause = 100ms;
}  // namespace

std::uint8_t level_byte(double v)
{
    if (!(v > 0)) return 0;
    const double f = std::clamp((20.0 * std::log10(v) + 60.0) / 60.0, 0.0, 1.0);
    return static_cast<std::uint8_t>(std::round(255.0 * f));  // std::round: half away from zero
}

void accumulate_meter_levels(LevelAccumulator& acc, const NDIlib_audio_frame_v3_t& frame)
{
    const auto audio = read_planar_audio(frame);
    if (!audio) return;
    const unsigned channels = std::min(audio->channels, 2);
    acc.channels = channels;
    auto measure = [&](int channel, double& sum, float& peak) {
        for (int i = 0; i < audio->samples; ++i) {
            const float s = audio->sample(channel, i);
            peak = std::max(peak, std::fabs(s));
            sum += static_cast<double>(s) * static_cast<double>(s);
        }
    };
    measure(0, acc.sum_squares_left, acc.peak_left);
    if (channels == 2) measure(1, acc.sum_squares_right, acc.peak_right);
    acc.samples += static_cast<std::uint64_t>(audio->samples);
}

std::optional<LevelMessage> send_meter_levels(LevelAccumulator& acc, std::size_t camera, Clock::time_point now)
{
    if (acc.channels == 0 || acc.samples == 0 || now - acc.last_message < 30ms) return std::nullopt;
    const bool mono = acc.channels == 1;
    auto rms = [&](double sum) {
        const double mean = sum / static_cast<double>(acc.samples);
        return mean == 0 ? std::uint8_t{0} : level_byte(std::sqrt(mean));
    };
    LevelMessage m{9,
                   static_cast<std::uint8_t>(camera & 0xff),
                   static_cast<std::uint8_t>(acc.channels),
                   level_byte(acc.peak_left),
                   level_byte(mono ? acc.peak_left : acc.peak_right),
                   rms(acc.sum_squares_left),
                   rms(mono ? acc.sum_squares_left : acc.sum_squares_right)};
    acc.sum_squares_left = acc.sum_squares_right = 0;
    acc.peak_left = acc.peak_right = 0;
    acc.samples = 0;
    acc.last_message = now;
    return m;
}

std::optional<std::string> ndi_levels_payload(const std::array<std::optional<LevelEntry>, 8>& entries, Clock::time_point now)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    bool any = false;
    for (const auto& e : entries) {
        if (!e || now - e->taken >= 800ms) {
            out.push_back(nullptr);
            continue;
        }
        any = true;
        out.push_back({{"channels", e->channels},
                       {"peak", {e->peak_left, e->peak_right}},
                       {"rms", {e->rms_left, e->rms_right}}});
    }
    if (!any) return std::nullopt;
    return out.dump();
}

MeterSources make_meter_sources()
{
    MeterSources out;
    for (auto& s : out) s = std::make_shared<ReceiverSource>();
    return out;
}

void run_meter_receiver(NdiRuntimePtr runtime, std::shared_ptr<ReceiverSource> source, std::shared_ptr<LevelTable> table,
                        std::size_t camera, std::stop_token stop)
{
    auto recv = NdiReceiver::create(std::move(runtime), fmt::format("Kelmar meter {}", camera + 1),
                                    NDIlib_recv_bandwidth_audio_only);
    if (!recv) return;
    LevelAccumulator acc;
    SourceFollower follower(*source, true);
    bool heard = false;
    while (!stop.stop_requested()) {
        follower.follow([&](const std::optional<NdiSource>& wanted) {
            recv->connect(wanted);
            log_ndi("meter {}: {}", camera,
                    wanted ? fmt::format("listening to {}", wanted->name) : std::string("nothing to listen to"));
            if (!wanted) table->set(camera, std::nullopt);
            heard = false;
        });
        // A video frame (none is asked for) goes back at once. An error does not come
        // back at once: the receiver waits, as the monitor's do, rather than spin.
        NdiCapture got = recv->capture(200);
        if (got.type == NDIlib_frame_type_error) app_clock().sleep_for(stop, kErrorPause);
        if (got.type != NDIlib_frame_type_audio) continue;
        if (!heard) log_ndi("meter {}: hearing audio", camera);
        accumulate_meter_levels(acc, *got.audio);
        got.audio.free();
        if (auto m = send_meter_levels(acc, camera))
            table->set(camera, LevelEntry{app_clock().now(), (*m)[3], (*m)[4], (*m)[5], (*m)[6], (*m)[2]});
        heard = true;
    }
}

namespace {

// Ends the meter threads when the task ends, however it ends.
struct StopOnExit {
    std::vector<WorkerHandle> meters;
    ~StopOnExit()
    {
        for (auto& meter : meters) meter.request_stop();
    }
};

}  // namespace

Async<void> run_audio_meters(std::shared_ptr<NdiState> state, MeterSources sources, std::shared_ptr<LevelTable> table,
                             asio::thread_pool& blocking, ThreadStarter start_thread)
{
    // No temporaries inside the co_await expression: g++ 12 may destroy them twice.
    auto load = [state]() -> Result<NdiRuntimePtr> {
        (void)ensure_ndi_finder(state);
        return load_ndi_runtime(*state);
    };
    auto job = run_blocking(blocking, std::move(load));
    auto runtime = co_await std::move(job);
    if (!runtime) co_return;

    auto start_meter = [&, rt = *runtime](std::size_t k) -> Result<WorkerHandle> {
        auto started = start_thread(fmt::format("ndi-meter-{}", k), [rt, src = sources[k], table, k](std::stop_token stop) {
            run_meter_receiver(rt, src, table, k, stop);
        });
        if (!started) return make_error(started.error());
        const WorkerHandle handle = started->handle();
        started->let_go();
        return handle;
    };
    StopOnExit guard;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        auto started = start_meter(k);
        if (!started) co_return;  // the guard ends the threads already started
        guard.meters.push_back(*started);
    }
    // A meter whose thread has stopped (an error) shows no levels at once, and starts
    // again with its camera's next source.
    std::array<bool, 8> shown_stopped{};
    auto offer = [&](std::size_t k, std::optional<NdiSource> source) {
        if (!set_receiver_source(*sources[k], std::move(source)) || !guard.meters[k].ended()) return;
        auto started = start_meter(k);
        if (!started) {
            log_ndi("meter {}: stopped, and would not start again: {}", k, started.error());
            return;
        }
        log_ndi("meter {}: stopped; started again", k);
        guard.meters[k] = *started;
        shown_stopped[k] = false;
    };

    bool listening = false;
    auto last_matching = app_clock().now() - 2s;
    std::optional<std::size_t> last_count;
    for (;;) {
        if (page_wants_pictures(*state->picture_link)) {
            if (listening) {
                listening = false;
                for (std::size_t k = 0; k < sources.size(); ++k) offer(k, std::nullopt);
                table->clear();
                log_info(kNdiLogArea, "meters: the NDI layout has them");
            }
        } else {
            if (!listening) {
                listening = true;
                log_info(kNdiLogArea, "meters: listening for audio only");
            }
            if (app_clock().now() - last_matching >= 2s) {
                last_matching = app_clock().now();
                auto matched = co_await refresh_ndi_sources(*state);
                std::size_t count = 0;
                for (auto& m : matched) count += m ? 1 : 0;
                if (count != last_count) {
                    log_ndi("meters: {} camera(s) to listen to", count);
                    last_count = count;
                }
                for (std::size_t k = 0; k < sources.size(); ++k) offer(k, matched[k]);
            }
            for (std::size_t k = 0; k < sources.size(); ++k) {
                if (shown_stopped[k] || !guard.meters[k].ended()) continue;
                table->set(k, std::nullopt);
                shown_stopped[k] = true;
            }
            if (auto payload = ndi_levels_payload(table->entries(), app_clock().now()))
                state->app_handle.emit_event("ndi-levels", std::move(*payload));
        }
        co_await app_clock().sleep(50ms);
    }
}

}  // namespace kelmar
