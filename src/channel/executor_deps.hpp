// The operations the executor's rows call that live beside it in the engine: the VISCA
// command path, the per-action paths, the AW command with its field hold, the HC ROP
// path and the card-recording switch. Rows reach them through this namespace only, so a
// stand-in kept here while its real operation is built elsewhere is swapped by a
// using-declaration, without touching the rows.
#pragma once

#include "camera_record/camera_record.hpp"
#include "channel/channel.hpp"
#include "core/result.hpp"
#include "desk/action.hpp"
#include "transport/aw.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::executor_deps {

// Sends the packets over the channel's link with the hold-off, publish-before-exchange,
// command lock and outcome record; nothing without a link.
Async<void> send_visca_command(ChannelPtr channel, std::vector<ViscaBytes> packets,
                               std::optional<ViscaInquiry> read_back);
// A stop that is never dropped and is retried while the camera does not answer.
Async<void> send_visca_stop(ChannelPtr channel, ViscaBytes packet);

Async<void> apply_iso_action(ChannelPtr channel, std::int32_t iso);
Async<void> apply_rb_gain_action(ChannelPtr channel, std::int32_t value, bool red);
Async<void> apply_focus_auto_action(ChannelPtr channel, bool automatic);
Async<void> apply_focus_position_action(ChannelPtr channel, std::int32_t position);
Async<void> apply_wb_mode_action(ChannelPtr channel);
Async<void> apply_color_temperature_action(ChannelPtr channel, std::shared_ptr<AwClient> client, unsigned index);
Async<void> start_shutter_stepper(ChannelPtr channel, std::int32_t code);
Async<void> set_interacting(ChannelPtr channel, bool on);

// An AW command that holds `field` for 3 s around its exchange and records its outcome.
Async<void> aw_command_with_hold(ChannelPtr channel, std::shared_ptr<AwClient> client, std::string command,
                                 AwEndpoint endpoint, ViscaInquiry field);
void set_aw_shutter_label(CameraChannel& channel, std::int32_t selector, std::int32_t index);
void set_aw_gain(CameraChannel& channel, std::int32_t gain);

// The whole action on an open HC ROP session (the caller holds the session slot lock).
Async<void> hcrop_apply_action(ChannelPtr channel, std::shared_ptr<HcRopSession> session, Action action);

// Starts or stops recording to the card of an HTTP-controlled camera; the error is the
// text to show.
using ::kelmar::camera_record_control;

}  // namespace kelmar::executor_deps
