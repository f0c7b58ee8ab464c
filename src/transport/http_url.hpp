// The URL side of the HTTP client: a request, which carries its URL as a Boost.URL value,
// and the checked ways a camera URL is built. Only the files that build requests or read
// URLs include this; the rest of the HTTP layer (http.hpp) does without Boost.URL.
#pragma once

#include "core/result.hpp"
#include "transport/http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmar {

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    boost::urls::url url;  // absolute http URL; build it with Boost.URL (see camera_url)
    HttpHeaders headers;   // sent as given, after Host; Content-Length is added for bodies
    std::string body;
    HttpLimits limits{};   // overrides of the client's limits
};

// "http://{host}:{port}" followed by the path (and query), built with Boost.URL. The
// path and query must already be valid encoded URL parts (they come from the code).
Result<boost::urls::url> camera_url(std::string_view host, std::uint16_t port, std::string_view encoded_path,
                                    std::string_view encoded_query = {});

// The same URL with its host replaced by the camera's host (scheme, port, path and query
// kept; user information and fragment dropped). The host is checked as check_camera_host
// does.
Result<boost::urls::url> with_camera_host(boost::urls::url_view url, std::string_view host);

}  // namespace kelmar
