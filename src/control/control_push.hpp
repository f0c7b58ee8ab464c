// Remote-control clients are told, not polled: the push task takes the desk-change marks,
// rebuilds the messages they name and sends each on the push broadcast only when its text
// differs from the last one sent for the same thing.
#pragma once

#include "control/control_scope.hpp"
#include "control/control_server.hpp"

namespace kelmar {

// One pass over marks already taken: the changed channel messages in ascending channel
// order, then the desk message. Answers how many texts were sent.
Async<std::size_t> push_changes_once(const ControlScope& scope, ControlServer& server, const DeskChanges& changes);

// The task: one pass per burst of marks (marks set while a pass is built make the next
// pass). Ends when the marks are closed.
Async<void> push_desk_changes(ControlScope scope, std::shared_ptr<ControlServer> server);

}  // namespace kelmar
