// ndi.log: the diagnostics of NDI monitoring and recording and of the HTTP cameras'
// monitors, a stamped log file of its own (core/log.hpp) that the "ndi" log area is routed
// to. Every writer logs to the area; the setup routes it to the NDI state's file.
#pragma once

#include "core/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmar {

// The log area whose lines go to ndi.log.
inline constexpr std::string_view kNdiLogArea = "ndi";

using NdiLog = StampedLogFile;

inline std::string ndi_log_line(std::int64_t unix_seconds, std::string_view text)
{
    return stamped_log_line(unix_seconds, text);
}

// One formatted line of the "ndi" area.
template <class... Args>
void log_ndi(fmt::format_string<Args...> f, Args&&... args)
{
    log_info(kNdiLogArea, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kelmar
