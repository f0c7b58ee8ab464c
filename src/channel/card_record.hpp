// The card-record watcher of an obsbotTail2 channel: the camera's own card recording
// state, as its websocket and card reads report it, copied into the channel's state
// (`isRecording`, `recordSeconds`, `card`), and a recording that stopped without the
// operator asking reported through the channel's recording-stopped notifier.
#pragma once

#include "camera_http/record/camera_record.hpp"
#include "camera_http/record/card_watch.hpp"
#include "channel/channel.hpp"

#include <string>

namespace kelmar {

// Stores a card reading and publishes the state.
void store_card_reading(CameraChannel& channel, const CardReading& reading);

// Takes one recording message: while the operator's record command holds the field only
// the seconds are written, otherwise the recording flag too; a recording that was on and
// is now reported off (not held) calls the recording-stopped notifier; then publishes.
void take_record_message(CameraChannel& channel, const RecordMessage& message);

// The watcher task of a channel (never ends by itself).
Async<void> run_card_record_watch(ChannelPtr channel, std::string host, CardWatchTimes times = {});

}  // namespace kelmar
