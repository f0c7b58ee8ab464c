#include "core/files.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace kelmar {

std::string FileError::text() const { return std::strerror(code); }

std::filesystem::path saving_path(const std::filesystem::path& target)
{
    auto temp = target;
    temp += ".saving";
    return temp;
}

namespace {

// Saves through the same temporary name take turns; two names may share a lock, which
// only makes them wait.
std::mutex& temp_lock(const std::filesystem::path& temp)
{
    static std::array<std::mutex, 16> locks;
    return locks[std::hash<std::string>{}(temp.string()) % locks.size()];
}

}  // namespace

Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view text)
{
    std::lock_guard turn(temp_lock(temp));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return FileError{FileError::Step::create, errno};

    auto fail = [&](FileError::Step step, int code) -> Result<void, FileError> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return FileError{step, code};
    };

    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(FileError::Step::write, n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(FileError::Step::flush, errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(FileError::Step::close, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(FileError::Step::rename, errno);

    // Make the rename itself durable; file systems that cannot flush a folder are fine.
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<void, FileError> replace_file(const std::filesystem::path& target, std::string_view text)
{
    return replace_file(target, saving_path(target), text);
}

}  // namespace kelmar
