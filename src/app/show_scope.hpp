// The show flows' view of the application state.
#pragma once

#include "operations/show_ops.hpp"

#include <memory>

namespace kelmar {

struct AppState;

// The scope refers into `state`: keep the state alive while it is used.
ShowScope show_scope(const std::shared_ptr<AppState>& state);

}  // namespace kelmar
