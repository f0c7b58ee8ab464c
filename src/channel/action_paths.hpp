// The executor's actions whose work spans several commands, protocols, timers or tasks:
// ISO, red and blue gain, the red/blue white-balance mode, automatic focus, focus
// position, operator interaction, the start of the shutter stepper and the reliable VISCA
// stop. The AW family's own paths are in aw_actions.hpp.
//
// Where an operation serves several protocols it chooses by which connection slot of the
// channel is filled at that moment. Each writes the value it expects into the state
// before it talks to the camera; failures end up in lastError and requestsFailed, never
// in the caller. Operations that talk to the camera are tasks (Async); the others only
// take the channel's short locks.
#pragma once

#include "channel/channel.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelmar {

// Shutter codes the stepper walks within: katoVision cameras count their slow-shutter
// table 0..11, the others the shutter table 9..34.
std::int32_t clamp_shutter_code(ProtocolKind kind, std::int32_t code);

// How long the poll pauses around these paths.
inline constexpr std::chrono::seconds kIsoPollHoldoff{2};
inline constexpr std::chrono::seconds kGainStepperPollHoldoff{3};
inline constexpr std::chrono::milliseconds kShutterStepperPollHoldoff{1500};
inline constexpr std::chrono::seconds kStopPollHoldoff{2};
// The focus position is read back this long after switching to manual focus.
inline constexpr std::chrono::milliseconds kManualFocusReadDelay{150};
// A VISCA stop that goes unanswered is sent again, this many attempts in all.
inline constexpr int kStopAttempts = 4;

// ISO rounded to hundreds, 100..6400. ONVIF: the gain (0..15). Otherwise OBSBOT cameras
// get it through OSC a moment later, and other VISCA cameras through the gain stepper.
Async<void> apply_iso_action(ChannelPtr channel, std::int32_t iso);

// AW: always (OSG:39/3A, or ORI/OBI on the older command set). Other cameras only in the
// red/blue white-balance mode: ONVIF CrGain/CbGain, or the VISCA direct gain (coalesced
// per colour like any command with a read-back kind).
Async<void> apply_rb_gain_action(ChannelPtr channel, std::int32_t value, bool red);

// Enters the red/blue white-balance mode (wbMode 16) and sends manual mode, red and blue.
Async<void> apply_wb_mode_action(ChannelPtr channel);

// AW "OAF:", or the VISCA focus mode; after switching a VISCA camera to manual the
// position the lens stopped at is read 150 ms later.
Async<void> apply_focus_auto_action(ChannelPtr channel, bool automatic);

// VISCA only: the focus position 0..100.
Async<void> apply_focus_position_action(ChannelPtr channel, std::int32_t position);

// An operator gesture (a slider drag) starts (on) or ends (off). When the last open
// gesture ends, every field commanded during the gestures is read back 1.2 s later.
void set_interacting(const ChannelPtr& channel, bool on);

// Sets the shutter target and starts the shutter stepper unless it runs already (it
// then walks to the new target).
void start_shutter_stepper(const ChannelPtr& channel, std::int32_t code);

// A VISCA stop (zoom or pan/tilt): never dropped for a later command, and sent again
// while the camera does not answer, up to four attempts.
Async<void> send_visca_stop(ChannelPtr channel, ViscaBytes packet);

}  // namespace kelmar
