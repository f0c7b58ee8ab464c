// What a scan probes and how its findings become the report: the local address list,
// networks, candidates, cap, skip list, merge and the JSON form. Pure functions; no
// network is touched.
#include "discover/discover.hpp"

#include <gtest/gtest.h>

#include <net/if_arp.h>
#include <net/if.h>

namespace kelmar {
namespace {

// For literals that are known to parse: the result is dereferenced unchecked.
Ipv4 ip(std::string_view s) { return *parse_ipv4_strict(s); }

LocalAddress local(std::string_view address, unsigned prefix, bool scannable = true)
{
    return LocalAddress{ip(address), prefix, "eth0", scannable};
}

// Both ends are included.
std::vector<Ipv4> range(std::string_view first, std::string_view last)
{
    std::vector<Ipv4> out;
    for (Ipv4 a = ip(first); a <= ip(last); ++a) out.push_back(a);
    return out;
}

TEST(Ipv4Text, StrictDottedDecimalOnly)
{
    // An empty `value` means the text must be refused.
    struct Case {
        std::string_view text;
        std::optional<Ipv4> value;
    };
    // The numbers hold the first octet in the highest byte: 0xC0A8011E is C0=192, A8=168, 01=1,
    // 1E=30. A leading zero is refused, not read as decimal or octal, and so is a trailing space:
    // callers have to trim first.
    const Case cases[] = {
        {"192.168.1.30", 0xC0A8011E}, {"0.0.0.0", 0},      {"255.255.255.255", 0xFFFFFFFF},
        {"192.168.1.031", {}},        {"010.0.0.1", {}},   {"1.2.3", {}},
        {"1.2.3.4.5", {}},            {"256.1.1.1", {}},   {"1.2.3.4 ", {}},
        {"cam.local", {}},            {"1..2.3", {}},      {"+1.2.3.4", {}},
        {"1.2.3.1000", {}},           {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4_strict(c.text), c.value) << c.text;
    EXPECT_EQ(ipv4_text(0xC0A80114), "192.168.1.20");
}

TEST(ScanPlan, NetworksAndTargets)
{
    // One /24: every host but the machine's own.
    {
        const LocalAddress l[] = {local("192.168.1.20", 24)};
        auto plan = plan_scan(l, {});
        EXPECT_EQ(plan.networks, std::vector<std::string>{"192.168.1.0/24"});
        // The network address .0 and the broadcast address .255 are no hosts, which leaves 254,
        // and 253 without the machine's own.
        auto expected = range("192.168.1.1", "192.168.1.254");
        std::erase(expected, ip("192.168.1.20"));
        EXPECT_EQ(plan.targets, expected);
        EXPECT_EQ(plan.ws_sources, std::vector<Ipv4>{ip("192.168.1.20")});
    }
    // A /8 is scanned only in the /22 block around the address.
    {
        const LocalAddress l[] = {local("10.1.2.3", 8)};
        auto plan = plan_scan(l, {});
        EXPECT_EQ(plan.networks, std::vector<std::string>{"10.1.0.0/22"});
        auto expected = range("10.1.0.1", "10.1.3.254");
        std::erase(expected, ip("10.1.2.3"));
        EXPECT_EQ(plan.targets, expected);
    }
    // /31 and /32 are not scanned but still send WS-Discovery; link-local does neither,
    // yet its address counts as the machine's own.
    {
        const LocalAddress l[] = {local("10.9.0.1", 31), local("10.9.1.1", 32), local("169.254.10.20", 16)};
        auto plan = plan_scan(l, {});
        EXPECT_TRUE(plan.networks.empty());
        EXPECT_TRUE(plan.targets.empty());
        // The sources keep the order of the local addresses.
        EXPECT_EQ(plan.ws_sources, (std::vector<Ipv4>{ip("10.9.0.1"), ip("10.9.1.1")}));
        EXPECT_TRUE(plan.own.count(ip("169.254.10.20")));
    }
    // Two addresses in one /24: one network, neither address probed.
    {
        const LocalAddress l[] = {local("192.168.1.20", 24), local("192.168.1.21", 24)};
        auto plan = plan_scan(l, {});
        EXPECT_EQ(plan.networks, std::vector<std::string>{"192.168.1.0/24"});
        // 254 hosts less the two own addresses.
        EXPECT_EQ(plan.targets.size(), 252u);
        EXPECT_EQ(std::count(plan.targets.begin(), plan.targets.end(), ip("192.168.1.21")), 0);
    }
    // No address besides loopback.
    {
        auto plan = plan_scan({}, {});
        EXPECT_TRUE(plan.networks.empty() && plan.targets.empty() && plan.ws_sources.empty());
    }
}

TEST(ScanPlan, OnlyPrivateNetworksOnScannableLinks)
{
    // Each entry fails for one reason, the address range or the link, except the two that pass.
    // The near misses sit just past the end of a private block, so a mask that is one bit too wide
    // shows up here.
    const LocalAddress l[] = {
        local("203.0.113.7", 24),             // public
        local("8.8.4.1", 30),                 // public
        local("100.100.1.2", 24, false),      // a VPN's tunnel interface
        local("172.20.0.5", 24, false),       // a point-to-point link
        local("100.64.3.4", 28),              // the carrier's shared address space
        local("10.1.2.3", 29),                // 10/8
        local("172.31.255.1", 30),            // last block of 172.16/12
        local("172.32.0.1", 24),              // just outside 172.16/12
        local("192.169.0.1", 24),             // just outside 192.168/16
        local("100.127.255.1", 24),           // the end of 100.64/10
    };
    auto plan = plan_scan(l, {});
    EXPECT_EQ(plan.networks, (std::vector<std::string>{"10.1.2.0/29", "172.31.255.0/30"}));
    EXPECT_EQ(plan.ws_sources, (std::vector<Ipv4>{ip("10.1.2.3"), ip("172.31.255.1")}));
    // All ten addresses count as the machine's own, also those on networks that are not scanned,
    // so that an answer from one of them can still be recognised as the machine itself.
    EXPECT_EQ(plan.own.size(), std::size(l));
    for (Ipv4 t : plan.targets) EXPECT_TRUE(is_private_ipv4(t)) << ipv4_text(t);
}

TEST(ScanPlan, LinksThatMayBeScanned)
{
    // The facts are the hardware type, the interface flags and the link kind, which is empty for a
    // plain network card.
    struct Case {
        LinkFacts link;
        bool scannable;
    };
    // No single fact decides. A tap device and a vxlan link have the Ethernet type and are refused
    // by kind; a point-to-point Ethernet link has no kind and is refused by its flag. The veth row
    // must stay true, because the network tests scan over veth pairs.
    const Case cases[] = {
        {{ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, ""}, true},       // a network card
        {{ARPHRD_ETHER, IFF_UP, "veth"}, true},
        {{ARPHRD_ETHER, IFF_UP, "bridge"}, true},
        {{ARPHRD_ETHER, IFF_UP, "tun"}, false},                   // a tap device
        {{ARPHRD_ETHER, IFF_UP, "vxlan"}, false},
        {{ARPHRD_ETHER, IFF_UP | IFF_POINTOPOINT, ""}, false},
        {{ARPHRD_NONE, IFF_UP | IFF_POINTOPOINT, "tun"}, false},  // a tun device
        {{ARPHRD_NONE, IFF_UP, "wireguard"}, false},
        {{ARPHRD_TUNNEL, IFF_UP, "ipip"}, false},
        {{ARPHRD_PPP, IFF_UP, ""}, false},
        {{ARPHRD_LOOPBACK, IFF_UP | IFF_LOOPBACK, ""}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_is_scannable(c.link), c.scannable) << c.link.hardware_type << " " << c.link.kind;
}

TEST(ScanPlan, CapKeepsTheLowestAndSkipMakesNoRoom)
{
    // Out of address order: the networks are reported in the order given here, while the targets
    // come out sorted, so the cap cuts by address and not by interface.
    const LocalAddress l[] = {local("10.3.8.1", 22), local("10.3.0.1", 22), local("10.3.4.1", 22)};
    const std::vector<std::string> skip = {"10.3.0.2", " 10.3.8.3\t", "10.3.9.9"};
    auto plan = plan_scan(l, skip);
    EXPECT_EQ(plan.networks, (std::vector<std::string>{"10.3.8.0/22", "10.3.0.0/22", "10.3.4.0/22"}));
    // 3066 candidates, of which the 2048 lowest are kept: 10.3.0.2 .. 10.3.8.7 without the
    // own addresses; then the two skipped ones inside that range go.
    std::vector<Ipv4> expected;
    for (Ipv4 a : range("10.3.0.1", "10.3.8.7")) {
        const bool edge = (a & 0x3FF) == 0 || (a & 0x3FF) == 0x3FF;
        if (!edge && a != ip("10.3.0.1") && a != ip("10.3.4.1") && a != ip("10.3.8.1")) expected.push_back(a);
    }
    ASSERT_EQ(expected.size(), 2048u);
    std::erase(expected, ip("10.3.0.2"));
    std::erase(expected, ip("10.3.8.3"));
    EXPECT_EQ(plan.targets, expected);
}

TEST(ScanPlan, SkipEntries)
{
    const LocalAddress l[] = {local("192.168.1.20", 24)};
    // White space around an address is trimmed, including the no-break space U+00A0 and the
    // ideographic space U+3000. Whatever is then no strict address is dropped without an error: a
    // host name, a leading zero, an empty entry.
    const std::vector<std::string> skip = {"  192.168.1.30 ", "cam.local", "192.168.1.031", "\u00a0192.168.1.40\u3000", ""};
    auto plan = plan_scan(l, skip);
    EXPECT_EQ(plan.skip, (std::set<Ipv4>{ip("192.168.1.30"), ip("192.168.1.40")}));
    // 253 candidates less the two skipped ones.
    EXPECT_EQ(plan.targets.size(), 251u);
    // The entry with the leading zero must not be taken for .31, so that host is still probed.
    EXPECT_EQ(std::count(plan.targets.begin(), plan.targets.end(), ip("192.168.1.31")), 1);
}

ProbeFinding make(std::string_view address, std::string name, ProtocolKind kind, std::uint16_t port,
                  ViscaTransport t, std::string detail)
{
    return ProbeFinding{ip(address), std::move(name), DiscoveryMatch{kind, port, t, std::move(detail)}};
}

TEST(MergeFindings, OneEntryPerHostInAddressOrder)
{
    // The link-local address adds no network, only one more address that counts as the machine's
    // own.
    const LocalAddress l[] = {local("192.168.1.20", 24), local("169.254.10.20", 16)};
    const std::vector<std::string> skip = {"192.168.1.30"};
    auto plan = plan_scan(l, skip);
    using enum ProtocolKind;
    const auto udp = ViscaTransport::encapsulatedUDP;
    const std::vector<ProbeFinding> findings = {
        make("192.168.1.64", "", onvif, 80, udp, "ONVIF"),
        make("192.168.1.9", "", genericVisca, 5678, ViscaTransport::rawTCP, "VISCA over TCP"),
        make("192.168.1.64", "Front Door", onvif, 80, udp, "ONVIF"),      // the second answer
        make("192.168.1.9", "", genericVisca, 52381, udp, "VISCA"),
        make("192.168.1.64", "Stage Left", obsbotTail2, 52381, udp, "OBSBOT Tail 2"),
        make("192.168.1.64", "", genericVisca, 52381, udp, "Sony-compatible VISCA"),
        make("192.168.1.30", "", onvif, 80, udp, "ONVIF"),                // skipped
        make("192.168.1.20", "Me", onvif, 80, udp, "ONVIF"),              // the machine
        make("169.254.10.20", "Me too", onvif, 80, udp, "ONVIF"),         // the machine
        make("10.200.0.7", "Elsewhere", onvif, 8080, udp, "ONVIF"),       // outside the range
        make("192.168.1.100", "", panasonicHcRop, 49152, udp, "Panasonic camcorder (HC ROP)"),
        make("192.168.1.100", "", panasonicAW, 80, udp, "Panasonic AW"),
    };
    auto report = merge_findings(findings, plan);
    // 254 hosts less the machine and the skipped one. Findings do not alter the count, not even
    // the one from outside the range.
    EXPECT_EQ(report.scanned, 252u);
    EXPECT_EQ(discovery_report_to_json(report),
              R"({"found":[)"
              R"({"host":"10.200.0.7","name":"Elsewhere","matches":[{"kind":"onvif","port":8080,"viscaTransport":"encapsulatedUDP","detail":"ONVIF"}]},)"
              R"({"host":"192.168.1.9","name":"","matches":[)"
              R"({"kind":"genericVisca","port":52381,"viscaTransport":"encapsulatedUDP","detail":"VISCA"},)"
              R"({"kind":"genericVisca","port":5678,"viscaTransport":"rawTCP","detail":"VISCA over TCP"}]},)"
              R"({"host":"192.168.1.64","name":"Front Door","matches":[)"
              R"({"kind":"obsbotTail2","port":52381,"viscaTransport":"encapsulatedUDP","detail":"OBSBOT Tail 2"},)"
              R"({"kind":"genericVisca","port":52381,"viscaTransport":"encapsulatedUDP","detail":"Sony-compatible VISCA"},)"
              R"({"kind":"onvif","port":80,"viscaTransport":"encapsulatedUDP","detail":"ONVIF"}]},)"
              R"({"host":"192.168.1.100","name":"","matches":[)"
              R"j({"kind":"panasonicHcRop","port":49152,"viscaTransport":"encapsulatedUDP","detail":"Panasonic camcorder (HC ROP)"},)j"
              R"({"kind":"panasonicAW","port":80,"viscaTransport":"encapsulatedUDP","detail":"Panasonic AW"}]}],)"
              R"("scanned":252,"networks":["192.168.1.0/24"]})");
}

TEST(MergeFindings, EmptyScan)
{
    auto report = merge_findings({}, plan_scan({}, {}));
    // The empty lists are written out as [] and not left out.
    EXPECT_EQ(discovery_report_to_json(report), R"({"found":[],"scanned":0,"networks":[]})");
}

TEST(MergeFindings, KindPlaces)
{
    using enum ProtocolKind;
    // The place orders the matches of one host, lowest first. Port and detail are left blank
    // because only kind and transport are under test.
    const auto place = [](ProtocolKind k, ViscaTransport t) { return discovery_kind_place({k, 0, t, ""}); };
    // Place 0 even with raw TCP, a transport that moves a generic VISCA match back.
    EXPECT_EQ(place(obsbotTail2, ViscaTransport::rawTCP), 0);
    EXPECT_EQ(place(panasonicHcRop, ViscaTransport::encapsulatedUDP), 1);
    EXPECT_EQ(place(panasonicAW, ViscaTransport::encapsulatedUDP), 2);
    // Generic VISCA is the kind with two places here: encapsulated UDP comes first, and both raw
    // transports share the next.
    EXPECT_EQ(place(genericVisca, ViscaTransport::encapsulatedUDP), 3);
    EXPECT_EQ(place(genericVisca, ViscaTransport::rawUDP), 4);
    EXPECT_EQ(place(genericVisca, ViscaTransport::rawTCP), 4);
    EXPECT_EQ(place(onvif, ViscaTransport::encapsulatedUDP), 5);
    // The last two kinds share one place after all the others.
    EXPECT_EQ(place(katoVision, ViscaTransport::encapsulatedUDP), 6);
    EXPECT_EQ(place(obsbotTailAir, ViscaTransport::encapsulatedUDP), 6);
}

}  // namespace
}  // namespace kelmar
