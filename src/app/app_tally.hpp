// The tally hub as the application wires it: its notify callback tells every window and
// the remote-control push; the page's tally commands; and the start-up apply.
#pragma once

#include "core/runtime.hpp"
#include "operations/desk_change.hpp"
#include "platform/shell.hpp"
#include "tally/hub.hpp"

#include <memory>

namespace kelmar {

struct AppState;

// Emits "tally" with the snapshot to every window, then marks all channels changed for
// the remote-control push (every channel message carries its camera's tally).
void emit_tally_event(AppHandle& app, DeskChangeMarks* push, const TallySnapshot& snapshot);

// The hub of the application, client tasks on the application's run time.
std::shared_ptr<TallyHub> make_app_tally_hub(AppHandle& app, std::shared_ptr<DeskChangeMarks> push);

// Stores `config` as the desk's tally source (nothing else of the desk is written back),
// saves desk.json, then makes it the source in force. The open show is not marked
// changed. Holds the desk's change lock throughout, so the desk and the hub end with the
// same source when two of these overlap.
Async<void> apply_tally(AppState& state, TallyConfig config);

// An opened show's tally source becomes the one in force (the show has put it into the
// desk already).
Async<void> apply_opened_tally(AppState& state, TallyConfig config);

}  // namespace kelmar
