// TCP keep-alive for the tally clients' connections. A switcher sends only when its tally
// changes, so a switcher that lost power would otherwise leave the connection "connected"
// with frozen tally for ever; with keep-alive the kernel notices a dead peer after about
// ten seconds of silence and the read fails.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kelmar {

// Idle 4 s, then 3 probes 2 s apart: a dead peer shows after about 10 s. Failures are
// ignored (the connection then works as before, without the check).
inline void set_tally_keepalive(boost::asio::ip::tcp::socket& sock)
{
    const int fd = sock.native_handle();
    const int on = 1, idle = 4, interval = 2, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace kelmar
