// A connection the server hands over after an upgrade request: the simulator speaks the
// new protocol on the socket itself, on the server's thread.
#pragma once

#include "http_server/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace kelmar::sim {

struct HttpServerUpgrade {
    HttpServerRequest request;
    std::string unread;  // bytes that came after the request, not yet consumed
    boost::asio::ip::tcp::socket socket;
};

}  // namespace kelmar::sim
