// Camera discovery: `discover_cameras` lists the machine's IPv4 networks, probes every host
// of them for the supported camera protocols (probe_host), asks ONVIF devices to announce
// themselves by WS-Discovery from every local address (onvif_ws_discovery), and answers one
// DiscoveryReport listing each answering host with what answered on it.
//
// Only private networks are scanned (10/8, 172.16/12, 192.168/16; not the carrier's shared
// address space 100.64/10), and only through Ethernet-like interfaces: point-to-point links,
// tunnels and VPN interfaces are never scanned and never multicast from, so a scan cannot
// reach beyond the local segment into somebody else's network.
//
// The scan keeps no state between calls and never fails: every network, socket or protocol
// failure simply yields fewer findings.
#pragma once

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desk/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmar {

// An IPv4 address as a number: 192.168.1.20 is 0xC0A80114 (numeric order = address order).
using Ipv4 = std::uint32_t;

std::string ipv4_text(Ipv4 a);
// Strict dotted decimal: four numbers 0..255, no leading zeros, at most 15 characters.
std::optional<Ipv4> parse_ipv4_strict(std::string_view text);

// ---- Findings and the report ------------------------------------------------------------

// One protocol that answered on a host.
struct DiscoveryMatch {
    ProtocolKind kind = ProtocolKind::genericVisca;
    std::uint16_t port = 0;
    ViscaTransport visca_transport = ViscaTransport::encapsulatedUDP;
    std::string detail;

    bool operator==(const DiscoveryMatch&) const = default;
};

// What a probe hands back: the answering host, a name it gave (often empty), the match.
struct ProbeFinding {
    Ipv4 address = 0;
    std::string name;
    DiscoveryMatch match;

    bool operator==(const ProbeFinding&) const = default;
};

struct DiscoveredCamera {
    std::string host;  // dotted decimal
    std::string name;  // empty when no probe learned one
    std::vector<DiscoveryMatch> matches;

    bool operator==(const DiscoveredCamera&) const = default;
};

struct DiscoveryReport {
    std::vector<DiscoveredCamera> found;  // ascending address order
    std::uint64_t scanned = 0;            // host addresses probed
    std::vector<std::string> networks;    // "192.168.1.0/24", interface order, each once
};

// {"found": [{"host", "name", "matches": [{"kind", "port", "viscaTransport", "detail"}]}],
//  "scanned", "networks"}, keys in that order.
nlohmann::ordered_json discovery_report_to_value(const DiscoveryReport& report);
std::string discovery_report_to_json(const DiscoveryReport& report);

// Place of a match in a host's list: obsbotTail2, panasonicHcRop, panasonicAW, VISCA over
// IP, other VISCA, onvif, the rest.
int discovery_kind_place(const DiscoveryMatch& m);

// ---- Local addresses and the scan plan ---------------------------------------------------

// One IPv4 address of the machine, as the interface address list gives it (loopback
// addresses, 127/8, are left out).
struct LocalAddress {
    Ipv4 address = 0;
    unsigned prefix = 0;     // one bits of the netmask
    std::string interface;   // its interface's name
    // The interface may be scanned and multicast from: an Ethernet-like link that is neither
    // point-to-point nor a tunnel.
    bool scannable_link = false;
};

// The machine's IPv4 addresses in the system's order; empty when the listing is refused.
std::vector<LocalAddress> read_local_addresses();

// What the interface reader knows of one link, for deciding whether it may be scanned.
struct LinkFacts {
    unsigned hardware_type = 0;  // ARPHRD_*
    unsigned flags = 0;          // IFF_*
    std::string kind;            // the driver's link kind ("veth", "tun", "wireguard", ...)
};
bool link_is_scannable(const LinkFacts& link);

// 10/8, 172.16/12 and 192.168/16.
bool is_private_ipv4(Ipv4 a);

inline constexpr std::size_t kDiscoveryMaxCandidates = 2048;
inline constexpr std::size_t kDiscoveryMaxProbes = 96;

struct ScanPlan {
    std::vector<std::string> networks;
    std::vector<Ipv4> targets;     // ascending
    std::vector<Ipv4> ws_sources;  // local addresses WS-Discovery is sent from, ascending
    std::set<Ipv4> own;            // every local address
    std::set<Ipv4> skip;           // the skip entries that read as addresses
};

// Networks, candidates (capped at `max_candidates`, lowest first), skip list, targets and
// WS-Discovery sources for these local addresses.
ScanPlan plan_scan(std::span<const LocalAddress> locals, std::span<const std::string> skip,
                   std::size_t max_candidates = kDiscoveryMaxCandidates);

// The report from the findings in arrival order: own and skipped addresses dropped, one
// entry per host, first non-empty name kept, equal matches collapsed, matches ordered by
// kind place.
DiscoveryReport merge_findings(const std::vector<ProbeFinding>& findings, const ScanPlan& plan);

// ---- The scan ----------------------------------------------------------------------------

// The whole scan. `skip` holds the hosts the desk already uses; entries that are not
// IPv4 addresses are ignored.
Async<DiscoveryReport> discover_cameras(std::vector<std::string> skip);

// ---- Host probes ---------------------------------------------------------------------------

// A counting semaphore for tasks: at most `permits` probes of one scan talk at a time.
class ProbeSemaphore {
public:
    explicit ProbeSemaphore(std::size_t permits);
    ProbeSemaphore(const ProbeSemaphore&) = delete;
    ProbeSemaphore& operator=(const ProbeSemaphore&) = delete;

    class Permit {
    public:
        Permit() = default;
        explicit Permit(ProbeSemaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept
        {
            if (this != &o) {
                release();
                s_ = std::exchange(o.s_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release()
        {
            if (s_) std::exchange(s_, nullptr)->release();
        }

    private:
        ProbeSemaphore* s_ = nullptr;
    };

    // Waits (aborting the task ends the wait) until a permit is free.
    Async<Permit> acquire();
    std::size_t available() const;

private:
    void release();
    mutable std::mutex m_;
    std::size_t available_;
    std::size_t handed_ = 0;  // permits passed by release() to a woken task not yet running
    detail::WaiterSet waiters_;
};

inline constexpr std::uint16_t kProbeHttpPort = 80;
inline constexpr std::uint16_t kProbeViscaUdpPort = 52381;
inline constexpr std::uint16_t kProbeViscaTcpPort = 5678;
inline constexpr std::uint16_t kProbeHcRopPort = 49152;

// The four probes of one host, run together; findings in the order HTTP, UDP VISCA, TCP
// VISCA, HC ROP. Each probe holds one permit of `semaphore` while it runs.
Async<std::vector<ProbeFinding>> probe_host(ProbeSemaphore& semaphore, Ipv4 address);

// The single probes (each takes its permit itself).
Async<std::optional<ProbeFinding>> probe_http(ProbeSemaphore& semaphore, Ipv4 address);
Async<std::optional<ProbeFinding>> probe_visca_udp(ProbeSemaphore& semaphore, Ipv4 address);
Async<std::optional<ProbeFinding>> probe_visca_tcp(ProbeSemaphore& semaphore, Ipv4 address);
Async<std::optional<ProbeFinding>> probe_hcrop(ProbeSemaphore& semaphore, Ipv4 address);

// A GET with the discovery HTTP client (0.35 s to connect, 1.5 s in all, no redirects):
// the body as UTF-8 text, or nothing on any failure or a status outside 200..299.
Async<std::optional<std::string>> probe_http_identity(std::string url);

// Readers of the probes' answers.
// The trimmed `dev_name` of an OBSBOT setting_info answer, or nothing.
std::optional<std::string> obsbot_device_name(std::string_view body);
// An AW power-query answer ("p0", "p1", quoted, any letter case, white space around).
bool is_aw_power_reply(std::string_view body);
// "Sony-compatible VISCA" or "VISCA" for a VISCA version reply, nothing otherwise.
std::optional<std::string> visca_version_vendor(std::span<const std::uint8_t> reply);
// The 13-byte VISCA-over-IP version inquiry.
std::vector<std::uint8_t> visca_ip_version_inquiry();

// ---- WS-Discovery --------------------------------------------------------------------------

inline constexpr std::string_view kWsDiscoveryGroup = "239.255.255.250";
inline constexpr std::uint16_t kWsDiscoveryPort = 3702;
// Datagrams longer than this are cut to it before they are read.
inline constexpr std::size_t kWsDiscoveryMaxDatagram = 16384;

// Probes from one local address, listens 2.5 s after the second send; findings in arrival
// order, duplicates included. Never fails.
Async<std::vector<ProbeFinding>> onvif_ws_discovery(Ipv4 local);

// The MessageID value made from the wall clock (time since 1970; 0 before it).
std::string ws_discovery_message_id(std::chrono::system_clock::time_point now);
std::string ws_discovery_probe_message(std::string_view message_id);

// One answer datagram from `source`: the onvif finding, or nothing when it is not
// well-formed XML (or carries a document type declaration), names other types, or has no
// http service address.
std::optional<ProbeFinding> parse_ws_discovery_answer(std::string_view datagram, Ipv4 source);

// The value of the ONVIF scope "onvif://www.onvif.org/{kind}/..." in a scope list,
// percent-decoded; nothing when no scope of that kind is there.
std::optional<std::string> onvif_scope_value(std::string_view scopes, std::string_view kind);

}  // namespace kelmar
