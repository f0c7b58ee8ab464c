// ONVIF WS-Discovery: the Probe for network video transmitters, multicast twice from one
// local address, and the answers read for the service port and the camera's name.
#include "discover/discover.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "discover/discover_text.hpp"
#include "transport/onvif.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <charconv>

namespace kelmar {

using namespace std::chrono_literals;
using asio::ip::udp;
using discover_detail::split_unicode_space;

namespace {

constexpr auto kSecondSendAfter = 250ms;
constexpr auto kListen = 2500ms;
constexpr unsigned kMulticastTtl = 2;

constexpr std::string_view kProbeBefore =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
    R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
    R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
    R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)"
    R"(<e:Header><w:MessageID>uuid:)";
constexpr std::string_view kProbeAfter =
    R"(</w:MessageID>)"
    R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
    R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
    R"(</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>)";

constexpr std::string_view kScopeAuthority = "www.onvif.org";

const auto tuple_token = asio::as_tuple(asio::use_awaitable);

// The element's first child when that is text; empty otherwise.
std::string_view element_text(const pugi::xml_node& root, std::string_view name)
{
    // The first element with this local name, found without recursion: the sender
    // chooses the depth.
    const auto el = onvif_find_element(root, name);
    if (!el) return {};
    const auto c = el.first_child();
    if (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)) return {};
    return c.value();
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint16_t service_port(std::string_view address)
{
    std::string_view rest = address.substr(7);  // after "http://"
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return 80;
    const std::string_view digits = rest.substr(colon + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || v > 65535) return 80;
    return static_cast<std::uint16_t>(v);
}

Async<error_code> send_to_op(udp::socket& s, asio::const_buffer b, udp::endpoint to)
{
    auto [ec, n] = co_await s.async_send_to(b, to, tuple_token);
    co_return ec;
}

struct Received {
    error_code ec;
    std::size_t size = 0;
    udp::endpoint from;
};

Async<Received> receive_from_op(udp::socket& s, asio::mutable_buffer b)
{
    Received r;
    auto [ec, n] = co_await s.async_receive_from(b, r.from, tuple_token);
    r.ec = ec;
    r.size = n;
    co_return r;
}

}  // namespace

std::string ws_discovery_message_id(std::chrono::system_clock::time_point now)
{
    const auto since = now.time_since_epoch();
    unsigned __int128 n = 0;
    if (since.count() > 0)
        n = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const auto bits = [n](unsigned from, unsigned count) {
        return static_cast<std::uint64_t>((n >> from) & ((static_cast<unsigned __int128>(1) << count) - 1));
    };
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", bits(0, 32) ^ bits(64, 32), bits(32, 16), bits(16, 12),
                       bits(0, 12), bits(0, 48));
}

std::string ws_discovery_probe_message(std::string_view message_id)
{
    std::string out;
    out.reserve(kProbeBefore.size() + message_id.size() + kProbeAfter.size());
    out.append(kProbeBefore).append(message_id).append(kProbeAfter);
    return out;
}

std::optional<std::string> onvif_scope_value(std::string_view scopes, std::string_view kind)
{
    const std::string pattern = fmt::format("{}/{}/", kScopeAuthority, kind);
    for (std::string_view piece : split_unicode_space(scopes)) {
        const auto at = piece.find(pattern);
        if (at == std::string_view::npos) continue;
        const std::string_view value = piece.substr(at + pattern.size());
        std::string bytes;
        bytes.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
                bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
                i += 2;
            } else {
                bytes.push_back(value[i]);
            }
        }
        return utf8_lossy(bytes);
    }
    return std::nullopt;
}

std::optional<ProbeFinding> parse_ws_discovery_answer(std::string_view datagram, Ipv4 source)
{
    if (datagram.size() > kWsDiscoveryMaxDatagram) datagram = datagram.substr(0, kWsDiscoveryMaxDatagram);
    const std::string text = utf8_lossy(datagram);
    pugi::xml_document doc;
    // The five predefined entities and character references only: pugixml expands nothing
    // else. parse_doctype only so that a declaration is seen, and the answer refused.
    const auto parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed) return std::nullopt;
    // One root element, as well-formed XML has (pugixml itself lets several pass).
    int roots = 0;
    for (auto n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype) return std::nullopt;
        if (n.type() == pugi::node_element) ++roots;
    }
    if (roots != 1) return std::nullopt;

    const std::string_view types = element_text(doc, "Types");
    if (!types.empty() && types.find("NetworkVideoTransmitter") == std::string_view::npos &&
        types.find("Device") == std::string_view::npos)
        return std::nullopt;

    std::optional<std::string_view> service;
    for (std::string_view piece : split_unicode_space(element_text(doc, "XAddrs"))) {
        if (piece.starts_with("http://")) {
            service = piece;
            break;
        }
    }
    if (!service) return std::nullopt;

    const std::string_view scopes = element_text(doc, "Scopes");
    auto name = onvif_scope_value(scopes, "name");
    if (!name) name = onvif_scope_value(scopes, "hardware");

    return ProbeFinding{source, name.value_or(std::string()),
                        DiscoveryMatch{ProtocolKind::onvif, service_port(*service), ViscaTransport::encapsulatedUDP, "ONVIF"}};
}

Async<std::vector<ProbeFinding>> onvif_ws_discovery(Ipv4 local)
{
    std::vector<ProbeFinding> out;
    udp::socket s(co_await asio::this_coro::executor);
    error_code ec;
    const auto local_address = asio::ip::address_v4(local);
    s.open(udp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(udp::endpoint(local_address, 0), ec);
    if (!ec) s.set_option(asio::ip::multicast::outbound_interface(local_address), ec);
    if (!ec) s.set_option(asio::ip::multicast::hops(kMulticastTtl), ec);
    if (ec) co_return out;

    const std::string message = ws_discovery_probe_message(ws_discovery_message_id(std::chrono::system_clock::now()));
    const udp::endpoint group(asio::ip::make_address_v4(kWsDiscoveryGroup), kWsDiscoveryPort);
    // A failed send is let be: the other one may still reach the cameras.
    (void)co_await with_timeout(send_to_op(s, asio::buffer(message), group), kSecondSendAfter);
    co_await app_clock().sleep(kSecondSendAfter);
    (void)co_await with_timeout(send_to_op(s, asio::buffer(message), group), kSecondSendAfter);

    const auto deadline = app_clock().now() + kListen;
    std::vector<char> buf(kWsDiscoveryMaxDatagram);
    for (;;) {
        const auto left = deadline - app_clock().now();
        if (left <= Clock::duration::zero()) break;
        auto got = co_await with_timeout(receive_from_op(s, asio::buffer(buf)), app_clock().real(left));
        if (!got) break;
        if (got->ec || !got->from.address().is_v4()) continue;
        if (auto f = parse_ws_discovery_answer(std::string_view(buf.data(), got->size), got->from.address().to_v4().to_uint()))
            out.push_back(std::move(*f));
    }
    co_return out;
}

}  // namespace kelmar
