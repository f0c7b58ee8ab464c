// Addresses, texts and the small value types of the HTTP layer (no Beast here).
#include "transport/http.hpp"
#include "transport/http_url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kelmar {

namespace urls = boost::urls;

std::string HttpFailure::text() const
{
    std::string out = description;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

namespace {
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}
}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}



namespace {

// The checked text is the address's usual form, which reads back as the same address.
void put_host(urls::url& u, const CheckedHost& h)
{
    switch (h.kind) {
    case CheckedHost::Kind::ipv4: u.set_host_ipv4(*urls::parse_ipv4_address(h.text)); break;
    case CheckedHost::Kind::ipv6:
        u.set_host_ipv6(*urls::parse_ipv6_address(std::string_view(h.text).substr(1, h.text.size() - 2)));
        break;
    case CheckedHost::Kind::name: u.set_encoded_host(h.text); break;
    }
}

}  // namespace

Result<CameraAuthority> parse_camera_authority(std::string_view text, std::uint16_t default_port)
{
    const std::string_view t = trim_ascii(text);
    std::string_view host = t;
    std::string_view port;
    if (!t.empty() && t.front() == '[') {
        const auto close = t.find(']');
        if (close == std::string_view::npos) return bad_camera_host(t);
        host = t.substr(0, close + 1);
        const auto rest = t.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return bad_camera_host(t);
            port = rest.substr(1);
            if (port.empty()) return bad_camera_host(t);
        }
    } else if (const auto colon = t.find(':'); colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
        host = t.substr(0, colon);
        port = t.substr(colon + 1);
        if (port.empty()) return bad_camera_host(t);
    }
    CameraAuthority out;
    auto h = check_camera_host(host);
    if (!h) return make_error(h.error());
    out.host = std::move(*h);
    out.port = default_port;
    if (!port.empty()) {
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc{} || ptr != port.data() + port.size() || v == 0 || v > 65535) return bad_camera_host(t);
        out.port = static_cast<std::uint16_t>(v);
    }
    return out;
}

Result<urls::url> camera_url(std::string_view host, std::uint16_t port, std::string_view encoded_path,
                             std::string_view encoded_query)
{
    auto h = check_typed_host(host);
    if (!h) return make_error(h.error());
    try {
        urls::url u;
        u.set_scheme("http");
        put_host(u, *h);
        u.set_port_number(port);
        u.set_encoded_path(urls::pct_string_view(encoded_path));
        if (!encoded_query.empty()) u.set_encoded_query(urls::pct_string_view(encoded_query));
        return u;
    } catch (const std::exception&) {
        return make_error(fmt::format("\"{}\" is not a valid path for a camera request.",
                                      std::string(encoded_path) + (encoded_query.empty() ? "" : "?") +
                                          std::string(encoded_query)));
    }
}

Result<urls::url> with_camera_host(urls::url_view url, std::string_view host)
{
    auto h = check_typed_host(host);
    if (!h) return make_error(h.error());
    // Boost.URL 1.81 reads "http://1.2.3.4.example/p" as the IPv4 host 1.2.3.4 and the
    // path ".example/p"; with another host put in front, that path would become part of
    // the host ("http://cam.example/p"). A path after a host must begin with '/'.
    if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
        return make_error(fmt::format("\"{}\" is not a valid camera address.", std::string_view(url.buffer())));
    urls::url u(url);
    u.remove_userinfo();
    u.remove_fragment();
    put_host(u, *h);
    return u;
}

std::string_view http_reason_phrase(int status)
{
    // The phrases of the IANA status code registry.
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

}  // namespace kelmar
