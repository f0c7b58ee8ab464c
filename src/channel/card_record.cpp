#include "channel/card_record.hpp"

#include <utility>

namespace kelmar {

void store_card_reading(CameraChannel& channel, const CardReading& reading)
{
    channel.with_state([&](ChannelState& s) { s.card = CardState{reading.present, reading.seconds_left}; });
    publish_channel_state(channel);
}

void take_record_message(CameraChannel& channel, const RecordMessage& message)
{
    // The executor holds the record field for a few seconds after it sends a record
    // command, so the camera's last word from before the command cannot undo it.
    const bool held = channel_field_is_held(channel, ViscaInquiry::Record);
    const bool stopped = channel.with_state([&](ChannelState& s) {
        s.record_seconds = message.seconds;
        if (held) return false;
        const bool was_recording = s.is_recording;
        s.is_recording = message.recording;
        return was_recording && !message.recording;
    });
    if (stopped && channel.on_recording_stopped) channel.on_recording_stopped(channel.index);
    publish_channel_state(channel);
}

Async<void> run_card_record_watch(ChannelPtr channel, std::string host, CardWatchTimes times)
{
    CardWatchTarget target;
    target.card_read = [channel](const CardReading& r) { store_card_reading(*channel, r); };
    target.message = [channel](const RecordMessage& m) { take_record_message(*channel, m); };
    auto watch = watch_card_recording(std::move(host), std::move(target), times);
    co_await std::move(watch);
}

}  // namespace kelmar
