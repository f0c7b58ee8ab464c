// The machine's IPv4 addresses (getifaddrs, in the system's order) and which of their
// links may be scanned. The link kind comes from the kernel's link list (rtnetlink),
// which, unlike /sys, always describes the caller's own network namespace.
#include "discover/discover.hpp"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>

namespace kelmar {

namespace {

// Drivers whose links carry traffic to somewhere else than the local segment.
constexpr std::array<std::string_view, 22> kTunnelKinds = {
    "tun",    "wireguard", "ipip",   "gre",    "gretap", "ip6gre", "ip6gretap", "erspan",
    "ip6erspan", "sit",    "ip6tnl", "vti",    "vti6",   "vxlan",  "geneve",    "bareudp",
    "gtp",    "ppp",       "xfrm",   "l2tp_eth", "amt",  "ipoib",
};

struct NetlinkFd {
    int fd = -1;
    ~NetlinkFd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Link name → its driver kind, from one RTM_GETLINK dump; empty when the dump fails.
std::map<std::string, std::string> read_link_kinds()
{
    std::map<std::string, std::string> kinds;
    NetlinkFd s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (s.fd < 0) return kinds;
    timeval tv{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr h;
        ifinfomsg i;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return kinds;

    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (n <= 0) return kinds;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return kinds;
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            int alen = static_cast<int>(IFLA_PAYLOAD(h));
            std::string name, kind;
            for (auto* a = IFLA_RTA(info); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                if (a->rta_type == IFLA_IFNAME) {
                    name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
                } else if (a->rta_type == IFLA_LINKINFO) {
                    int ilen = static_cast<int>(RTA_PAYLOAD(a));
                    for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, ilen); b = RTA_NEXT(b, ilen)) {
                        if (b->rta_type == IFLA_INFO_KIND)
                            kind.assign(static_cast<const char*>(RTA_DATA(b)), strnlen(static_cast<const char*>(RTA_DATA(b)), RTA_PAYLOAD(b)));
                    }
                }
            }
            if (!name.empty()) kinds[name] = kind;
        }
    }
}

Ipv4 host_order(const sockaddr* sa)
{
    return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

}  // namespace

bool is_private_ipv4(Ipv4 a)
{
    // Not the carrier's shared space 100.64/10: a machine with such an address (behind a
    // bridged modem, a tether) would probe the carrier's other subscribers.
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

bool link_is_scannable(const LinkFacts& link)
{
    if (link.hardware_type != ARPHRD_ETHER) return false;
    if (link.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) return false;
    return std::find(kTunnelKinds.begin(), kTunnelKinds.end(), link.kind) == kTunnelKinds.end();
}

std::vector<LocalAddress> read_local_addresses()
{
    std::vector<LocalAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;

    // Hardware type per link from its packet entry.
    std::map<std::string, unsigned> hardware;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET && i->ifa_name)
            hardware[i->ifa_name] = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr)->sll_hatype;
    }
    const auto kinds = read_link_kinds();

    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        LocalAddress a;
        a.address = host_order(i->ifa_addr);
        if ((a.address >> 24) == 127) continue;
        a.prefix = i->ifa_netmask ? static_cast<unsigned>(std::popcount(host_order(i->ifa_netmask))) : 0;
        a.interface = i->ifa_name;
        // An address with a label ("eth0:1") belongs to the link before the colon.
        const std::string link = a.interface.substr(0, a.interface.find(':'));
        LinkFacts facts;
        facts.flags = i->ifa_flags;
        auto hw = hardware.find(link);
        facts.hardware_type = hw == hardware.end() ? ARPHRD_VOID : hw->second;
        auto k = kinds.find(link);
        // A link whose kind cannot be learnt is taken for a tunnel.
        facts.kind = k == kinds.end() ? std::string("unknown") : k->second;
        a.scannable_link = link_is_scannable(facts) && facts.kind != "unknown";
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace kelmar
