// TCP keep-alive for long-lived connections to peers that may go quiet for long: the
// tally clients' switchers (which send only when their tally changes) and the
// remote-control server's clients. Without it, a peer that lost power or its network would
// leave the connection open for ever: a tally client shows frozen tally as "connected",
// and a remote-control client holds its slot. With keep-alive the kernel notices a dead
// peer after about ten seconds of silence and the next read fails.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kelmar {

// Idle 4 s, then 3 probes 2 s apart: a dead peer shows after about 10 s.
inline constexpr int kTcpKeepAliveIdleSeconds = 4;
inline constexpr int kTcpKeepAliveIntervalSeconds = 2;
inline constexpr int kTcpKeepAliveProbes = 3;

// Failures are ignored (the connection then works as before, without the check).
inline void set_tcp_keepalive(boost::asio::ip::tcp::socket& sock)
{
    const int fd = sock.native_handle();
    const int on = 1, idle = kTcpKeepAliveIdleSeconds, interval = kTcpKeepAliveIntervalSeconds,
              count = kTcpKeepAliveProbes;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace kelmar
