#include "core/sync.hpp"

namespace kelmar {
namespace detail {

namespace {
// One registered wait. `done` is set (under the owner's mutex) by whoever completes the
// waiter first, so a late cancellation handler never touches an owner that may be gone.
struct Entry {
    std::atomic<bool> done{false};
};
}  // namespace

void WaiterSet::complete(Handler h, error_code ec)
{
    // Stored handlers post themselves to their task's executor (see wait()).
    std::move(h)(ec);
}

Async<void> WaiterSet::wait(std::unique_lock<std::mutex>& lk, std::mutex& m)
{
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [this, &lk, &m](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto entry = std::make_shared<Entry>();
            const std::uint64_t id = next_id_++;
            // Never resume the waiting task inside the waker's lock: post to its executor.
            auto ex = asio::get_associated_executor(handler);
            Handler posting = [ex, h = std::move(handler)](error_code ec) mutable {
                asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            };
            waiters_.push_back(Waiter{id, std::move(posting), entry});
            if (slot.is_connected()) {
                slot.assign([this, &m, entry, id](asio::cancellation_type) {
                    if (entry->done.load()) return;
                    std::lock_guard g(m);
                    if (entry->done.exchange(true)) return;
                    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                        if (it->id == id) {
                            Handler h = std::move(it->handler);
                            waiters_.erase(it);
                            complete(std::move(h), asio::error::operation_aborted);
                            return;
                        }
                    }
                });
            }
            lk.unlock();
        },
        asio::use_awaitable);
    // Re-taken also when the wait was aborted (the exception unwinds through here first).
    lk.lock();
}

bool WaiterSet::wake_one()
{
    while (!waiters_.empty()) {
        Waiter w = std::move(waiters_.front());
        waiters_.pop_front();
        auto e = std::static_pointer_cast<Entry>(w.entry);
        if (e && e->done.exchange(true)) continue;
        complete(std::move(w.handler), {});
        return true;
    }
    return false;
}

std::size_t WaiterSet::wake_all()
{
    std::size_t n = 0;
    while (wake_one()) ++n;
    return n;
}

}  // namespace detail

Async<AsyncMutex::Guard> AsyncMutex::lock()
{
    std::unique_lock lk(m_);
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    for (;;) {
        // A grant and an abort cannot both reach one waiter: whichever marks the
        // waiter done first wins, so a handed-over lock is never lost.
        co_await waiters_.wait(lk, m_);
        if (handed_ > 0) {
            --handed_;
            co_return Guard(this);
        }
    }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    std::lock_guard lk(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const
{
    std::lock_guard lk(m_);
    return locked_;
}

void AsyncMutex::unlock()
{
    std::lock_guard lk(m_);
    if (waiters_.wake_one()) {
        ++handed_;  // ownership passes straight to the woken task
    } else {
        locked_ = false;
    }
}

TicketLine::Ticket TicketLine::take()
{
    std::lock_guard lk(m_);
    return Ticket(this, next_++);
}

bool TicketLine::Ticket::is_turn() const
{
    if (!line_) return false;
    std::lock_guard lk(line_->m_);
    return line_->serving_ == number_;
}

Async<void> TicketLine::Ticket::wait_turn()
{
    TicketLine& line = *line_;
    std::unique_lock lk(line.m_);
    while (line.serving_ != number_) co_await line.waiters_.wait(lk, line.m_);
}

void TicketLine::end(std::uint64_t number)
{
    std::lock_guard lk(m_);
    if (number != serving_) {
        ended_early_.insert(number);
        return;
    }
    ++serving_;
    while (ended_early_.erase(serving_) > 0) ++serving_;
    // Every waiter looks again; only the one whose number came up goes on.
    waiters_.wake_all();
}

Async<void> Notify::wait()
{
    std::unique_lock lk(m_);
    if (permit_) {
        permit_ = false;
        co_return;
    }
    co_await waiters_.wait(lk, m_);
}

void Notify::notify_one()
{
    std::lock_guard lk(m_);
    if (!waiters_.wake_one()) permit_ = true;
}

void Notify::notify_all()
{
    std::lock_guard lk(m_);
    waiters_.wake_all();
}

}  // namespace kelmar
