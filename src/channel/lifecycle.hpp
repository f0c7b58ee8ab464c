// Starting, stopping and reconfiguring camera channels: the only places where a
// channel's run loop is spawned or ended and where its configuration is replaced.
//
// Start and stop of one channel are serialised (the channel's lifecycle lock), and a run
// task found in the slot is always aborted, so however starts overlap (the connect
// commands, applying configurations, opening a show, the start-up task) a channel never
// keeps two run loops.
#pragma once

#include "channel/channel.hpp"
#include "desk/desk_file.hpp"
#include "desk/records.hpp"

#include <functional>
#include <span>

namespace kelmar {

// The host with white space at both ends removed is not empty and the channel is enabled.
bool channel_can_run(const ChannelConfig& config);

// Whether a change from `a` to `b` restarts the channel: trimmed host, port, isEnabled,
// protocolKind or viscaTransport differ.
bool connection_fields_differ(const ChannelConfig& a, const ChannelConfig& b);

// Stops the channel, then spawns its run loop when its configuration can run.
Async<void> start_channel(ChannelPtr channel);

// Aborts the channel's tasks (waiting briefly for the run loop to end), empties its hold
// record and connection slots (an HC ROP session first says "$Connect:=Off"), clears the
// stepper flags, sets "offline" with an empty detail and publishes. Keeps every other
// state value, lastError and the diagnostics.
Async<void> stop_channel(ChannelPtr channel);

// start_channel for every channel in order (the enabled ones spawn their loops).
Async<void> start_channels(std::span<const ChannelPtr> channels);

// What applying configurations needs of the desk side.
struct DeskApplyHooks {
    // Exactly eight channel records, view mode and speeds made valid.
    std::function<Desk(Desk)> normalize;
    // Replaces the application's desk under the desk lock.
    std::function<Async<void>(const Desk&)> store;
    // Saves desk.json; its outcome does not change the result.
    std::function<Async<void>(const Desk&)> save;
};

// Normalises the desk, gives every channel its new configuration (in slot order),
// restarting a channel only when `force` is set or a connection field changed, then
// stores and saves the desk and answers it. Does not mark the show changed.
Async<Desk> apply_channel_configs(std::span<const ChannelPtr> channels, Desk desk, bool force,
                                  const DeskApplyHooks& hooks);

// The same with the application's desk store: normalize_channel_slots, the desk lock and
// save_desk_file.
Async<Desk> apply_channel_configs(std::span<const ChannelPtr> channels, DeskStore& store, Desk desk, bool force);

}  // namespace kelmar
