/*
 * Keeps the task handles of delayed read-backs and of steppers, so that a newer command or a stop
 * can deal with a task already under way. For read-backs, postpone moves the due time of a waiting
 * task, or answers false when a new one is needed, which replace records; the task consults wake
 * and removes itself with finish. For steppers, begin gives out a ticket that keep checks against
 * the stops counted by take_task. Displaced read-back handles go back to the caller instead of
 * being aborted under the lock.
 */
#include "channel/channel_parts.hpp"

namespace kelmar {

// ---- ReadBackSchedule ------------------------------------------------------------------

bool ReadBackSchedule::postpone(ViscaInquiry kind, MonoInstant due, std::optional<TaskHandle>& ended)
{
    std::lock_guard lk(m_);
    const auto task = tasks_.find(kind);
    const auto at = due_.find(kind);
    // A missing due time means wake has already let the task go ahead, so it is too late to
    // postpone and a new task is needed.
    if (task != tasks_.end() && at != due_.end() && !task->second.finished()) {
        at->second = due;
        return true;
    }
    if (task != tasks_.end()) {
        ended = std::move(task->second);
        tasks_.erase(task);
    }
    return false;
}

std::optional<TaskHandle> ReadBackSchedule::replace(ViscaInquiry kind, TaskHandle task, MonoInstant due,
                                                    TaskHandle& self)
{
    std::lock_guard lk(m_);
    self = task;
    due_[kind] = due;
    // An existing entry is left untouched by try_emplace; its old handle is then swapped out and
    // returned.
    auto [it, inserted] = tasks_.try_emplace(kind, task);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, std::move(task));
}

ReadBackSchedule::Wake ReadBackSchedule::wake(ViscaInquiry kind, const TaskHandle& self, MonoInstant now)
{
    std::lock_guard lk(m_);
    const auto task = tasks_.find(kind);
    // The task was replaced or removed by take_all, so it is no longer the one on record.
    if (task == tasks_.end() || !(task->second == self)) return Wake{true, std::nullopt};
    const auto at = due_.find(kind);
    if (at == due_.end()) return {};
    // If a read-back due at 500 ms was postponed to 800 ms, waking at 500 answers 800 as the next
    // instant to wait for.
    if (at->second > now) return Wake{false, at->second};
    // Removing the due time makes a later postpone fail, so a command arriving from here on gets
    // its own read-back.
    due_.erase(at);
    return {};
}

void ReadBackSchedule::finish(ViscaInquiry kind, const TaskHandle& self)
{
    std::lock_guard lk(m_);
    // The handle is compared so that a replaced task ending late does not erase its successor's
    // entry.
    if (auto it = tasks_.find(kind); it != tasks_.end() && it->second == self) tasks_.erase(it);
}

std::map<ViscaInquiry, TaskHandle> ReadBackSchedule::take_all()
{
    std::lock_guard lk(m_);
    due_.clear();
    return std::exchange(tasks_, {});
}

std::size_t ReadBackSchedule::size() const
{
    std::lock_guard lk(m_);
    return tasks_.size();
}

std::optional<TaskHandle> ReadBackSchedule::task(ViscaInquiry kind) const
{
    std::lock_guard lk(m_);
    const auto it = tasks_.find(kind);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

// ---- StepperSlot -----------------------------------------------------------------------

std::optional<std::int32_t> StepperSlot::target() const
{
    std::lock_guard lk(m_);
    return target_;
}

void StepperSlot::set_target(std::optional<std::int32_t> target)
{
    std::lock_guard lk(m_);
    target_ = target;
}

void StepperSlot::clear_target_if(std::optional<std::int32_t> seen)
{
    std::lock_guard lk(m_);
    // A target set since the caller looked survives: with 12 seen and 15 now stored, nothing is
    // cleared.
    if (target_ == seen) target_.reset();
}

std::optional<std::uint64_t> StepperSlot::begin()
{
    std::lock_guard lk(m_);
    if (running_.exchange(true)) return std::nullopt;
    return stops_;
}

void StepperSlot::keep(std::uint64_t ticket, TaskHandle task)
{
    {
        std::lock_guard lk(m_);
        // A stop between begin and keep raises stops_, say from 3 to 4, so ticket 3 no longer
        // matches and the task is aborted instead of stored.
        if (ticket == stops_) {
            task_ = std::move(task);
            return;
        }
    }
    task.abort();
}

std::optional<TaskHandle> StepperSlot::task() const
{
    std::lock_guard lk(m_);
    return task_;
}

std::optional<TaskHandle> StepperSlot::take_task()
{
    std::lock_guard lk(m_);
    // Counted even when no task is stored, since a stepper may have begun without having handed
    // over its handle yet.
    ++stops_;
    return std::exchange(task_, std::nullopt);
}

}  // namespace kelmar
