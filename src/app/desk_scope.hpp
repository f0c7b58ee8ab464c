// The desk operations' view of the application state.
#pragma once

#include "operations/scope.hpp"

namespace kelmar {

struct AppState;

// Refers into `state`: keep the state alive while the scope is used.
DeskScope desk_scope(AppState& state);

}  // namespace kelmar
