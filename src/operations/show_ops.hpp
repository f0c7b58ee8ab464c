// The show flows: opening a show document into the desk (every channel restarted),
// saving the desk as a show, starting a new show, and opening a show named at launch.
#pragma once

#include "channel/channel.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "desk/desk_file.hpp"
#include "desk/show_state.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace kelmar {

// What the show flows act on.
struct ShowScope {
    std::span<const ChannelPtr> channels;
    DeskStore& desk;
    ShowStore& show;
    EventSink& events;
    // Hands the opened desk's tally source to the tally client; none: the tally
    // configuration only lives in the desk.
    std::function<Async<void>(const TallyConfig&)> apply_tally;
    // Tells the remote-control push that the whole desk changed.
    std::function<void()> desk_replaced;
};

// Reads the show at `path` (used as given), builds the new desk from it and the current
// one, applies it with every channel restarted, hands over the tally source, emits
// "desk-reloaded", makes the file the open show (clean; "show-state") and, when the
// show holds stored cameras, emits "camera-state-loaded". A failure to read or check
// the document changes nothing.
Async<Result<ShowState>> open_show_file(ShowScope& scope, std::filesystem::path path);

// Saves the desk as a show: at `path` (".kshw" added when its file name has no
// extension), or at the open show's path when none is given ("No show file yet — use
// Save Show As." without one). Answers the open show, clean unless the desk changed
// while the file was written.
Async<Result<ShowState>> save_show(ShowScope& scope, std::optional<std::filesystem::path> path);

// Eight default channels (all stopped), no stored camera state; everything else of the
// desk stays. Emits "desk-reloaded" and the untitled, clean show.
Async<ShowState> new_show(ShowScope& scope);

// Opens a show and reports a failure as "show-error".
Async<void> open_show_reporting(ShowScope& scope, std::filesystem::path path);

// How long a show named on the command line waits for the window before it opens.
inline constexpr std::chrono::milliseconds kLaunchShowDelay{1500};
// Waits kLaunchShowDelay (on the application clock), then open_show_reporting.
Async<void> open_show_at_launch(ShowScope& scope, std::filesystem::path path);

}  // namespace kelmar
