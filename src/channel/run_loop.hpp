// The long-lived task of an enabled channel: report "connecting", open the connection
// that the channel's protocol kind calls for, keep the camera's state fresh, notice the
// loss, report it and try again after a growing back-off (5, 10, 20, 40, then 60 s; 5 s
// again after a connection that had reached "online"). It never ends by itself; only
// stop_channel aborts it.
//
// The VISCA connection is built in here. The ONVIF, HC ROP and Panasonic AW connections
// and the card-record watch of OBSBOT Tail 2 cameras live with their protocol code and
// plug in through set_channel_connection and set_card_record_watch (the application
// installs them at start-up).
#pragma once

#include "channel/channel.hpp"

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

// One connection attempt of a protocol kind: runs until the connection has failed or
// been lost (having set the status), and answers whether it had reached "online".
using ChannelConnection = std::function<Async<bool>(ChannelPtr channel, ChannelConfig config)>;
// Installs the connection of a non-VISCA protocol kind (onvif, panasonicHcRop,
// panasonicAW); an empty function removes it. VISCA kinds always use the built-in one.
void set_channel_connection(ProtocolKind kind, ChannelConnection connection);

// The card-record watch of obsbotTail2 channels: started once the VISCA link is online
// (trimmed host, channel), aborted when it is lost and by stop_channel.
using CardRecordWatch = std::function<Async<void>(std::string host, ChannelPtr channel)>;
void set_card_record_watch(CardRecordWatch watch);

// Tests shorten the exchange deadline of the VISCA links that channels open (nothing
// keeps the system's 800 ms).
void set_channel_visca_exchange_deadline(std::optional<std::chrono::steady_clock::duration> deadline);

// The next wait after `current`: twice as long, at most 60 s.
Clock::duration next_backoff(Clock::duration current);

// The task body; runs until aborted.
Async<void> channel_run_loop(ChannelPtr channel);

// One VISCA connection attempt of the loop (obsbotTail2, genericVisca, katoVision,
// obsbotTailAir): set-up, first inquiry, "online", poll rounds, loss. Answers whether it
// reached "online".
Async<bool> run_visca_connection(ChannelPtr channel, ChannelConfig config);

// The carrier a VISCA protocol kind uses: the OBSBOT kinds always VISCA over IP.
ViscaTransport visca_carrier_for(const ChannelConfig& config);

}  // namespace kelmar
