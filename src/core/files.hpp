// The one way this system writes a file it owns (desk.json, shows, the recording
// settings): the text goes to a temporary file in the same folder, is flushed to disk and
// is renamed over the target; the folder is flushed after the rename. A kill, a crash or a
// full disk at any moment thus leaves the old text or the new one, never a mix.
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

// The temporary name used unless the file's format names another: `target` with
// ".saving" appended ("desk.json" → "desk.json.saving").
std::filesystem::path saving_path(const std::filesystem::path& target);

// Writes `text` to `temp` (created or truncated, permissions 0666 less the umask, never
// through a symbolic link), flushes it and renames it over `target`. A temporary file
// left by a killed save is simply written over. Writes through one temporary name take
// turns within this process, so two saves never write into one file. On failure the
// temporary file is removed and `target` is untouched. No folder is created; a `target`
// that is a symbolic link is replaced by the file. Blocking.
Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view text);
// The same through saving_path(target).
Result<void, FileError> replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace kelmar
