// ndi.log: the diagnostics of NDI monitoring and recording and of the HTTP cameras'
// monitors, a stamped log file of its own (core/log.hpp) that the "ndi" log area is routed
// to. Code that holds the NDI state writes to the state's own file, the one the area goes
// to; other code logs to the area.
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

inline void append_ndi_log_text(NdiLog& log, std::string_view text) { log.append(text); }

template <class... Args>
void append_ndi_log(NdiLog& log, fmt::format_string<Args...> f, Args&&... args)
{
    log.append(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kelmar
