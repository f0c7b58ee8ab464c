// The recording file on disk: created when the handle is opened, written through an
// FFmpeg I/O context, synced to the disk in the background, watched for write failures and
// for being removed under us, and counted in its disk's reserve.
#pragma once

#include "kelmar_recorder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

struct AVIOContext;

namespace kelmar::recorder {

class OutputFile {
public:
    // Creates a new file (an existing one is never overwritten). nullptr with `error` set
    // when the folder is missing, not writable, or has less free than its reserve().
    static std::unique_ptr<OutputFile> create(const std::string& path, std::string& error);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    // The I/O context the muxer writes through; owned by this object.
    AVIOContext* io();
    // The first write, seek or close failure (errno), 0 while there has been none.
    int error() const { return error_; }
    // True when the path no longer names our file (it or its folder was removed or replaced).
    bool vanished() const;
    // Bytes handed to the disk so far.
    std::int64_t written() const { return written_; }
    // Where the next byte goes (the I/O context must be flushed first); -1 when unknown.
    std::int64_t position() const;
    // Cuts the file back to `size` bytes: a partly written end is taken away.
    void truncate(std::int64_t size);
    // Free space on the file's disk for an unprivileged writer; -1 when it cannot be read.
    std::int64_t free_bytes() const;
    // What this file may still write after a reading of the free space, up to its end. The
    // claims of every file open on one disk add up, so that all of them can end there in time.
    void claim(std::int64_t bytes);
    // The free space a file on this disk ends at: KELMAR_REC_RESERVE_BYTES and what the
    // files open on it (this one included) have claimed.
    std::int64_t reserve() const;
    // Hands what was written so far to a background thread that has the disk store it
    // (fdatasync), so that a power cut cannot take it; the writer goes on at once. Does
    // nothing while the file's last such sync is still running.
    void sync_soon();
    // Flushes, has the disk store the data and closes; false (and error() set) when the last
    // data could not be written.
    bool close();
    // Closes and removes the file if the path still names it: nothing was recorded.
    void discard();

private:
    OutputFile(std::string path, int fd, dev_t disk);
    void free_io();
    static int write_packet(void* opaque, std::uint8_t* data, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    std::string path_;
    int fd_;
    int error_ = 0;
    std::int64_t written_ = 0;
    dev_t disk_;
    std::int64_t claimed_ = 0;
    std::shared_ptr<std::atomic<bool>> syncing_;  // a sync of this file is queued or running
    AVIOContext* io_ = nullptr;
};

}  // namespace kelmar::recorder
