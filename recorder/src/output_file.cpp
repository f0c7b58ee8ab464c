#include "output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

namespace kelmar::recorder {

namespace {

constexpr int io_buffer_bytes = 256 * 1024;

// What the open files have claimed, by disk. Never destroyed: workers may still close
// files while the process runs its exit handlers.
struct Claims {
    std::mutex mutex;
    std::map<dev_t, std::int64_t> by_disk;
};

Claims& claims()
{
    static Claims* c = new Claims;
    return *c;
}

std::int64_t claimed_on(dev_t disk)
{
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    const auto found = c.by_disk.find(disk);
    return found == c.by_disk.end() ? 0 : found->second;
}

// One thread for the whole process that has the disk store the files' data: a sync can
// take long on a busy disk or a network share, and the writers must not wait for it. It
// holds a duplicate of each file's descriptor, so a file may close while it is synced.
class Syncer {
public:
    static Syncer& the()
    {
        // Never destroyed: the thread may still be syncing while the process exits.
        static Syncer* s = new Syncer;
        return *s;
    }
    void add(int fd, std::shared_ptr<std::atomic<bool>> syncing)
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] {
                pthread_setname_np(pthread_self(), "kelmar-rec-sync");
                run();
            }).detach();
            started_ = true;
        }
        queue_.push_back({fd, std::move(syncing)});
        wake_.notify_one();
    }

private:
    struct Request {
        int fd;
        std::shared_ptr<std::atomic<bool>> syncing;
    };
    void run()
    {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                request = std::move(queue_.front());
                queue_.pop_front();
            }
            ::fdatasync(request.fd);
            ::close(request.fd);
            *request.syncing = false;
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<OutputFile> OutputFile::create(const std::string& path, std::string& error)
{
    // O_EXCL: a recording never replaces an existing file, and a link planted at the path is
    // not followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    struct statvfs fs {};
    const dev_t disk = ::fstat(fd, &st) == 0 ? st.st_dev : dev_t{};
    // A file that would be ended at its first reading of the free space is not begun.
    if (::fstatvfs(fd, &fs) == 0 && static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize) <
                                        KELMAR_REC_RESERVE_BYTES + claimed_on(disk)) {
        ::close(fd);
        ::unlink(path.c_str());
        error = "the disk is full";
        return nullptr;
    }
    try {
        return std::unique_ptr<OutputFile>(new OutputFile(path, fd, disk));
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
}

OutputFile::OutputFile(std::string path, int fd, dev_t disk)
    : path_(std::move(path)), fd_(fd), disk_(disk), syncing_(std::make_shared<std::atomic<bool>>(false))
{
}

void OutputFile::sync_soon()
{
    if (fd_ < 0 || syncing_->exchange(true)) return;
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        *syncing_ = false;
        return;
    }
    try {
        Syncer::the().add(copy, syncing_);
    } catch (const std::exception&) {
        // No thread or no memory: this sync is left out, the next one tries again.
        ::close(copy);
        *syncing_ = false;
    }
}

OutputFile::~OutputFile()
{
    claim(0);
    free_io();
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::claim(std::int64_t bytes)
{
    bytes = std::max<std::int64_t>(0, bytes);
    if (bytes == claimed_) return;
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    auto& total = c.by_disk[disk_];
    total += bytes - claimed_;
    claimed_ = bytes;
    if (total == 0) c.by_disk.erase(disk_);
}

std::int64_t OutputFile::reserve() const { return KELMAR_REC_RESERVE_BYTES + claimed_on(disk_); }

AVIOContext* OutputFile::io()
{
    if (!io_) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_bytes));
        if (!buffer) return nullptr;
        io_ = avio_alloc_context(buffer, io_buffer_bytes, 1, this, nullptr, &OutputFile::write_packet, &OutputFile::seek);
        if (!io_) av_free(buffer);
    }
    return io_;
}

void OutputFile::free_io()
{
    if (!io_) return;
    // The context may have replaced the buffer it was given: free the one it holds now.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
}

int OutputFile::write_packet(void* opaque, std::uint8_t* data, int size)
{
    auto* self = static_cast<OutputFile*>(opaque);
    if (self->error_) return AVERROR(self->error_);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(self->fd_, data + done, static_cast<std::size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            self->error_ = errno;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
        self->written_ += n;
    }
    return size;
}

std::int64_t OutputFile::seek(void* opaque, std::int64_t offset, int whence)
{
    auto* self = static_cast<OutputFile*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    if (at < 0) {
        self->error_ = errno;
        return AVERROR(errno);
    }
    return at;
}

bool OutputFile::vanished() const
{
    struct stat ours {}, named {};
    if (::fstat(fd_, &ours) != 0) return true;
    if (::stat(path_.c_str(), &named) != 0) return true;
    return ours.st_dev != named.st_dev || ours.st_ino != named.st_ino;
}

std::int64_t OutputFile::free_bytes() const
{
    struct statvfs fs {};
    if (fd_ < 0 || ::fstatvfs(fd_, &fs) != 0) return -1;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

std::int64_t OutputFile::position() const
{
    return fd_ >= 0 ? static_cast<std::int64_t>(::lseek(fd_, 0, SEEK_CUR)) : -1;
}

void OutputFile::truncate(std::int64_t size)
{
    if (fd_ >= 0 && size >= 0 && ::ftruncate(fd_, size) == 0) ::lseek(fd_, size, SEEK_SET);
}

bool OutputFile::close()
{
    claim(0);
    if (io_) avio_flush(io_);
    free_io();
    if (fd_ >= 0) {
        // A closed file is on the disk, not only in its cache: nothing of it waits to be
        // encoded any more, so its worker may wait for this.
        if (!error_ && ::fdatasync(fd_) != 0 && errno != EINVAL) error_ = errno;
        if (::close(fd_) != 0 && !error_) error_ = errno;
        fd_ = -1;
    }
    return error_ == 0;
}

void OutputFile::discard()
{
    const bool ours = !vanished();
    close();
    if (ours) ::unlink(path_.c_str());
}

}  // namespace kelmar::recorder
