// What a remote-control line means: one JSON object naming its command in "cmd", run
// through the same operations the page uses, answered to the sending client only. Also
// the greeting every client receives first.
#pragma once

#include "control/control_scope.hpp"
#include "control/control_server.hpp"
#include "core/command_args.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// {"app":"Kelmar","protocol":1,"type":"hello","version":…}, compact.
std::string control_hello_text();

// The hello, the desk message and the eight channel messages, built afresh.
Async<std::vector<std::string>> control_greeting_messages(const ControlScope& scope);

// The member readers, over the message as the command's arguments: the 0-based channel it
// names ("channel" 1..8, or the selected channel when absent or null), and its "value" as
// a flag (true, false, or "toggle" or absent to flip `current`). A member that does not
// read throws ArgumentError with the reply's error.
std::size_t control_channel_field(const CommandArgs& args, const ControlScope& scope);
bool control_bool_field(const CommandArgs& args, bool current);
// The remote control's arguments of command `command`: `message` read with the reply's
// error texts.
CommandArgs control_command_args(std::string command, JsonValue message);
// The recording settings' armed list cut or padded (with false) to eight entries.
std::vector<bool> armed_flags_to_eight(std::vector<bool> flags);

// The reply to one line: {"error"?,"id","ok","type":"result"} in that (ascending) order.
// Never fails: every problem is a reply with "ok" false.
Async<nlohmann::ordered_json> dispatch_control_command(std::string_view line, ControlServer& server,
                                                       const ControlScope& scope);

}  // namespace kelmar
