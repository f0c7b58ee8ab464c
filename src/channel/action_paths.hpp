// The executor's actions whose work spans several commands, protocols, timers or tasks:
// ISO, red and blue gain, the red/blue white-balance mode, the AW colour temperature,
// automatic focus, focus position, operator interaction, the start of the shutter
// stepper, the reliable VISCA stop, the AW command with a field hold, and two state
// writes of the AW paths.
//
// Where an operation serves several protocols it chooses by which connection slot of the
// channel is filled at that moment. Each writes the value it expects into the state
// before it talks to the camera; failures end up in lastError and requestsFailed, never
// in the caller. Operations that talk to the camera are tasks (Async); the others only
// take the channel's short locks.
#pragma once

#include "channel/channel.hpp"
#include "transport/aw.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelmar {

// The colour temperatures (kelvin) of the AW colour-temperature steps 0..120.
inline constexpr std::array<std::int32_t, 121> kAwColorTemperatures{
    2000,  2010,  2020,  2040,  2050,  2070,  2080,  2090, 2110, 2120, 2140, 2150, 2170, 2180, 2200, 2210,
    2230,  2240,  2260,  2280,  2300,  2310,  2330,  2340, 2360, 2380, 2400, 2420, 2440, 2460, 2480, 2500,
    2520,  2540,  2560,  2600,  2620,  2640,  2680,  2700, 2720, 2740, 2780, 2800, 2820, 2850, 2870, 2920,
    2950,  2970,  3000,  3020,  3070,  3100,  3120,  3150, 3200, 3250, 3270, 3330, 3360, 3420, 3450, 3510,
    3570,  3600,  3660,  3720,  3780,  3840,  3870,  3930, 3990, 4050, 4110, 4170, 4240, 4320, 4360, 4440,
    4520,  4600,  4680,  4760,  4840,  4920,  5000,  5100, 5200, 5300, 5400, 5500, 5600, 5750, 5850, 6000,
    6150,  6300,  6450,  6650,  6800,  7000,  7150,  7400, 7600, 7800, 8100, 8300, 8600, 8900, 9200, 9600,
    10000, 10500, 11000, 11500, 12000, 12500, 13000, 14000, 15000,
};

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
// An AW field is held this long after its command is issued and again after its answer.
inline constexpr std::chrono::seconds kAwFieldHold{3};
// Pause after every AW command before the next exchange of the channel.
inline constexpr std::chrono::milliseconds kAwCommandGap{50};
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

// AW cameras with the older command set: colour-temperature step `index` (at most 120).
Async<void> apply_color_temperature_action(ChannelPtr channel, std::shared_ptr<AwClient> client,
                                           unsigned index);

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

// One AW command that holds its field for 3 s (from the command and again from the
// answer); a command overtaken while it waited for the command lock is dropped.
Async<void> aw_command_with_hold(ChannelPtr channel, std::shared_ptr<AwClient> client, std::string command,
                                 AwEndpoint endpoint, ViscaInquiry field);

// shutterLabel from the AW shutter tables. State lock only.
void set_aw_shutter_label(CameraChannel& channel, std::int32_t selector, std::int32_t index);

// gainRaw and gainLabel ("AGC" for 128, "{}dB" for 8..50, else hexadecimal). State lock only.
void set_aw_gain(CameraChannel& channel, std::int32_t gain);

}  // namespace kelmar
