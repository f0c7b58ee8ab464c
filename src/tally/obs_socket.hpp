// The websocket of the OBS client: open within a limit, send text frames, read one data
// message at a time and tell how the connection ended. Beast lives only in obs_socket.cpp.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace kelmar {

class ObsSocket {
public:
    // TCP connection and the upgrade handshake to ws://{host}:{port}/ within `limit`;
    // "connection timed out" when the limit passes. `host` has passed the host check
    // (IPv6 in brackets).
    static Async<Result<std::unique_ptr<ObsSocket>>> open(std::string host, std::uint16_t port,
                                                          std::chrono::steady_clock::duration limit);
    ~ObsSocket();

    struct Message {
        std::string text;  // a binary message decoded as UTF-8, invalid sequences replaced
    };
    struct Ended {
        std::string why;  // the close reason, "connection closed", or the failure
    };
    // The next data message, or how the connection ended.
    Async<std::variant<Message, Ended>> next();
    // Sends one text frame; the failure's description when it fails.
    Async<Result<void>> send(std::string text);

    struct Impl;
    explicit ObsSocket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar
