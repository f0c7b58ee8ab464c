#include "pixel_buffer.hpp"

#include <new>
#include <sys/mman.h>
#include <utility>

namespace kelmar::recorder {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t page = 4096;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

PixelBuffer::PixelBuffer(std::size_t bytes)
{
    if (bytes == 0) return;
    // Below a huge page a buffer is mapped as it is; above, it is aligned to huge pages (the
    // mapping is made a huge page longer and trimmed) so that all of it can be backed by them.
    const bool huge = bytes >= huge_page;
    const std::size_t length = round_up(bytes, huge ? huge_page : page);
    const std::size_t extra = huge ? huge_page : 0;
    void* mapped = ::mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(mapped);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        const std::size_t head = round_up(address, huge_page) - address;
        if (head > 0) ::munmap(start, head);
        if (extra - head > 0) ::munmap(start + head + length, extra - head);
        start += head;
        // Only advice: where huge pages are off the buffer simply has small ones.
        ::madvise(start, length, MADV_HUGEPAGE);
    }
    data_ = start;
    size_ = bytes;
    mapped_ = length;
}

PixelBuffer::~PixelBuffer() { release(); }

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0))
{
}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void PixelBuffer::release()
{
    if (data_) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = 0;
}

}  // namespace kelmar::recorder
