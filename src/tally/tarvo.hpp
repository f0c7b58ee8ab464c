// The Tarvo tally client: finds the Tarvo switchers on the network by mDNS, keeps their
// names for the page, connects to the preferred one (else the first by name) and turns
// every tally line (JSON) into states keyed by input name. Nothing is sent to the
// switcher.
//
// Any host on the network can announce the service name, so whatever a found switcher
// sends is bounded: 16 KiB per read, a partial line is dropped beyond 64 KiB, and the next
// read waits until the last one is handled, so a switcher that sends faster than the
// client keeps up is held back by TCP.
#pragma once

#include "core/runtime.hpp"
#include "tally/hub.hpp"
#include "tally/mdns.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmar {

inline constexpr std::string_view kTarvoServiceType = "_tarvotally._tcp";
inline constexpr std::size_t kTarvoReadBytes = 16384;
inline constexpr std::size_t kTarvoPendingLimit = 65536;

struct TarvoEntry {
    bool resolved = false;
    std::vector<boost::asio::ip::address> addresses;  // IPv4 first
    std::uint16_t port = 0;
    bool operator==(const TarvoEntry&) const = default;
};
// Instance name → entry, in byte order of the names.
using TarvoMap = std::map<std::string, TarvoEntry>;

// The full name without "_tarvotally._tcp.local." and the dots before it; a full name
// without that ending is used whole.
std::string tarvo_instance_name(std::string_view full_name);

// The preferred instance when it is resolved (exact name), else the first resolved one.
std::optional<std::pair<std::vector<boost::asio::ip::address>, std::uint16_t>> choose_tarvo_address(
    const std::optional<std::string>& preferred, const TarvoMap& map);

// One line: {"program", "preview", "inputs"} (arrays of texts, "v" an integer when given)
// or [v, program, preview, inputs]; inputs off, then preview, then program. Nothing for
// anything else.
std::optional<TallyStates> tarvo_parse_update(std::string_view line);

// The lines ended by LF that arrived (one CR before the LF removed, blank lines left out);
// the rest waits in `pending`, which is emptied once it holds more than 64 KiB.
std::vector<std::string> tarvo_take_lines(std::string& pending, std::string_view arrived);

// One discovery session, until the browser fails or stops: answers why. `browse` starts
// the mDNS browser.
Async<std::optional<std::string>> tarvo_discovery(std::optional<std::string> preferred, TallyHubRef hub,
                                                   std::uint64_t generation, MdnsBrowse browse);

// The task: discovery sessions for ever, through the hub's reconnect loop.
Async<void> tarvo_tally_client(std::optional<std::string> preferred, TallyHubRef hub, std::uint64_t generation,
                               MdnsBrowse browse = avahi_browse);

}  // namespace kelmar
