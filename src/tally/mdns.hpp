// The mDNS service browser as the Tarvo client uses it: it browses one service type on a
// thread of its own and reports the instances found, resolved (all the addresses seen for
// the instance so far, IPv4 first, and its port) and removed. The platform's browser is
// Avahi's client library; tests use a scripted stand-in.
#pragma once

#include "core/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmar {

struct MdnsEvent {
    enum class Kind { found, resolved, removed };
    Kind kind = Kind::found;
    // "{instance}.{type}.{domain}." with the instance as announced (not escaped).
    std::string full_name;
    std::vector<boost::asio::ip::address> addresses;  // resolved
    std::uint16_t port = 0;                          // resolved
};

// The browser; destroying it shuts it down (no call of its callbacks afterwards).
class MdnsBrowser {
public:
    virtual ~MdnsBrowser() = default;
};

struct MdnsCallbacks {
    std::function<void(MdnsEvent)> on_event;
    // The browser stopped for good (its daemon went away, the browse failed).
    std::function<void()> on_stopped;
};

// Starts browsing `service_type` ("_tarvotally._tcp"); the browser's error text when it
// cannot. The callbacks run on the browser's thread.
using MdnsBrowse = std::function<Result<std::unique_ptr<MdnsBrowser>>(const std::string& service_type, MdnsCallbacks)>;

// Avahi's browser (through avahi-daemon on the system bus), on the domain "local".
Result<std::unique_ptr<MdnsBrowser>> avahi_browse(const std::string& service_type, MdnsCallbacks callbacks);

}  // namespace kelmar
