// A small scripted HTTP/1.1 server for simulated cameras and HTTP tests. It binds its own
// 127.0.0.N address, runs on its own thread, records every request it receives (with the
// connection it came on) and answers each with what its handler says: a normal answer,
// silence, a closed connection, a head cut off after the status line, a body that
// trickles out a few bytes at a time or goes out in paced pieces, a body cut short, or
// the connection handed over to the simulator (a websocket upgrade, see upgrade.hpp).
// Plain Asio; requests carry Content-Length bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmar::sim {

using SimHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpServerRequest {
    int connection = 0;  // 1-based number of the connection it came on
    std::string method;
    std::string target;  // as received, still percent-encoded
    SimHeaders headers;
    std::string body;
    std::string head;  // request line and headers exactly as received
    std::chrono::steady_clock::time_point received{};  // when the whole request had arrived

    // First header of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpServerAnswer {
    enum class Kind {
        reply,         // status line, headers, body
        silence,       // read the request and never answer (until the client goes)
        close,         // close the connection without answering
        stall_head,    // send the status line only, then nothing more
        trickle_body,  // the head at once, then the body `trickle_bytes` at a time
        upgrade,       // the connection goes to the server's upgrade hook, as it is
    };
    Kind kind = Kind::reply;
    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    SimHeaders headers;  // Content-Length is added unless no_length
    std::string body;
    bool keep_alive = true;  // false: "Connection: close", and the server closes
    bool no_length = false;  // no Content-Length: the body ends when the connection does
    std::chrono::milliseconds trickle_interval{20};
    std::size_t trickle_bytes = 1;
    // A reply's body in pieces of `piece_bytes` (0: with the head in one write), with
    // `piece_pause` between them.
    std::size_t piece_bytes = 0;
    std::chrono::microseconds piece_pause{0};
    // Only this much of the body goes out (the head still announces all of it); then the
    // connection closes, or with `stall_at_limit` stays open and silent until the client
    // goes.
    std::optional<std::size_t> body_limit;
    bool stall_at_limit = false;

    static HttpServerAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static HttpServerAnswer of(Kind kind);
};

struct HttpServerUpgrade;  // upgrade.hpp

class HttpServer {
public:
    using Handler = std::function<HttpServerAnswer(const HttpServerRequest&)>;
    // Takes a connection whose request the handler answered with Kind::upgrade. Runs on
    // the server's thread.
    using UpgradeHook = std::function<void(HttpServerUpgrade&&)>;

    // Binds address:port (port 0: any free port) and starts answering. Throws when the
    // address cannot be bound. The handler runs on the server's thread.
    HttpServer(std::string address, std::uint16_t port, Handler handler, UpgradeHook upgrade = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;

    std::vector<HttpServerRequest> requests() const;
    std::size_t connections() const;  // accepted so far
    void clear();
    // Waits up to `limit` (real time) until `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
    // Runs `f` on the server's thread (where the handler and the upgrade hook run).
    void post(std::function<void()> f);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
