// A small scripted HTTP/1.1 server for simulated cameras and HTTP tests. It binds its own
// 127.0.0.N address, runs on its own thread, records every request it receives (with the
// connection it came on) and answers each with what its handler says: a normal answer,
// silence, a closed connection, a head cut off after the status line, or a body that
// trickles out a few bytes at a time. Plain Asio; requests carry Content-Length bodies.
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

    static HttpServerAnswer text(int status, std::string body, std::string content_type = "text/plain");
    static HttpServerAnswer of(Kind kind);
};

class HttpServer {
public:
    using Handler = std::function<HttpServerAnswer(const HttpServerRequest&)>;

    // Binds address:port (port 0: any free port) and starts answering. Throws when the
    // address cannot be bound.
    HttpServer(std::string address, std::uint16_t port, Handler handler);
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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar::sim
