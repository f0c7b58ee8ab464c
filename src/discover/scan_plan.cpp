// What a scan probes and how its findings become the report: pure functions of the local
// address list, the skip list and the findings.
#include "discover/discover.hpp"

#include "core/strict_json.hpp"
#include "desk/desk_json.hpp"
#include "discover/discover_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace kelmar {

using discover_detail::trim_unicode_space;

std::string ipv4_text(Ipv4 a)
{
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<Ipv4> parse_ipv4_strict(std::string_view text)
{
    if (text.size() > 15) return std::nullopt;
    Ipv4 out = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) v = v * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || v > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        out = (out << 8) | v;
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

int discovery_kind_place(const DiscoveryMatch& m)
{
    switch (m.kind) {
    case ProtocolKind::obsbotTail2: return 0;
    case ProtocolKind::panasonicHcRop: return 1;
    case ProtocolKind::panasonicAW: return 2;
    case ProtocolKind::genericVisca: return m.visca_transport == ViscaTransport::encapsulatedUDP ? 3 : 4;
    case ProtocolKind::onvif: return 5;
    case ProtocolKind::katoVision:
    case ProtocolKind::obsbotTailAir: return 6;
    }
    return 6;
}

ScanPlan plan_scan(std::span<const LocalAddress> locals, std::span<const std::string> skip, std::size_t max_candidates)
{
    ScanPlan plan;
    for (const auto& l : locals) plan.own.insert(l.address);

    const auto link_local = [](Ipv4 a) { return (a >> 16) == ((169u << 8) | 254); };
    std::set<Ipv4> candidates;
    for (const auto& l : locals) {
        if (l.prefix > 30 || link_local(l.address) || l.address == 0) continue;
        // Never beyond the local segment: public networks, point-to-point links and
        // tunnels are left alone.
        if (!l.scannable_link || !is_private_ipv4(l.address)) continue;
        const unsigned prefix = l.prefix <= 22 ? 22 : l.prefix;
        const Ipv4 host_bits = (Ipv4{1} << (32 - prefix)) - 1;
        const Ipv4 network = l.address & ~host_bits;
        const Ipv4 broadcast = l.address | host_bits;
        auto text = fmt::format("{}/{}", ipv4_text(network), prefix);
        if (std::find(plan.networks.begin(), plan.networks.end(), text) == plan.networks.end())
            plan.networks.push_back(std::move(text));
        for (Ipv4 a = network + 1; a < broadcast; ++a)
            if (!plan.own.count(a)) candidates.insert(a);
    }

    for (const auto& entry : skip)
        if (auto a = parse_ipv4_strict(trim_unicode_space(entry))) plan.skip.insert(*a);

    // The cap comes first: a skipped address does not make room for a higher one.
    std::size_t kept = 0;
    for (Ipv4 a : candidates) {
        if (kept++ == max_candidates) break;
        if (!plan.skip.count(a)) plan.targets.push_back(a);
    }

    std::set<Ipv4> sources;
    for (const auto& l : locals)
        if (!link_local(l.address) && l.scannable_link && is_private_ipv4(l.address)) sources.insert(l.address);
    plan.ws_sources.assign(sources.begin(), sources.end());
    return plan;
}

DiscoveryReport merge_findings(const std::vector<ProbeFinding>& findings, const ScanPlan& plan)
{
    std::map<Ipv4, DiscoveredCamera> cameras;
    for (const auto& f : findings) {
        if (plan.skip.count(f.address) || plan.own.count(f.address)) continue;
        auto [it, fresh] = cameras.try_emplace(f.address);
        auto& cam = it->second;
        if (fresh) cam.host = ipv4_text(f.address);
        if (cam.name.empty() && !f.name.empty()) cam.name = f.name;
        if (std::find(cam.matches.begin(), cam.matches.end(), f.match) == cam.matches.end())
            cam.matches.push_back(f.match);
    }
    DiscoveryReport report;
    report.scanned = plan.targets.size();
    report.networks = plan.networks;
    for (auto& [address, cam] : cameras) {
        std::stable_sort(cam.matches.begin(), cam.matches.end(), [](const DiscoveryMatch& a, const DiscoveryMatch& b) {
            return discovery_kind_place(a) < discovery_kind_place(b);
        });
        report.found.push_back(std::move(cam));
    }
    return report;
}

nlohmann::ordered_json discovery_report_to_value(const DiscoveryReport& report)
{
    auto found = nlohmann::ordered_json::array();
    for (const auto& cam : report.found) {
        auto matches = nlohmann::ordered_json::array();
        for (const auto& m : cam.matches) {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            o["kind"] = serialize_protocol_kind(m.kind);
            o["port"] = serialize_port_field(m.port);
            o["viscaTransport"] = serialize_visca_transport(m.visca_transport);
            o["detail"] = m.detail;
            matches.push_back(std::move(o));
        }
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        c["host"] = cam.host;
        c["name"] = cam.name;
        c["matches"] = std::move(matches);
        found.push_back(std::move(c));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["found"] = std::move(found);
    out["scanned"] = report.scanned;
    out["networks"] = report.networks;
    return out;
}

std::string discovery_report_to_json(const DiscoveryReport& report)
{
    return write_json_compact(discovery_report_to_value(report));
}

}  // namespace kelmar
