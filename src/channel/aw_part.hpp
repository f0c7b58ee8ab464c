// The AW family's part of a channel: its connection slot and the values that its poll
// (aw_connection.hpp) reads and its rows and actions (aw_actions.hpp) use.
#pragma once

#include "channel/channel_parts.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelmar {

class AwClient;

struct AwChannelPart {
    Guarded<std::shared_ptr<AwClient>> client;
    // Last shutter step read, and the table selector that goes with it.
    std::atomic<std::int32_t> aw_shutter_value{0};
    std::atomic<std::int32_t> aw_shutter_mode{0};
    // Last manual gain (128 stands for automatic gain on this protocol).
    std::atomic<std::int32_t> aw_gain{8};
    // The camera answers only the older command set.
    std::atomic<bool> aw_legacy{false};
};

}  // namespace kelmar
