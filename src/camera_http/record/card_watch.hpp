// The card watcher's loop, without the channel it writes to: read the card state, open
// the camera's websocket, hand every recording message on, read the card again at most
// every 30 s while messages come, and after the connection ends wait 5 s and start again.
// It never ends by itself; aborting its task ends it. Every failure is silent: the
// watcher only waits and tries again.
//
// The websocket's idle limit keeps a camera that vanished without closing from freezing
// the watcher: after half of it without a frame the camera is pinged, and after all of
// it the connection counts as ended, like a close.
#pragma once

#include "camera_http/record/camera_record.hpp"
#include "core/clock.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace kelmar {

// Where the watcher's findings go.
struct CardWatchTarget {
    // A card state read that succeeded.
    std::function<void(const CardReading&)> card_read;
    // A websocket message with a recording state.
    std::function<void(const RecordMessage&)> message;
};

struct CardWatchTimes {
    // Lookup, connection and handshake of the websocket (real time: the camera's limit).
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(6);
    // The rest are app_clock() time.
    Clock::duration retry_wait = std::chrono::seconds(5);
    Clock::duration card_interval = std::chrono::seconds(30);
    // Silence on an open websocket before the camera counts as gone (pinged at half).
    Clock::duration idle_limit = std::chrono::seconds(10);
};

Async<void> watch_card_recording(std::string host, CardWatchTarget target, CardWatchTimes times = {});

}  // namespace kelmar
