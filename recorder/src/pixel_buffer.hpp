// Memory for one frame's pixels, mapped on its own and asked to be backed by huge pages.
//
// A 1080p frame is 8 MB: taken fresh from the system it costs two thousand page faults and
// the zeroing of every page, several times the cost of the copy into it (measured: 35 µs a
// fault on a virtual machine, over 60 ms a frame). Huge pages cut the faults to four a
// frame, and the handle reuses its buffers so that a steady stream faults nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelmar::recorder {

class PixelBuffer {
public:
    PixelBuffer() = default;
    // Throws std::bad_alloc when the system gives no memory.
    explicit PixelBuffer(std::size_t bytes);
    ~PixelBuffer();
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    std::uint8_t* get() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

}  // namespace kelmar::recorder
