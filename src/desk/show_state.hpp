// The open show: the show document the desk was last opened from or saved to, and
// whether the desk has changed since. The page is told with "show-state" every time
// either moves.
#pragma once

#include "core/text.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "desk/desk_file.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelmar {

// The open show's path and changed flag (at start: no path, unchanged).
struct OpenShow {
    std::optional<std::filesystem::path> path;
    bool dirty = false;
    // Counts every change marked, also while already dirty, so that a save can tell
    // whether the desk changed while it was writing.
    std::uint64_t changes = 0;
};

// What the page sees of the open show.
struct ShowState {
    std::string name;                 // the file stem, or "Untitled"
    std::optional<std::string> path;  // the path as text
    bool dirty = false;
    bool operator==(const ShowState&) const = default;
};

// The open show behind the show lock (separate from the desk lock), and where its
// events go. The shell's application state holds one.
class ShowStore {
public:
    explicit ShowStore(EventSink& events) : events_(&events) {}
    AsyncLocked<OpenShow>& show() { return show_; }
    EventSink& events() { return *events_; }
    // One save of a show at a time, so the save asked for last is the one that stays.
    AsyncMutex& save_lock() { return save_lock_; }

private:
    AsyncLocked<OpenShow> show_;
    AsyncMutex save_lock_;
    EventSink* events_;
};

// Pure; the caller holds the show lock. Text that is not UTF-8 is replaced by U+FFFD.
ShowState show_state_of(const OpenShow& show);
// {"name":…,"path":…|null,"dirty":…}, compact.
std::string show_state_to_json(const ShowState& state);
// Sends "show-state"; a failed delivery is ignored.
void emit_show_state(EventSink& events, const ShowState& state);

// Marks the show changed; emits "show-state" only when it was unchanged before.
Async<void> mark_show_dirty(ShowStore& store);
// Makes `path` (or none) the open show, unchanged; always emits "show-state".
Async<ShowState> set_show_path(ShowStore& store, std::optional<std::filesystem::path> path);
// After a save: makes `path` the open show, unchanged unless a change was marked since
// the save counted `changes_seen` (the file may lack it: the show then stays changed).
// Always emits "show-state".
Async<ShowState> set_saved_show_path(ShowStore& store, std::filesystem::path path, std::uint64_t changes_seen);
// The body of the `show_state` command.
Async<ShowState> show_state_command(ShowStore& store);

// The current UTC time as yyyy-mm-ddThh:mm:ssZ (whole seconds; a clock before 1970
// counts as 1970-01-01T00:00:00Z).
std::string utc_timestamp_now();
std::string utc_timestamp_at(std::chrono::system_clock::time_point t);

}  // namespace kelmar
