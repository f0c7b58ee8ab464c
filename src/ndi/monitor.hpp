// The NDI view's nine monitor receivers (threads "ndi-recv-{slot}", each with its picture
// encoder "ndi-encode-{slot}"): slots 0..7 show cameras 1..8 small, slot 8 the main camera
// big. Each follows its ReceiverSource cell, which only the status loop sets; it hands
// its newest frame, at a bounded rate and only while the page wants pictures, to its
// encoder, and forwards audio levels on the same page channel.
//
// The commands of the view (start, alive, peaking, layout, stop) act on the NdiState.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/worker_thread.hpp"
#include "ndi/runtime.hpp"
#include "ndi/sources.hpp"
#include "ndi/state.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kelmar {

inline constexpr std::size_t kMonitorSlots = 9;

// One row of the slot table.
struct MonitorSlot {
    unsigned slot = 0;
    std::string name;  // "Kelmar {n}" or "Kelmar main"
    int bandwidth = 0;
    unsigned width = 384;
    std::uint8_t quality = 68;
    std::int64_t interval_ns = 25'000'000;
};
MonitorSlot monitor_slot(unsigned slot);

// One receiver of the view as the status loop steers and reads it.
struct MonitorReceiver {
    std::shared_ptr<ReceiverSource> source = std::make_shared<ReceiverSource>();
    std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
};
using MonitorReceivers = std::array<MonitorReceiver, kMonitorSlots>;

// When a receiver hands its newest frame to its encoder (times on app_clock()): once the interval, less a small
// tolerance for the sender's jitter, has passed since the last hand-off. The tolerance
// keeps every frame of a 30 fps sender whose frame comes a hair early against a 33 ms
// interval; counting from the hand-off itself keeps a 50 or 60 fps sender on an even
// beat of every other frame.
class HandoffBeat {
public:
    using time_point = Clock::time_point;
    static constexpr std::chrono::nanoseconds kTolerance{4'000'000};

    // The first frame is due at once.
    HandoffBeat(time_point start, std::chrono::nanoseconds interval) : last_(start - interval) {}
    // True when a frame arriving `now` is due; it then counts as handed off.
    bool take(time_point now, std::chrono::nanoseconds interval)
    {
        if (now - last_ < interval - kTolerance) return false;
        last_ = now;
        return true;
    }

private:
    time_point last_;
};

// Body of "ndi-recv-{slot}"; ends when `stop` is requested. The encoder's bands run on
// `bands` when given.
void run_monitor_receiver(NdiRuntimePtr runtime, MonitorReceiver receiver, std::stop_token stop,
                          std::shared_ptr<NdiState> state, MonitorSlot row, std::optional<BandPool> bands);

// The turn of a start or stop of the view, taken as the call arrives (see NdiState).
std::uint64_t ndi_view_turn(NdiState& state);

// `ndi_start`: points the main camera at `selected`, loads the runtime, makes sure the
// finder runs, attaches `channel` and, unless the view runs already, opens the nine
// receivers and starts the status loop on `ex`; in a view that runs already it starts
// again the receivers that have stopped. Blocking steps run on `blocking`. The
// error is the loader's text or the system's when a thread would not start; then the
// receivers this start opened are stopped again and the channel is let go. A start whose
// turn (0: one taken now) was overtaken by a later start or stop while it loaded changes
// nothing.
Async<Result<void>> ndi_start(std::shared_ptr<NdiState> state, std::shared_ptr<PageFrameSink> channel,
                              std::size_t selected, asio::thread_pool& blocking, Executor ex,
                              ThreadStarter start_thread = start_worker_thread, std::uint64_t turn = 0);
void ndi_alive(NdiState& state);
void ndi_set_peaking(NdiState& state, std::uint64_t level);
void ndi_set_layout(NdiState& state, std::uint64_t layout);
// `ndi_stop`; a stop whose turn (0: one taken now) is older than an applied start changes
// nothing.
void ndi_stop(NdiState& state, std::uint64_t turn = 0);
// For the status loop: starts again the stopped receivers of the running view whose
// source has just changed, and answers which receivers are stopped (none while the view
// does not run).
std::array<bool, kMonitorSlots> follow_stopped_receivers(NdiState& state,
                                                          const std::array<bool, kMonitorSlots>& source_changed);
// The main view follows the selected channel (select_channel, run_app_commands).
void ndi_show_camera(NdiState& state, std::size_t index);

}  // namespace kelmar
