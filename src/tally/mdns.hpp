// The mDNS service browser as the Tarvo client uses it: it browses one service type on a
// thread of its own and reports the instances found, resolved (the current addresses of
// all its announcements, IPv4 first, and its port; again whenever they change) and removed. The platform's browser is
// Avahi's client library; tests use a scripted stand-in.
#pragma once

#include "core/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// What a browser has seen of each service instance, turned into the events above. mDNS
// announces an instance once per interface and protocol it is seen on; each announcement
// has its own resolver, which keeps reporting the address and port as they change. An
// instance is found with its first announcement and removed with its last, and its
// addresses are the current ones of all its announcements (IPv4 first, each family in
// the order first reported, each once): a switcher seen on two networks stays listed when
// one of them goes, and an address that changes replaces the old one.
class MdnsAnnouncements {
public:
    // Where an announcement was seen: the interface index and the protocol of the browser.
    struct Where {
        int interface = 0;
        int protocol = 0;
        auto operator<=>(const Where&) const = default;
    };

    // Each answers the events to report, in order (often none).
    std::vector<MdnsEvent> announced(const std::string& full_name, Where where);
    std::vector<MdnsEvent> resolved(const std::string& full_name, Where where, boost::asio::ip::address address,
                                    std::uint16_t port);
    std::vector<MdnsEvent> withdrawn(const std::string& full_name, Where where);

    bool contains(const std::string& full_name, Where where) const;

private:
    struct Announcement {
        std::optional<boost::asio::ip::address> address;
        std::uint16_t port = 0;
        std::uint64_t resolved_at = 0;  // order of the last report
        std::uint64_t address_at = 0;   // order of the first report of the current address
    };
    struct Instance {
        std::map<Where, Announcement> announcements;
        // What was reported last: the events are sent only when it changes.
        std::optional<std::pair<std::vector<boost::asio::ip::address>, std::uint16_t>> reported;
    };
    // The resolved event of an instance when what it holds differs from what was reported.
    std::vector<MdnsEvent> report(const std::string& full_name, Instance& instance);

    std::map<std::string, Instance> instances_;
    std::uint64_t reports_ = 0;
};

// Avahi's browser (through avahi-daemon on the system bus), on the domain "local".
Result<std::unique_ptr<MdnsBrowser>> avahi_browse(const std::string& service_type, MdnsCallbacks callbacks);

}  // namespace kelmar
