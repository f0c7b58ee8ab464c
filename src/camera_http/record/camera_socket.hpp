// The camera's websocket ("ws://{host}/ws/") as the card watcher reads it: connect within
// a limit, then take data messages one by one until the connection ends. Control frames
// (ping, pong, close) are the websocket client's business.
//
// A camera that drops off the network without closing would otherwise leave a read
// waiting for ever: once open, the socket pings the camera after half the idle limit of
// silence and ends the connection when the whole limit passes without a frame.
//
// The websocket client itself is the shared one of the transport layer.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kelmar {

class WebSocketClient;

class CameraWebSocket {
public:
    // Connects to the camera host's websocket: name lookup, connection and handshake all
    // within `connect_limit`. `idle_limit` bounds the silence once it is open.
    static Async<Result<std::unique_ptr<CameraWebSocket>>> connect(std::string host,
                                                                   std::chrono::steady_clock::duration connect_limit,
                                                                   std::chrono::steady_clock::duration idle_limit);
    ~CameraWebSocket();

    // The next data message as text (a binary message decoded as UTF-8, invalid
    // sequences replaced), or nothing once the connection has ended: closed by the
    // camera, broken, or silent past the idle limit.
    Async<std::optional<std::string>> next_message();

    explicit CameraWebSocket(std::unique_ptr<WebSocketClient> client);

private:
    std::unique_ptr<WebSocketClient> client_;
};

}  // namespace kelmar
