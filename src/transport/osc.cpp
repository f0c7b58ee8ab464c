#include "transport/osc.hpp"

#include <algorithm>

namespace kelmar {

OscMessage osc_camera_address(bool record)
{
    return OscMessage{"/OBSBOT/Camera/TailAir/SetRecording", {record ? 1 : 0}};
}

OscMessage osc_iso_message(std::int32_t iso)
{
    return OscMessage{"/OBSBOT/WebCam/General/SetISO", {std::clamp(iso, 100, 6400)}};
}

std::vector<std::uint8_t> osc_pad_string(std::string_view text)
{
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

std::vector<std::uint8_t> osc_encode_message(const OscMessage& message)
{
    std::vector<std::uint8_t> out = osc_pad_string(message.address);
    std::string tags = ",";
    tags.append(message.arguments.size(), 'i');
    const auto padded_tags = osc_pad_string(tags);
    out.insert(out.end(), padded_tags.begin(), padded_tags.end());
    for (std::int32_t a : message.arguments) {
        const auto u = static_cast<std::uint32_t>(a);
        out.push_back(static_cast<std::uint8_t>(u >> 24));
        out.push_back(static_cast<std::uint8_t>(u >> 16));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
    }
    return out;
}

OscSocket::OscSocket(asio::ip::udp::socket socket) : socket_(std::move(socket))
{
    error_code ec;
    socket_.non_blocking(true, ec);
}

bool OscSocket::send(const std::vector<std::uint8_t>& datagram)
{
    std::lock_guard lk(m_);
    error_code ec;
    socket_.send(asio::buffer(datagram), 0, ec);
    return !ec;
}

asio::ip::udp::endpoint OscSocket::remote_endpoint() const
{
    error_code ec;
    return socket_.remote_endpoint(ec);
}

Result<std::shared_ptr<OscSocket>> osc_connect(Executor ex, const SocketAddress& camera)
{
    asio::ip::udp::socket sock(ex);
    const auto family = camera.address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    error_code ec;
    sock.open(family, ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(family, 0), ec);
    if (!ec) sock.connect(camera.udp(), ec);
    if (ec) return make_error(ec.message());
    return std::make_shared<OscSocket>(std::move(sock));
}

Async<void> osc_send(OscSocket& socket, const OscMessage& message)
{
    // The camera answers nothing we read, and a lost datagram is not worth a retry: the
    // next change sends the value again.
    (void)socket.send(osc_encode_message(message));
    co_return;
}

}  // namespace kelmar
