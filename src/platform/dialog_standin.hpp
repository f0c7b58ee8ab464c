// A stand-in for the native open and save dialogs, for end-to-end tests of the page's file
// flows: with automation allowed and KELMAR_DIALOG_STANDIN naming a folder, a file dialog
// is not shown; its request is appended to "requests.jsonl" in that folder and it answers
// the first line of "answers.jsonl" (a path as a JSON string, or null for a cancelled
// dialog), which is taken off the file. No answer left, or an unreadable one, is a cancel.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// The answer as JSON text, or nothing when the stand-in is not in use.
std::optional<std::string> dialog_standin_answer(std::string_view dialog, std::string_view request_json);

}  // namespace kelmar
