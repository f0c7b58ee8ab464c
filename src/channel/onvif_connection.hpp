// The run loop's connection to an ONVIF camera: find its services and media profile,
// keep the session in the channel's ONVIF slot for the command paths, report "online",
// then read the position and the picture settings every 2 s until four position reads
// in a row have failed.
#pragma once

#include "channel/channel.hpp"
#include "transport/onvif.hpp"

#include <chrono>

namespace kelmar {

// The pause between two poll rounds (clock time).
inline constexpr std::chrono::seconds kOnvifPollInterval{2};
// Position reads failed in a row that count as a lost camera.
inline constexpr int kOnvifLostAfter = 4;

// One connection attempt; answers whether it reached "online".
Async<bool> run_onvif_connection(ChannelPtr channel, ChannelConfig config);

// The state changes of one successful position read (under the caller's state lock).
void apply_onvif_position(ChannelState& state, const OnvifPosition& position);
// The state changes of one readable picture-settings read (under the caller's state
// lock); the white-balance flag of the channel is the caller's.
void apply_onvif_imaging(ChannelState& state, const OnvifImagingSettings& settings);

}  // namespace kelmar
