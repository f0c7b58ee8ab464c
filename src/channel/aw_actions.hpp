// The AW family's own action paths: the colour-temperature table of the older command
// set, the AW command that holds its field, and the two state writes of the AW rows
// (shutter label, gain). The executor's rows (executor_rows_aw.cpp), the shared action
// paths and the AW connection use them.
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

// An AW field is held this long after its command is issued and again after its answer.
inline constexpr std::chrono::seconds kAwFieldHold{3};
// Pause after every AW command before the next exchange of the channel.
inline constexpr std::chrono::milliseconds kAwCommandGap{50};

// AW cameras with the older command set: colour-temperature step `index` (at most 120).
Async<void> apply_color_temperature_action(ChannelPtr channel, std::shared_ptr<AwClient> client,
                                           unsigned index);

// One AW command that holds its field for 3 s (from the command and again from the
// answer); a command overtaken while it waited for the command lock is dropped.
Async<void> aw_command_with_hold(ChannelPtr channel, std::shared_ptr<AwClient> client, std::string command,
                                 AwEndpoint endpoint, ViscaInquiry field);

// shutterLabel from the AW shutter tables. State lock only.
void set_aw_shutter_label(CameraChannel& channel, std::int32_t selector, std::int32_t index);

// gainRaw and gainLabel ("AGC" for 128, "{}dB" for 8..50, else hexadecimal). State lock only.
void set_aw_gain(CameraChannel& channel, std::int32_t gain);

}  // namespace kelmar
