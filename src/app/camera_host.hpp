// The camera host of a slot that has the camera HTTP interface, looked up in the desk.
#pragma once

#include "app/app_state.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace kelmar {

// The trimmed host of channel `index` when it is an enabled obsbotTail2 channel with a
// host; nothing for any other channel and for an index of 8 or more. Holds the desk lock
// only for the copy: no camera is ever asked anything while the desk is locked.
Async<std::optional<std::string>> http_camera_host(AppState& state, std::size_t index);

}  // namespace kelmar
