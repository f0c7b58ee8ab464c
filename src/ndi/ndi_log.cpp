/*
 * Appends stamped, escaped lines to a log file that is moved aside once it reaches a size cap. An
 * append formats its line first, then checks the size, opens, writes and closes under the mutex.
 * Text appended before a path is set is dropped, and file errors are not reported to the caller.
 */
#include "ndi/ndi_log.hpp"

#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmar {

namespace {

std::int64_t system_seconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void append_escaped(std::string& out, std::string_view text)
{
    for (char ch : text) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 text, don't compare as negative and get
        // escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 && c != '\t') out += fmt::format("\\x{:02x}", c);
        else if (c == 0x7f) out += "\\x7f";
        else out += ch;
    }
}

}  // namespace

std::string ndi_log_line(std::int64_t unix_seconds, std::string_view text)
{
    // Keeps the last five digits: 1700012345 gives [12345], wrapping about every 28 hours.
    const std::int64_t s = unix_seconds < 0 ? 0 : unix_seconds % 100000;
    std::string out = fmt::format("[{:05}] ", s);
    out.reserve(out.size() + text.size() + 1);
    append_escaped(out, text);
    out += '\n';
    return out;
}

NdiLog::NdiLog(WallClock clock, std::uintmax_t cap) : clock_(clock ? std::move(clock) : WallClock(system_seconds)), cap_(cap)
{
}

void NdiLog::set_path(std::filesystem::path path)
{
    std::lock_guard lk(mutex_);
    // The first path stays; later calls change nothing.
    if (!path_) path_ = std::move(path);
}

std::optional<std::filesystem::path> NdiLog::path() const
{
    std::lock_guard lk(mutex_);
    return path_;
}

void NdiLog::append(std::string_view text)
{
    const std::string line = ndi_log_line(clock_(), text);
    // The lock keeps a cap move and the lines around it in order; each line is still
    // its own open, append and close.
    std::lock_guard lk(mutex_);
    if (!path_) return;
    struct stat st {};
    // Checked before writing, so the last line can pass the cap; the rename replaces an earlier
    // ".1" file.
    if (::stat(path_->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= cap_) {
        std::string old = path_->string() + ".1";
        ::rename(path_->c_str(), old.c_str());
    }
    const int fd = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace kelmar
