#include "camera_http/record/camera_socket.hpp"

#include "camera_http/client/camera_http.hpp"
#include "camera_http/client/camera_url.hpp"
#include "core/timeout.hpp"
#include "transport/websocket_client.hpp"

#include <fmt/format.h>

namespace kelmar {

namespace {

// A message of the camera is a small JSON object; anything far larger is not one.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

std::string open_failure_text(const WebSocketOpenError& e, const std::string& authority)
{
    using Step = WebSocketOpenError::Step;
    switch (e.step) {
    case Step::look_up: return fmt::format("Could not find the address of {}", authority);
    case Step::connect:
        if (e.timed_out) return fmt::format("Could not connect to {} in time", authority);
        return fmt::format("Could not connect to {}: {}", authority, e.text);
    case Step::handshake:
        if (e.timed_out) return fmt::format("{} did not open its websocket in time", authority);
        return fmt::format("{} refused its websocket: {}", authority, e.text);
    }
    return {};
}

}  // namespace

CameraWebSocket::CameraWebSocket(std::unique_ptr<WebSocketClient> client) : client_(std::move(client)) {}
CameraWebSocket::~CameraWebSocket() = default;

Async<Result<std::unique_ptr<CameraWebSocket>>> CameraWebSocket::connect(std::string host_text,
                                                                         std::chrono::steady_clock::duration connect_limit,
                                                                         std::chrono::steady_clock::duration idle_limit)
{
    const auto deadline = SteadyClock::now() + connect_limit;
    auto url = camera_ws_url(host_text);
    if (!url) co_return make_error(url.error());
    auto host = parse_camera_host(host_text);
    if (!host) co_return make_error(host.error());
    const std::string authority = host->authority();

    WebSocketTarget target{host->host, host->port_or_default(), authority, std::string(url->encoded_target())};
    WebSocketOptions options{kMaxMessageBytes, idle_limit, std::nullopt, false};
    auto opened = co_await WebSocketClient::open(std::move(target), options, deadline);
    if (!opened) co_return make_error(open_failure_text(opened.error(), authority));
    co_return std::make_unique<CameraWebSocket>(std::move(opened).value());
}

Async<std::optional<std::string>> CameraWebSocket::next_message()
{
    auto next = co_await client_->next();
    if (auto* message = std::get_if<WebSocketClient::Message>(&next)) co_return std::move(message->text);
    co_return std::nullopt;
}

}  // namespace kelmar
