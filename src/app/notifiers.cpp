#include "app/notifiers.hpp"

namespace kelmar {

void emit_channel_state(AppHandle& app, DeskChangeMarks* push, std::size_t index, const ChannelState& state)
{
    // One text per call, whatever the number of windows.
    app.emit_event("channel-state", channel_state_payload(index, state));
    if (push) push->mark(DeskChangeNotice::for_channel(index));
}

void emit_recording_stopped(AppHandle& app, std::size_t index)
{
    app.emit_event("recording-stopped-unexpectedly", std::to_string(index));
}

ChannelStateNotifier make_channel_state_notifier(AppHandle& app, std::shared_ptr<DeskChangeMarks> push)
{
    return [&app, push = std::move(push)](std::size_t index, const ChannelState& state) {
        emit_channel_state(app, push.get(), index, state);
    };
}

RecordingStoppedNotifier make_recording_stopped_notifier(AppHandle& app)
{
    return [&app](std::size_t index) { emit_recording_stopped(app, index); };
}

}  // namespace kelmar
