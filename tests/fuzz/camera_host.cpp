// Camera addresses as typed in the desk or found in a camera's answer: a host is taken
// only in a form that cannot change where a URL leads; what is taken is stable when
// checked again and builds a URL on exactly that host; host:port splits the same way
// when written back.
#include "fuzz_check.hpp"
#include "transport/http_url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

namespace {

void check_host(const std::string& host)
{
    FUZZ_CHECK(!host.empty());
    FUZZ_CHECK(host.find_first_of("/?#@%\\ \t\r\n") == std::string::npos, host);
    auto again = check_camera_host(host);
    FUZZ_CHECK(again && *again == host, host);
    auto url = camera_url(host, 8080, "/cgi-bin/aw_cam", "cmd=QID&res=1");
    FUZZ_CHECK(bool(url), host);
    FUZZ_CHECK(url->encoded_host() == host, std::string(url->buffer()));
    FUZZ_CHECK(url->port_number() == 8080 && url->encoded_path() == "/cgi-bin/aw_cam", std::string(url->buffer()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto host = check_camera_host(text)) check_host(*host);
    else FUZZ_CHECK(!host.error().empty());

    if (auto a = parse_camera_authority(text, 52381)) {
        check_host(a->host);
        FUZZ_CHECK(a->port != 0);
        auto again = parse_camera_authority(fmt::format("{}:{}", a->host, a->port), 1);
        FUZZ_CHECK(again && again->host == a->host && again->port == a->port, a->host);
    }

    // An address a camera gave, moved onto the camera's own host.
    auto u = boost::urls::parse_absolute_uri(text);
    if (u && u->has_authority()) {
        if (auto moved = with_camera_host(*u, "10.1.2.3")) {
            FUZZ_CHECK(moved->encoded_host() == "10.1.2.3", std::string(moved->buffer()));
            FUZZ_CHECK(!moved->has_userinfo() && !moved->has_fragment(), std::string(moved->buffer()));
            FUZZ_CHECK(moved->scheme() == u->scheme() && moved->encoded_path() == u->encoded_path(),
                       std::string(moved->buffer()));
        }
    }
    return 0;
}
