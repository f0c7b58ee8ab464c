#include "core/host_check.hpp"

#include "core/text.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <fmt/format.h>

namespace kelmar {

namespace urls = boost::urls;

namespace {

bool host_name_ok(std::string_view h)
{
    if (h.empty() || h.size() > 254) return false;
    if (h.back() == '.') h.remove_suffix(1);  // a fully qualified name may end with a dot
    if (h.empty() || h.size() > 253) return false;
    std::size_t label = 0;
    for (char c : h) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

}  // namespace

Error bad_camera_host(std::string_view shown)
{
    if (shown.empty()) return make_error("The camera has no address.");
    return make_error(fmt::format("The camera address \"{}\" is not a host name or an IP address.", shown));
}

Result<CheckedHost> check_typed_host(std::string_view raw)
{
    const std::string_view h = trim_ascii(raw);
    std::string_view inner = h;
    const bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
    if (bracketed) inner = h.substr(1, h.size() - 2);
    if (bracketed || inner.find(':') != std::string_view::npos) {
        auto v6 = urls::parse_ipv6_address(inner);
        if (!v6) return bad_camera_host(h);
        return CheckedHost{CheckedHost::Kind::ipv6, "[" + v6->to_string() + "]"};
    }
    if (auto v4 = urls::parse_ipv4_address(h)) return CheckedHost{CheckedHost::Kind::ipv4, v4->to_string()};
    if (!host_name_ok(h)) return bad_camera_host(h);
    return CheckedHost{CheckedHost::Kind::name, std::string(h)};
}

Result<std::string> check_camera_host(std::string_view host)
{
    auto h = check_typed_host(host);
    if (!h) return make_error(h.error());
    return std::move(h->text);
}

}  // namespace kelmar
