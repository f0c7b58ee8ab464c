#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace kelmar {

std::string FileError::text() const { return std::strerror(code); }

namespace {

std::string random_suffix()
{
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    std::string s = "-";
    for (int i = 0; i < 8; ++i) s += kChars[pick(gen)];
    return s;
}

}  // namespace

Result<void, FileError> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp_prefix,
                                     std::string_view text)
{
    std::filesystem::path temp;
    int fd = -1;
    // A name already taken (a crashed save's leftover) is skipped, never overwritten.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = temp_prefix;
        temp += random_suffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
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

}  // namespace kelmar
