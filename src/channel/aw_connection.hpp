// The run loop's connection to a Panasonic AW camera (`aw_poll`): check that the camera
// answers, find out which of its two command sets it speaks, offer the client to the
// executor through the channel's AW slot, report "online", then poll the camera's state
// in cycles 1.8 s apart until its automatic-iris query has failed three times in a row.
#pragma once

#include "channel/aw_actions.hpp"  // kAwColorTemperatures: the older command set reads and writes its indices
#include "channel/channel.hpp"
#include "transport/aw.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// The pause after each cycle (clock time).
inline constexpr std::chrono::milliseconds kAwPollPause{1800};
// Failures in a row of a cycle's first query that end the connection period.
inline constexpr int kAwLostAfter = 3;


// One query of a cycle.
struct AwQuery {
    AwEndpoint endpoint;
    std::string_view command;  // aw_ptz commands without their '#'
};
// The cycle's queries after the first ("QRS"), in the order they are sent.
const std::vector<AwQuery>& aw_poll_queries(bool legacy);

// The replies of one cycle by command ("QRS", "GZ", ...); a failed query is absent.
using AwReplies = std::map<std::string, std::string, std::less<>>;

// Which fields the operator holds in this cycle.
struct AwHeld {
    bool gain = false;
    bool shutter = false;  // the older set's shutter label
    bool saturation = false;
    bool color_temperature = false;
    bool iris = false;
    bool red = false;
    bool blue = false;
    bool brightness = false;
    bool wb_mode = false;
};
AwHeld aw_held_fields(CameraChannel& channel);

// Writes what the replies say into the state (under the caller's state lock) and the
// channel's AW values (stored gain, format value, shutter step).
void apply_aw_replies(CameraChannel& channel, ChannelState& state, const AwReplies& replies, bool legacy,
                      const AwHeld& held);

// One connection period. Answers true when it had been online and the camera stopped
// answering, false when the first check failed. `request_limit` bounds each request
// (tests shorten it).
Async<bool> aw_poll(ChannelPtr channel, ChannelConfig config);
Async<bool> aw_poll(ChannelPtr channel, ChannelConfig config, HttpDuration request_limit);

}  // namespace kelmar
