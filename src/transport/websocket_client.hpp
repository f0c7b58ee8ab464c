// The one websocket client: a TCP connection through connect_tcp and the upgrade
// handshake, both within one deadline; then data messages one at a time, text frames out,
// and how the connection ended. Control frames (ping, pong, close) are its own business.
// Each caller words the failures for its own user; this says which step failed and why.
//
// Beast lives only in websocket_client.cpp, so its users compile without it.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kelmar {

struct WebSocketTarget {
    std::string host;       // a checked host; an IPv6 address may be in brackets
    std::uint16_t port = 0;
    std::string authority;  // the handshake's Host header
    std::string path;       // the handshake's request target
};

struct WebSocketOptions {
    // A larger message ends the connection.
    std::size_t max_message_bytes = 0;
    // Once open: the silence after which the connection ends, the peer pinged after half
    // of it. None: silence is never cut short and nothing is pinged.
    std::optional<std::chrono::steady_clock::duration> idle_limit;
    // The limit on the closing handshake once open; none: no limit.
    std::optional<std::chrono::steady_clock::duration> close_limit;
    // TCP keep-alive and no delay on the connection.
    bool tcp_tuned = false;
};

struct WebSocketOpenError {
    enum class Step { look_up, connect, handshake };
    Step step = Step::look_up;
    // The deadline came during `step`; `text` is then empty.
    bool timed_out = false;
    // connect_tcp's text, or the handshake's error message.
    std::string text;
};

class WebSocketClient {
public:
    // An abort of the calling task unwinds it; the deadline never does.
    static Async<Result<std::unique_ptr<WebSocketClient>, WebSocketOpenError>> open(
        WebSocketTarget target, WebSocketOptions options, std::chrono::steady_clock::time_point deadline);
    ~WebSocketClient();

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
    explicit WebSocketClient(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar
