// What a remote-control line means: one JSON object naming its command in "cmd", run
// through the same operations the page uses, answered to the sending client only. Also
// the greeting every client receives first.
#pragma once

#include "control/control_scope.hpp"
#include "control/control_server.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelmar {

// {"app":"Kelmar","protocol":1,"type":"hello","version":…}, compact.
std::string control_hello_text();

// The hello, the desk message and the eight channel messages, built afresh.
Async<std::vector<std::string>> control_greeting_messages(const ControlScope& scope);

// The member readers: the 0-based channel a message names ("channel" 1..8, or the selected
// channel when absent or null), and its "value" as a flag (true, false, or "toggle" or
// absent to flip `current`). The text is the reply's error.
std::variant<std::size_t, std::string> control_channel_field(const JsonValue& message, const ControlScope& scope);
std::variant<bool, std::string> control_bool_field(const JsonValue& message, bool current);
// The recording settings' armed list cut or padded (with false) to eight entries.
std::vector<bool> armed_flags_to_eight(std::vector<bool> flags);

// The reply to one line: {"error"?,"id","ok","type":"result"} in that (ascending) order.
// Never fails: every problem is a reply with "ok" false.
Async<nlohmann::ordered_json> dispatch_control_command(std::string_view line, ControlServer& server,
                                                       const ControlScope& scope);

}  // namespace kelmar
