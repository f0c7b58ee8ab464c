// The live figures of one NDI receiver: written by its receiver and encoder threads,
// read by the status loop. Every number is one word with one writer, stored without a
// lock; only the source name sits behind the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kelmar {

struct StreamStats {
    // Milliseconds from the NDI epoch + 1 of the last video frame; 0 = none since the last
    // connect.
    std::atomic<std::uint64_t> last_frame_ms{0};
    std::atomic<std::int32_t> width{0};
    std::atomic<std::int32_t> height{0};
    std::atomic<std::uint32_t> fps{0};
    // Written by the encoder.
    std::atomic<std::uint32_t> shown{0};
    std::atomic<std::uint32_t> encode_us{0};
    std::atomic<std::uint32_t> send_us{0};
    std::atomic<std::uint32_t> thumbnail_rate{0};

    void set_source_name(std::string name)
    {
        std::lock_guard lk(mutex);
        source_name = std::move(name);
    }
    std::string source() const
    {
        std::lock_guard lk(mutex);
        return source_name;
    }

    mutable std::mutex mutex;
    std::string source_name;
};

}  // namespace kelmar
