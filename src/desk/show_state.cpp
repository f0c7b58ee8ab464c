/*
 * Tracks the path and unsaved-changes flag of the open show and announces them as a "show-state"
 * event. Functions that change the OpenShow lock it, edit it and copy a ShowState inside the lock,
 * then emit once the lock is released, so event delivery does not run while it is held. UTC
 * timestamps are formatted here too.
 */
#include "desk/show_state.hpp"

#include "core/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace kelmar {


ShowState show_state_of(const OpenShow& show)
{
    ShowState s;
    s.dirty = show.dirty;
    s.name = "Untitled";
    if (show.path) {
        s.path = utf8_lossy(show.path->native());
        // The last component names the show, also when the path ends in "/" or "/."
        // ("/shows/" is "shows"); "..", the root and an empty path name none.
        std::string_view text = show.path->native();
        // Strips endings one at a time: "/shows/./" becomes "/shows/.", then "/shows". The size
        // test keeps the root "/" from becoming empty.
        for (;;) {
            if (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
            else if (text.ends_with("/.")) text.remove_suffix(2);
            else break;
        }
        std::filesystem::path file = std::filesystem::path(text).filename();
        if (!file.empty() && file != "." && file != "..") s.name = utf8_lossy(file.stem().native());
    }
    return s;
}

std::string show_state_to_json(const ShowState& state)
{
    nlohmann::ordered_json j;
    j["name"] = state.name;
    j["path"] = state.path ? nlohmann::ordered_json(*state.path) : nlohmann::ordered_json(nullptr);
    j["dirty"] = state.dirty;
    return write_json_compact(j);
}

void emit_show_state(EventSink& events, const ShowState& state)
{
    try {
        events.emit_event("show-state", show_state_to_json(state));
    } catch (...) {
        // Delivery failures are ignored.
    }
}

Async<void> mark_show_dirty(ShowStore& store)
{
    ShowState state;
    {
        auto show = co_await store.show().lock();
        // Counted even when the show is already dirty, because set_saved_show_path compares this
        // number; the event goes out only on the change from clean to dirty.
        ++show->changes;
        if (show->dirty) co_return;
        show->dirty = true;
        state = show_state_of(*show);
    }
    emit_show_state(store.events(), state);
}

Async<ShowState> set_show_path(ShowStore& store, std::optional<std::filesystem::path> path)
{
    ShowState state;
    {
        auto show = co_await store.show().lock();
        show->path = std::move(path);
        show->dirty = false;
        state = show_state_of(*show);
    }
    emit_show_state(store.events(), state);
    co_return state;
}

Async<ShowState> set_saved_show_path(ShowStore& store, std::filesystem::path path, std::uint64_t changes_seen)
{
    ShowState state;
    {
        auto show = co_await store.show().lock();
        show->path = std::move(path);
        // A change made while the save was running keeps the show dirty: with changes_seen 5 and a
        // count now at 6, the file lacks the sixth change.
        show->dirty = show->changes != changes_seen;
        state = show_state_of(*show);
    }
    emit_show_state(store.events(), state);
    co_return state;
}

Async<ShowState> show_state_command(ShowStore& store)
{
    auto show = co_await store.show().lock();
    co_return show_state_of(*show);
}

std::string utc_timestamp_at(std::chrono::system_clock::time_point t)
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Times before 1970 become 1970-01-01T00:00:00Z.
    if (secs < 0) secs = 0;
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string utc_timestamp_now() { return utc_timestamp_at(std::chrono::system_clock::now()); }

}  // namespace kelmar
