// OSC 1.0 messages with integer arguments, sent over UDP to OBSBOT cameras (on-camera
// recording of the Tail Air, the ISO value of the Tail 2 and Tail Air).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "transport/resolve.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// The camera's OSC port.
inline constexpr std::uint16_t kOscCameraPort = 57110;

struct OscMessage {
    std::string address;
    std::vector<std::int32_t> arguments;

    bool operator==(const OscMessage&) const = default;
};

// "/OBSBOT/Camera/TailAir/SetRecording" with 1 (start) or 0 (stop).
OscMessage osc_camera_address(bool record);
// "/OBSBOT/WebCam/General/SetISO" with the requested ISO clamped to 100..6400.
OscMessage osc_iso_message(std::int32_t iso);

// The text's bytes, one NUL, then NULs up to a multiple of 4.
std::vector<std::uint8_t> osc_pad_string(std::string_view text);
// Padded address, padded type tags ("," and one "i" per argument), big-endian integers.
std::vector<std::uint8_t> osc_encode_message(const OscMessage& message);

// The channel's OSC socket: UDP, bound to an ephemeral local port and connected to the
// camera's port 57110. Sends never wait, so one socket may be shared by several tasks.
class OscSocket {
public:
    explicit OscSocket(asio::ip::udp::socket socket);
    // Hands one datagram to the socket; false when the socket would not take it.
    bool send(const std::vector<std::uint8_t>& datagram);
    asio::ip::udp::endpoint remote_endpoint() const;

private:
    std::mutex m_;
    asio::ip::udp::socket socket_;
};

// Binds and connects the OSC socket to `camera` (its port is used as given).
Result<std::shared_ptr<OscSocket>> osc_connect(Executor ex, const SocketAddress& camera);

// Encodes the message and sends it as one datagram; a failure is ignored.
Async<void> osc_send(OscSocket& socket, const OscMessage& message);

}  // namespace kelmar
