/*
 * Sends AW commands and writes AW shutter and gain values into channel state. aw_command_with_hold
 * is the shared path: it draws a serial, holds the field, waits for the command lock, sends, and
 * holds again. The colour-temperature action builds its command text and goes through it, while
 * the two setters only write state.
 */
#include "channel/aw_actions.hpp"

#include "channel/channel_values.hpp"
#include "channel/command_path.hpp"
#include "channel/executor_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelmar {

Async<void> apply_color_temperature_action(ChannelPtr channel, std::shared_ptr<AwClient> client, unsigned index)
{
    // A camera with the newer command set leaves here with its state unchanged.
    if (!channel->aw.aw_legacy.load()) co_return;
    const unsigned i = std::min(index, 120u);
    channel->with_state([&](ChannelState& s) { s.color_temperature = kAwColorTemperatures[i]; });
    // The step goes out as three hexadecimal digits: 120 becomes "OSD:B1:078".
    std::string command = fmt::format("OSD:B1:{:03X}", i);
    co_await aw_command_with_hold(channel, std::move(client), std::move(command), AwEndpoint::cam,
                                  ViscaInquiry::ColorTemperature);
    publish_channel_state(*channel);
}

Async<void> aw_command_with_hold(ChannelPtr channel, std::shared_ptr<AwClient> client, std::string command,
                                 AwEndpoint endpoint, ViscaInquiry field)
{
    const std::uint64_t serial = next_command_serial(*channel, field);
    // The first hold protects the new value while the command waits its turn; the second starts
    // the time anew from the answer, since the wait may have used up the first.
    const auto hold = [&] {
        const auto until = app_clock().now() + kAwFieldHold;
        channel->with_held_fields([&](HeldFields& h) { h.held_until[field] = until; });
    };
    hold();
    publish_channel_state(*channel);
    // The guard lasts to the end of the coroutine, so the lock also covers the closing sleep and
    // the next command has to wait it out.
    const auto guard = co_await lock_unless_overtaken(channel, field, serial);
    if (!guard) co_return;
    Result<std::string> r = make_error("");
    if (endpoint == AwEndpoint::cam) r = co_await aw_camera_command(*client, std::move(command));
    else r = co_await aw_ptz_command(*client, std::move(command));
    hold();
    record_result(*channel, r);
    // The camera needs a breath between commands.
    co_await app_clock().sleep(kAwCommandGap);
}

void set_aw_shutter_label(CameraChannel& channel, std::int32_t selector, std::int32_t index)
{
    const std::string label(aw_value_name(static_cast<std::uint32_t>(selector), static_cast<std::uint32_t>(index)));
    channel.with_state([&](ChannelState& s) { s.shutter_label = label; });
}

void set_aw_gain(CameraChannel& channel, std::int32_t gain)
{
    // For example 8 gives "0dB", 50 gives "42dB" and 51 gives "0x33".
    std::string label = gain == 128                ? std::string("AGC")
                        : gain >= 8 && gain <= 50 ? fmt::format("{}dB", gain - 8)
                                                  : fmt::format("0x{:x}", gain);
    channel.with_state([&](ChannelState& s) {
        s.gain_raw = gain;
        s.gain_label = std::move(label);
    });
}

}  // namespace kelmar
