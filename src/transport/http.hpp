// The HTTP client shared by every HTTP feature of the system (ONVIF, Panasonic AW, the
// discovery probes, the camera HTTP features). Plain http only: cameras speak nothing else.
//
// Every exchange is a task on the run time: aborting the task abandons the request at its
// current wait, and every wait (name lookup, connect, write, head, body) is bounded by the
// limits in force, so a camera that stalls mid-answer cannot hang its caller. Bodies are
// capped; redirects are not followed unless a client asks for them, and then only on the
// same host. Idle keep-alive connections are kept per host and port and reused.
//
// Beast lives only in http_client.cpp: a Beast translation unit is slow and heavy to
// compile, so nothing here includes it. Boost.URL is left out too: a request and the
// camera URLs it is sent to are in http_url.hpp, for the files that build requests.
#pragma once

#include "core/host_check.hpp"
#include "core/text.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelmar {

using HttpDuration = std::chrono::steady_clock::duration;
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod { get, put, post };

// Limits of one exchange. Each time limit runs from the start of the exchange; an absent
// limit does not bound that step (the task's abort still does).
struct HttpLimits {
    std::optional<HttpDuration> connect;  // name lookup and connection set-up
    std::optional<HttpDuration> head;     // until the status line and headers are in
    std::optional<HttpDuration> total;    // the whole exchange, body included
    std::optional<std::size_t> max_head_bytes;
    std::optional<std::size_t> max_body_bytes;  // whole-body reads; see HttpClientOptions
};

struct HttpClientOptions {
    // Defaults of every request; a request's own limits override member by member.
    HttpLimits limits{};
    // Used when neither the client nor the request sets a cap.
    std::size_t default_max_head_bytes = 16 * 1024;
    std::size_t default_max_body_bytes = 16 * 1024 * 1024;
    // Redirects followed per request (0: a redirect answer is returned as it is). Only
    // redirects to the same host and port are followed.
    int max_redirects = 0;
    // Idle keep-alive connections older than this are closed instead of reused.
    HttpDuration idle_timeout = std::chrono::seconds(90);
    std::size_t max_idle_per_origin = 8;
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // the server's own reason phrase
    HttpHeaders headers;
    std::string body;  // empty for a streamed answer (HttpBodyReader)

    bool success() const { return status >= 200 && status <= 299; }
    // First header of that name (letter case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

// Where an exchange failed.
enum class HttpStage {
    request,   // the request could not be built (bad URL, unsupported scheme)
    connect,   // name lookup or connection
    send,      // writing the request
    head,      // waiting for or reading the status line and headers
    body,      // reading the body
    redirect,  // a redirect that is not followed
};

struct HttpFailure {
    HttpStage stage = HttpStage::request;
    bool timed_out = false;  // a time limit ended the exchange
    bool too_large = false;  // the head or body went over its cap
    std::string description;           // a sentence without its causes
    std::vector<std::string> causes;   // underlying errors, outermost first

    // The description followed by every cause, joined by ": ".
    std::string text() const;
    // True when no status line and headers had arrived yet.
    bool before_head() const { return stage != HttpStage::body && stage != HttpStage::redirect; }
};

// A value or an HttpFailure.
template <class T>
using HttpResult = Result<T, HttpFailure>;

class HttpBodyReader;
struct HttpRequest;  // http_url.hpp

// The client. Copies share one connection pool; safe for concurrent use by many tasks.
// Pooled connections belong to the run time they were opened on: drop the client (or
// call close_idle) before that run time goes.
class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&);
    HttpClient& operator=(const HttpClient&);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    const HttpClientOptions& options() const;

    // One exchange with the whole body read (up to its cap).
    Async<HttpResult<HttpResponse>> send(HttpRequest request) const;

    // One exchange whose body is read piece by piece as it arrives (downloads). The
    // answer's head is in the reader; no body cap applies unless the request or the
    // client sets max_body_bytes.
    Async<HttpResult<HttpBodyReader>> open(HttpRequest request) const;

    // Idle connections currently kept (all origins).
    std::size_t idle_connections() const;
    // Closes every idle connection.
    void close_idle() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The body of an answer opened with HttpClient::open. Move-only; it holds the connection
// until the body has been read to its end (the connection then returns to the pool) or
// the reader is dropped (the connection is closed).
class HttpBodyReader {
public:
    HttpBodyReader();
    ~HttpBodyReader();
    HttpBodyReader(HttpBodyReader&&) noexcept;
    HttpBodyReader& operator=(HttpBodyReader&&) noexcept;

    const HttpResponse& head() const;

    // The next piece of the body, or nothing at its end. `limit` bounds the wait for this
    // piece (besides the request's total limit, which keeps running).
    Async<HttpResult<std::optional<std::string>>> next_piece(std::optional<HttpDuration> limit = std::nullopt);

    // Reads the rest of the body into one text (up to the body cap).
    Async<HttpResult<std::string>> read_all();

    struct State;

private:
    friend class HttpClient;
    explicit HttpBodyReader(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// The standard reason phrase of a status ("Not Found" for 404), empty when it has none.
std::string_view http_reason_phrase(int status);

// ---- Addresses --------------------------------------------------------------------------
// A host as typed is checked by check_camera_host (core/host_check.hpp).

// host[:port] as one text (a host typed with a port); the port defaults to default_port.
struct CameraAuthority {
    std::string host;  // as check_camera_host answers it
    std::uint16_t port = 80;
};
Result<CameraAuthority> parse_camera_authority(std::string_view text, std::uint16_t default_port);

}  // namespace kelmar
