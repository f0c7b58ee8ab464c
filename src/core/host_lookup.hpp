// Looking up the addresses of a host name. The system resolver blocks (hosts file, DNS)
// and cannot be stopped, so each lookup runs on a thread of its own and the task waits on
// a wake-up that it can abandon: a task that is aborted, or that races the lookup against
// a deadline, leaves at once, and the lookup finishes into nothing.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kelmar {

// A resolver's answer for a host name: its addresses in its own order, or its failure
// text. Tests hand their own to look_up_host in place of the system's.
using HostResolver = std::function<Result<std::vector<asio::ip::address>>(const std::string& host)>;

// getaddrinfo, blocking; the failure text is gai_strerror's.
Result<std::vector<asio::ip::address>> system_resolve_host(const std::string& host);

// A literal IPv4 or IPv6 address is answered as it is. Any other text goes to `resolver`
// (the system's when empty), never on a run-time thread.
Async<Result<std::vector<asio::ip::address>>> look_up_host(std::string host, HostResolver resolver = {});

}  // namespace kelmar
