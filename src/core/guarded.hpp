// Guarded<T>: one value and the lock that guards it, reached only through operations.
#pragma once

#include <mutex>
#include <utility>

namespace kelmar {

// A value behind a short lock that is never held across a wait: the house's way for a
// field that several threads or tasks share. A shared object (a channel's connection, say)
// is taken out as a shared reference and used after the lock is released.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T get() const
    {
        std::lock_guard lk(m_);
        return value_;
    }
    void set(T value)
    {
        std::lock_guard lk(m_);
        value_ = std::move(value);
    }
    // Puts `value` in and answers what was there.
    T exchange(T value)
    {
        std::lock_guard lk(m_);
        return std::exchange(value_, std::move(value));
    }
    // Empties the slot and answers what was there.
    T take() { return exchange(T{}); }
    // Runs `f(T&)` under the lock and answers its result; `f` must not wait or take
    // another lock of the same owner.
    template <class F>
    decltype(auto) with(F&& f)
    {
        std::lock_guard lk(m_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex m_;
    T value_{};
};

}  // namespace kelmar
