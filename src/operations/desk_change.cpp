#include "operations/desk_change.hpp"

#include <utility>

namespace kelmar {

void DeskChanges::add(const DeskChangeNotice& n)
{
    switch (n.kind) {
    case DeskChangeNotice::Kind::channel:
        if (n.channel < channels.size()) channels.set(n.channel);
        break;
    case DeskChangeNotice::Kind::all_channels: channels.set(); break;
    case DeskChangeNotice::Kind::desk: desk = true; break;
    }
}

void DeskChangeMarks::mark(const DeskChangeNotice& n)
{
    std::lock_guard lk(m_);
    if (closed_) return;
    marks_.add(n);
    if (marks_.any()) waiters_.wake_one();
}

std::optional<DeskChanges> DeskChangeMarks::take_locked()
{
    if (!marks_.any()) return std::nullopt;
    return std::exchange(marks_, DeskChanges{});
}

Async<std::optional<DeskChanges>> DeskChangeMarks::take()
{
    std::unique_lock lk(m_);
    for (;;) {
        if (auto marks = take_locked()) co_return marks;
        if (closed_) co_return std::nullopt;
        co_await waiters_.wait(lk, m_);
    }
}

std::optional<DeskChanges> DeskChangeMarks::try_take()
{
    std::lock_guard lk(m_);
    return take_locked();
}

void DeskChangeMarks::close()
{
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.wake_all();
}

}  // namespace kelmar
