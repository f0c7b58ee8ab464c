// The check of a host as an operator types it (a camera's, a switcher's): white space
// around it is removed, then it must be an IPv4 literal, an IPv6 literal (with or without
// brackets) or a host name (letters, digits, '-', '_' and dots). Anything else is refused,
// so a typed host can never change the target of a URL or what is connected to.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kelmar {

struct CheckedHost {
    enum class Kind { ipv4, ipv6, name };
    Kind kind = Kind::name;
    std::string text;  // as it goes into a URL: addresses in their usual form, IPv6 in brackets
};

Result<CheckedHost> check_typed_host(std::string_view host);

// The host as it goes into a URL (IPv6 in brackets).
Result<std::string> check_camera_host(std::string_view host);

// The refusal of a camera address as typed: "The camera has no address." when it is empty.
Error bad_camera_host(std::string_view shown);

}  // namespace kelmar
