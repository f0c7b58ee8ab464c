// The parts of a camera channel that several tasks share, each behind a lock of its own
// that no caller sees: callers ask for operations, so no caller can forget a lock, take
// two at once or leave a pair of fields half changed.
#pragma once

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/runtime.hpp"
#include "transport/visca_codec.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace kelmar {

using MonoInstant = Clock::time_point;

// The read-back of each kind: its task and when it is due (app_clock()). A newer command
// for a kind whose read-back still sleeps moves the due time instead of ending the task
// and starting another.
class ReadBackSchedule {
public:
    // When the kind's read-back still sleeps (its task runs and has a due time), it is now
    // due at `due` and the answer is true. Otherwise false, and an earlier read-back of the
    // kind (ended or past its sleep) leaves the schedule into `ended` for the caller to
    // abort.
    bool postpone(ViscaInquiry kind, MonoInstant due, std::optional<TaskHandle>& ended);
    // Keeps `task` as the kind's read-back, due at `due`, and answers the one it replaced.
    // `self` is the task's own copy of its handle, which it hands to wake() and finish():
    // set here, under the lock those read it with.
    std::optional<TaskHandle> replace(ViscaInquiry kind, TaskHandle task, MonoInstant due, TaskHandle& self);

    // What a read-back task does when it wakes: end (another read-back has replaced it),
    // sleep on until the due time a newer command set, or read now (its due time leaves).
    struct Wake {
        bool replaced = false;
        std::optional<MonoInstant> later;
    };
    Wake wake(ViscaInquiry kind, const TaskHandle& self, MonoInstant now);
    // The task is done: its entry leaves, unless a newer read-back has replaced it.
    void finish(ViscaInquiry kind, const TaskHandle& self);
    // Every read-back, for a stop to abort; the schedule is then empty.
    std::map<ViscaInquiry, TaskHandle> take_all();

    std::size_t size() const;
    std::optional<TaskHandle> task(ViscaInquiry kind) const;

private:
    mutable std::mutex m_;
    std::map<ViscaInquiry, TaskHandle> tasks_;
    // An entry leaves when its task wakes for good.
    std::map<ViscaInquiry, MonoInstant> due_;
};

// One stepper of a kind per channel: the target it walks to, whether a run goes on, and
// the run's task. The flag is taken with begin() and the task kept with keep(); a stop
// that comes between the two ends the task at keep(), so no stepper outlives a stop.
class StepperSlot {
public:
    explicit StepperSlot(std::optional<std::int32_t> target = std::nullopt) : target_(target) {}

    std::optional<std::int32_t> target() const;
    void set_target(std::optional<std::int32_t> target);
    // Empties the target unless it has changed from `seen` (a target set while the run
    // ended stays for the next run).
    void clear_target_if(std::optional<std::int32_t> seen);

    // Whether a run goes on (polling of the field pauses meanwhile).
    bool running() const { return running_.load(); }
    // Takes the running flag for a new run unless one goes on; the answer is the ticket to
    // keep the run's task with.
    std::optional<std::uint64_t> begin();
    // Keeps the run's task so that a stop can end it; a stop since begin() aborts it here.
    void keep(std::uint64_t ticket, TaskHandle task);
    // The run ends: the flag is cleared.
    void end_run() { running_.store(false); }
    // A run that has just ended goes on for a target that moved meanwhile, unless another
    // run has taken the flag: answers whether it took it.
    bool resume() { return !running_.exchange(true); }
    // For a stop: the task of the run, if any; a run begun and not kept yet is ended when
    // it is kept.
    std::optional<TaskHandle> take_task();
    // Sets the flag without a run: a stop clears it once the task has ended; tests stand a
    // run in.
    void set_running(bool on) { running_.store(on); }
    // The last run's task (it may have ended).
    std::optional<TaskHandle> task() const;

private:
    mutable std::mutex m_;
    std::optional<std::int32_t> target_;
    std::optional<TaskHandle> task_;  // the last run's; one that has ended stays until the next
    std::uint64_t stops_ = 0;
    std::atomic<bool> running_{false};
};

}  // namespace kelmar
