// What the desk operations act on: the channel objects, the desk and its file, the open
// show, the page's events, the panel's selection and lock, the remote-control push's
// change marks, and the cameras' output changes. The shell builds one from its
// application state; tests build one from parts.
#pragma once

#include "camera_http/stream/stream_change.hpp"
#include "channel/channel.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "desk/desk_file.hpp"
#include "desk/show_state.hpp"
#include "operations/desk_change.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <span>

namespace kelmar {

struct DeskScope {
    std::span<const ChannelPtr> channels;
    DeskStore& desk;
    ShowStore& show;
    EventSink& events;
    // Set for the remote-control push; none in tests that do not look at it.
    DeskChangeMarks* changes = nullptr;
    std::atomic<bool>* panel_locked = nullptr;
    std::atomic<std::size_t>* selected = nullptr;
    // Hands an opened desk's tally source to the tally client; none while the tally
    // configuration only lives in the desk.
    std::function<Async<void>(const TallyConfig&)> apply_tally;
    // Ends what a controller axis is driving on a channel; none while no controller
    // can drive one.
    std::function<Async<void>(std::size_t index, bool online)> release_axes;
    // Changes one camera's output or recording settings and answers the reading after
    // the change; none where no camera has such settings.
    std::function<Async<Result<CameraStream>>(std::size_t index, StreamChange change)> change_camera_stream;
    // Shows a channel as the NDI view's main picture and wakes the view; none where no
    // NDI view exists.
    std::function<void(std::size_t index)> show_main_camera;

    void mark(DeskChangeNotice n) const
    {
        if (changes) changes->mark(n);
    }
    void emit(std::string_view name, std::string payload) const;
};

}  // namespace kelmar
