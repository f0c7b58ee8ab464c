// One desk channel as NDI matching sees it: where the camera is and which NDI source the
// operator named for it. A plain value, copied out of the desk under its lock.
#pragma once

#include <string>

namespace kelmar {

struct DeskChannelEntry {
    std::string host;
    std::string ndi_source;
    bool is_enabled = false;
    bool operator==(const DeskChannelEntry&) const = default;
};

}  // namespace kelmar
