// The camera's URLs, built from its host (see parse_camera_host). Apart from
// camera_http.hpp so that only the files that build a request parse Boost.URL.
#pragma once

#include "core/result.hpp"
#include "transport/http_url.hpp"

#include <string_view>

namespace kelmar {

// "http://{host}{path}": `path` is an absolute, already encoded path with an optional
// query. No port is added when the host names none.
Result<boost::urls::url> camera_http_url(std::string_view host, std::string_view encoded_path);
// "ws://{host}/ws/".
Result<boost::urls::url> camera_ws_url(std::string_view host);

}  // namespace kelmar
