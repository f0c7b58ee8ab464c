// Replacing a file so that a crash or a full disk never leaves it half written: the text
// goes to a temporary file in the same folder, is flushed to disk, and is renamed over
// the target; the folder is flushed after the rename.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar {

// A failed system call: which step failed and its errno.
struct FileError {
    enum class Step { create, write, flush, close, rename } step = Step::create;
    int code = 0;
    // The system's own text for `code` ("No such file or directory").
    std::string text() const;
};

// Writes `text` to a new temporary file named `temp_prefix` followed by a random suffix
// (created exclusively with permissions 0666 less the umask, never through a symbolic
// link), flushes it and renames it over `target`. Every save thus has a temporary file
// of its own, and two saves never write into one file. On failure the temporary file is
// removed and `target` is untouched. No folder is created.
Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_prefix,
                                     std::string_view text);

}  // namespace kelmar
