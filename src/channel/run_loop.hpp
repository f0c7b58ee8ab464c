// The long-lived task of an enabled channel: report "connecting", open the connection
// that the channel's protocol kind calls for, keep the camera's state fresh, notice the
// loss, report it and try again after a growing back-off (5, 10, 20, 40, then 60 s; 5 s
// again after a connection that had reached "online"). It never ends by itself; only
// stop_channel aborts it.
//
// Which connection a protocol kind uses is a column of its row (desk/protocol_kinds.hpp);
// the function of each connection is one table of the engine, both complete at build
// time. A test gives one channel a stand-in through its stand_ins.
#pragma once

#include "channel/channel.hpp"
#include "transport/visca_carrier.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kelmar {

inline constexpr std::chrono::seconds kBackoffFirst{5};
inline constexpr std::chrono::seconds kBackoffMax{60};
// Cadence of the VISCA poll rounds, measured from the end of one round's publish.
inline constexpr std::chrono::milliseconds kViscaPollInterval{1800};
// Each channel's rounds start index × this after its first, so eight channels spread out.
inline constexpr std::chrono::milliseconds kViscaPollStagger{225};
// The OBSBOT cameras' OSC port.
inline constexpr std::uint16_t kChannelOscPort = 57110;

// The engine's connection of a protocol kind (never empty): the VISCA connection for
// the VISCA kinds, and the ONVIF, AW and HC ROP connections for theirs.
using ChannelConnectionFn = Async<bool> (*)(ChannelPtr channel, ChannelConfig config);
ChannelConnectionFn channel_connection_for(ProtocolKind kind);

// The next wait after `current`: twice as long, at most 60 s.
Clock::duration next_backoff(Clock::duration current);

// The task body; runs until aborted.
Async<void> channel_run_loop(ChannelPtr channel);

// One VISCA connection attempt of the loop (obsbotTail2, genericVisca, katoVision,
// obsbotTailAir): set-up, first inquiry, "online", poll rounds, loss. Answers whether it
// reached "online".
Async<bool> run_visca_connection(ChannelPtr channel, ChannelConfig config);

// The link carrier of a configured VISCA transport.
ViscaCarrierKind visca_carrier_of(ViscaTransport transport);
// The carrier a VISCA protocol kind uses: the OBSBOT kinds always VISCA over IP.
ViscaCarrierKind visca_carrier_for(const ChannelConfig& config);

}  // namespace kelmar
