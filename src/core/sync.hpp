// Waiting primitives for tasks: an async mutex (for locks held across a wait), a
// notify-one/notify-all wake-up, an unbounded queue, and a broadcast queue of fixed
// capacity whose slow receivers lose the oldest entries. Every wait can be aborted
// through the task's cancellation (TaskHandle::abort) and then throws
// operation_aborted; nothing here blocks a thread.
#pragma once

#include "core/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>

namespace kelmar {

namespace detail {

// Handlers waiting for a condition guarded by the owner's std::mutex. Register under
// that mutex; wake under it too (handlers are posted, never run inline).
class WaiterSet {
public:
    using Handler = asio::any_completion_handler<void(error_code)>;

    // Suspends the calling task until woken (success) or aborted (operation_aborted).
    // `lk` must hold `m`, the owner's mutex; it is released while the task waits.
    Async<void> wait(std::unique_lock<std::mutex>& lk, std::mutex& m);

    // Wake one or all waiters with success. Caller holds the owner's mutex.
    bool wake_one();
    std::size_t wake_all();
    bool empty() const { return waiters_.empty(); }

private:
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        std::shared_ptr<void> entry;  // completion flag shared with the cancel handler
    };
    static void complete(Handler h, error_code ec);
    std::list<Waiter> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// A mutex for tasks. lock() suspends the task (never the thread) until the lock is
// granted, in request order. The guard unlocks on destruction.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept
        {
            if (this != &o) { unlock(); m_ = std::exchange(o.m_, nullptr); }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock()
        {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    Async<Guard> lock();
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    void unlock();
    mutable std::mutex m_;
    bool locked_ = false;
    std::uint64_t handed_ = 0;   // grants made by unlock() that the waiter has not yet taken
    detail::WaiterSet waiters_;
};

// Turns given in the order they were asked for. take() never waits, so the order of the
// calls to take() is the order of the turns, however the tasks that hold the tickets are
// scheduled afterwards. A ticket's turn ends when the ticket is destroyed; a ticket
// destroyed before its turn (its task aborted or never started) gives way.
class TicketLine {
public:
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : line_(std::exchange(o.line_, nullptr)), number_(o.number_) {}
        Ticket& operator=(Ticket&& o) noexcept
        {
            if (this != &o) {
                finish();
                line_ = std::exchange(o.line_, nullptr);
                number_ = o.number_;
            }
            return *this;
        }
        ~Ticket() { finish(); }

        bool valid() const { return line_ != nullptr; }
        // True once every earlier ticket has ended.
        bool is_turn() const;
        // Waits until it is this ticket's turn.
        Async<void> wait_turn();
        // Ends the turn (or gives way) now.
        void finish()
        {
            if (line_) std::exchange(line_, nullptr)->end(number_);
        }

    private:
        friend class TicketLine;
        Ticket(TicketLine* line, std::uint64_t number) : line_(line), number_(number) {}
        TicketLine* line_ = nullptr;
        std::uint64_t number_ = 0;
    };

    Ticket take();

private:
    void end(std::uint64_t number);
    mutable std::mutex m_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> ended_early_;  // tickets that ended before their turn came
    detail::WaiterSet waiters_;
};

// A wake-up: notify_one() wakes one waiting task or, when none waits, leaves one
// pending wake-up for the next wait(); notify_all() wakes every waiting task.
class Notify {
public:
    Async<void> wait();
    void notify_one();
    void notify_all();

private:
    std::mutex m_;
    bool permit_ = false;
    detail::WaiterSet waiters_;
};

// A value behind an AsyncMutex: the value is reachable only through the access object
// that holds the lock.
template <class T>
class AsyncLocked {
public:
    class Access {
    public:
        Access(AsyncMutex::Guard g, T& v) : guard_(std::move(g)), value_(&v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { guard_.unlock(); }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    AsyncLocked() = default;
    explicit AsyncLocked(T v) : value_(std::move(v)) {}

    Async<Access> lock()
    {
        auto g = co_await mutex_.lock();
        co_return Access(std::move(g), value_);
    }
    // Copy taken under the lock.
    Async<T> copy()
    {
        auto a = co_await lock();
        co_return *a;
    }
    // For start-up and tests, when no task can hold the lock.
    std::optional<Access> try_lock()
    {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Access(std::move(*g), value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

// Multi-producer queue that never blocks its senders. pop() waits for an item and
// answers nothing once the queue is closed and drained.
template <class T>
class UnboundedQueue {
public:
    // False when the queue is closed (the item is dropped).
    bool push(T item)
    {
        std::lock_guard lk(m_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        waiters_.wake_one();
        return true;
    }

    Async<std::optional<T>> pop()
    {
        std::unique_lock lk(m_);
        for (;;) {
            if (!items_.empty()) {
                T v = std::move(items_.front());
                items_.pop_front();
                co_return std::optional<T>(std::move(v));
            }
            if (closed_) co_return std::nullopt;
            co_await waiters_.wait(lk, m_);
        }
    }

    // Waits until an item is there or the queue is closed, taking nothing: a wait that can
    // be raced against another and lose without losing an item.
    Async<void> wait_ready()
    {
        std::unique_lock lk(m_);
        while (items_.empty() && !closed_) co_await waiters_.wait(lk, m_);
    }

    std::optional<T> try_pop()
    {
        std::lock_guard lk(m_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

    void close()
    {
        std::lock_guard lk(m_);
        closed_ = true;
        waiters_.wake_all();
    }

    bool closed() const
    {
        std::lock_guard lk(m_);
        return closed_;
    }

    std::size_t size() const
    {
        std::lock_guard lk(m_);
        return items_.size();
    }

private:
    mutable std::mutex m_;
    std::deque<T> items_;
    bool closed_ = false;
    detail::WaiterSet waiters_;
};

// Fixed-capacity broadcast: every receiver sees every item sent after it subscribed,
// unless it falls more than `capacity` items behind, in which case it loses the oldest
// ones (counted in lost()). Senders never wait.
template <class T>
class BroadcastQueue {
    struct Shared {
        std::mutex m;
        std::size_t capacity;
        std::deque<T> ring;          // items with sequence numbers first_seq .. next_seq-1
        std::uint64_t first_seq = 0;
        std::uint64_t next_seq = 0;
        bool closed = false;
        std::size_t receivers = 0;
        detail::WaiterSet waiters;
    };

public:
    explicit BroadcastQueue(std::size_t capacity) : s_(std::make_shared<Shared>())
    {
        s_->capacity = capacity == 0 ? 1 : capacity;
    }

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), lost_(o.lost_) {}
        Receiver& operator=(Receiver&& o) noexcept
        {
            release();
            s_ = std::move(o.s_);
            next_ = o.next_;
            lost_ = o.lost_;
            return *this;
        }
        ~Receiver() { release(); }

        // The next item, or nothing once the queue is closed and this receiver has
        // seen everything.
        Async<std::optional<T>> recv()
        {
            std::unique_lock lk(s_->m);
            for (;;) {
                if (next_ < s_->first_seq) {
                    lost_ += s_->first_seq - next_;
                    next_ = s_->first_seq;
                }
                if (next_ < s_->next_seq) {
                    T v = s_->ring[static_cast<std::size_t>(next_ - s_->first_seq)];
                    ++next_;
                    co_return std::optional<T>(std::move(v));
                }
                if (s_->closed) co_return std::nullopt;
                co_await s_->waiters.wait(lk, s_->m);
            }
        }

        // The next item when one is there now (nothing otherwise), counting losses as
        // recv() does.
        std::optional<T> try_recv()
        {
            std::lock_guard lk(s_->m);
            catch_up();
            if (next_ >= s_->next_seq) return std::nullopt;
            return s_->ring[static_cast<std::size_t>(next_++ - s_->first_seq)];
        }

        // Waits until an item is there or the queue is closed, taking nothing (safe to race
        // against another wait).
        Async<void> wait_ready()
        {
            std::unique_lock lk(s_->m);
            while (next_ >= s_->next_seq && !s_->closed) co_await s_->waiters.wait(lk, s_->m);
        }

        // Drops every item sent so far, without counting them as lost.
        void skip_to_end()
        {
            std::lock_guard lk(s_->m);
            next_ = s_->next_seq;
        }

        // True once the queue is closed and this receiver has seen everything.
        bool finished() const
        {
            std::lock_guard lk(s_->m);
            return s_->closed && next_ >= s_->next_seq;
        }

        std::uint64_t lost() const { return lost_; }

    private:
        friend class BroadcastQueue;
        Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
        void catch_up()
        {
            if (next_ < s_->first_seq) {
                lost_ += s_->first_seq - next_;
                next_ = s_->first_seq;
            }
        }
        void release()
        {
            if (s_) {
                std::lock_guard lk(s_->m);
                --s_->receivers;
            }
            s_.reset();
        }
        std::shared_ptr<Shared> s_;
        std::uint64_t next_ = 0;
        std::uint64_t lost_ = 0;
    };

    Receiver subscribe()
    {
        std::lock_guard lk(s_->m);
        ++s_->receivers;
        return Receiver(s_, s_->next_seq);
    }

    // Answers the number of receivers subscribed at the time of sending.
    std::size_t send(T item)
    {
        std::lock_guard lk(s_->m);
        if (s_->closed) return 0;
        s_->ring.push_back(std::move(item));
        ++s_->next_seq;
        while (s_->ring.size() > s_->capacity) {
            s_->ring.pop_front();
            ++s_->first_seq;
        }
        s_->waiters.wake_all();
        return s_->receivers;
    }

    void close()
    {
        std::lock_guard lk(s_->m);
        s_->closed = true;
        s_->waiters.wake_all();
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace kelmar
