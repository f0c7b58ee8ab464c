// The one way a client reaches a TCP peer: look the host up, then connect to its
// addresses in the resolver's order, the whole bounded by one deadline. Each caller words
// the failure for its own user; this says which step failed and why.
#pragma once

#include "core/host_lookup.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace kelmar {

struct TcpConnectError {
    enum class Step { look_up, connect };
    Step step = Step::look_up;
    // The deadline came during `step`; `text` is then empty.
    bool timed_out = false;
    // The resolver's failure text ("Host not found" when it found no address), or the
    // connect's error message (the last address's).
    std::string text;
};

// The host is looked up as given (a literal address as it is; `resolver` in place of the
// system's when given). The socket belongs to `ex`. An abort of the calling task unwinds
// it; a deadline never does.
Async<Result<asio::ip::tcp::socket, TcpConnectError>> connect_tcp(Executor ex, std::string host, std::uint16_t port,
                                                                 SteadyClock::time_point deadline,
                                                                 HostResolver resolver = {});

// The same with the socket on the calling task's executor.
Async<Result<asio::ip::tcp::socket, TcpConnectError>> connect_tcp(std::string host, std::uint16_t port,
                                                                 SteadyClock::time_point deadline);

}  // namespace kelmar
