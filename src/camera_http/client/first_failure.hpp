// Reads of one camera that run side by side (several settings at once): the first read
// that fails abandons the others, and its own text is what the caller reports. The
// abandoned reads end in cancellations, which must not stand in for that first failure,
// and the operators that join the reads report the first operand's exception rather
// than the first in time, so the failure is recorded here as it happens.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kelmar {

// Thrown by a read that failed, to abandon the reads running beside it.
struct ReadFailed {
    std::string text;
};

// The first failure among reads that run together.
struct FirstFailure {
    std::mutex m;
    std::optional<std::string> text;
    void set(const std::string& t)
    {
        std::lock_guard lk(m);
        if (!text) text = t;
    }
    std::optional<std::string> get()
    {
        std::lock_guard lk(m);
        return text;
    }
};

}  // namespace kelmar
