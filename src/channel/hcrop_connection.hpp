// The run loop's connection to a Panasonic HC ROP camcorder: open the session from the
// channel's configuration, keep it in the channel's HC ROP slot for the action path,
// report "online", then every 1.8 s ask the camera for eight controls and fold their
// answers, with the readings the session's own tasks keep (telemetry, replies), into the
// channel state. Three rounds in a row without any answer end the connection.
#pragma once

#include "channel/channel.hpp"
#include "transport/hcrop.hpp"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace kelmar {

inline constexpr std::chrono::milliseconds kHcRopPollPause{1800};
inline constexpr int kHcRopLostAfter = 3;
// How long stopping a channel waits for the farewell ("$Connect:=Off") to a camera: the
// session is still closed behind it, but configuration changes and show opening do not
// wait for a camera that has stopped taking data.
inline constexpr std::chrono::milliseconds kHcRopFarewellLimit{1000};

// The controls asked every round, in order.
inline constexpr std::array<std::string_view, 8> kHcRopPolledControls{"Irs",   "AIrsSw", "WBalSel", "RGain",
                                                                      "BGain", "MPed",   "AFcSw",   "NdFil"};

// A round's answers by control name; a control whose query failed is absent.
using HcRopAnswers = std::map<std::string, std::string, std::less<>>;

// Which of the fields the round writes the operator holds.
struct HcRopHeld {
    bool red = false;
    bool blue = false;
    bool brightness = false;
    bool focus_mode = false;
};

// The focus label of a distance in metres: "∞" from 1600 m, "{}cm" below 1 m, else
// "{:.1} m".
std::string hcrop_focus_label(double metres);

// One answered round's changes (under the caller's state lock).
void apply_hcrop_round(ChannelState& state, const HcRopAnswers& answers, const HcRopReadings& readings,
                       const HcRopHeld& held);

// One connection attempt; answers whether it reached "online".
Async<bool> run_hcrop_connection(ChannelPtr channel, ChannelConfig config);

// "$Connect:=Off" and the session's end, waited for at most `limit`; what is left of it
// finishes in the background.
Async<void> hcrop_farewell(Executor ex, HcRopSessionPtr session,
                           std::chrono::steady_clock::duration limit = kHcRopFarewellLimit);

}  // namespace kelmar
