// The vMix tally client: a TCP connection to the vMix interface, one "SUBSCRIBE TALLY"
// and then every tally line turned into source states. A source key is the vMix input
// number in decimal.
#pragma once

#include "core/runtime.hpp"
#include "tally/hub.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

inline constexpr std::string_view kVmixSubscribe = "SUBSCRIBE TALLY\r\n";
// A partial line longer than this is thrown away.
inline constexpr std::size_t kVmixPendingLimit = 64000;
inline constexpr std::size_t kVmixReadBytes = 8192;

// "TALLY OK {states}" (space-separated, case-sensitive; further words ignored): one entry
// per character of the states word, '1' program, '2' preview, anything else off.
// Nothing for any other line.
std::optional<TallyStates> vmix_parse_tally_line(std::string_view line);

// Splits what arrived into the lines ended by CR LF (decoded as UTF-8, invalid bytes as
// U+FFFD); the rest waits in `pending`, which is emptied once it holds more than
// kVmixPendingLimit bytes.
std::vector<std::string> vmix_take_lines(std::string& pending, std::string_view arrived);

// One connection until it ends, the connect limited to 5 seconds (clock time): the
// failure's text, or nothing when vMix closed it.
Async<std::optional<std::string>> vmix_connection(std::string host, std::uint16_t port, TallyHubRef hub,
                                                  std::uint64_t generation);

}  // namespace kelmar
