// The background tasks that move values some VISCA cameras will not take in one
// command: the shutter stepper (walks the camera's shutter to its slot's target, trying the
// direct command first), the gain stepper (one gain step at a time, waiting for the
// camera to move) and the OSC ISO task of OBSBOT cameras. One stepper of each kind per
// channel: the starters (action_paths.hpp) take the slot's running flag and keep the
// task in the slot (StepperSlot), so a channel stop ends them.
#pragma once

#include "channel/channel.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelmar {

// Gain waits this long before each read-back, at most this many read-backs a step, and
// takes at most this many steps in one run.
inline constexpr std::chrono::milliseconds kGainReadBackWait{250};
inline constexpr int kGainReadBacksPerStep = 12;
inline constexpr int kGainStepsPerRun = 40;
// The field stays held this long after a stepper run.
inline constexpr std::chrono::milliseconds kStepperFinalHold{300};
// The OSC ISO task sends this long after the last ISO change.
inline constexpr std::chrono::milliseconds kOscIsoDelay{120};

// The shutter label of a code for the protocol kind (katoVision: the slow-shutter table);
// a code outside its table gives "—".
std::string stepper_shutter_label(ProtocolKind kind, std::int32_t code);

// Walks the camera's shutter to the shutter slot's target while the target keeps moving; reports a
// target it could not reach in lastError.
Async<void> shutter_stepper_task(ChannelPtr channel, std::shared_ptr<ViscaLink> link);

// Walks the camera's gain to the gain slot's target one step at a time.
Async<void> gain_stepper_task(ChannelPtr channel, std::shared_ptr<ViscaLink> link);

// Sends the newest ISO (osc_iso_target) through OSC after a short wait.
Async<void> osc_iso_task(ChannelPtr channel, std::shared_ptr<OscSocket> osc);

}  // namespace kelmar
