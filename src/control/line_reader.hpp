// Splits what a remote-control client sends into lines: a line ends at LF, which is
// removed with one CR directly before it. The bytes after the last LF make a line of their
// own when the client closes. A line longer than the limit, and a line that is not valid
// UTF-8, end the reading: nothing after them is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

class ControlLineReader {
public:
    enum class Fault { none, too_long, not_utf8 };

    explicit ControlLineReader(std::size_t max_line_bytes) : max_(max_line_bytes) {}

    // Adds received bytes. Ignored once a fault is set.
    void feed(std::string_view bytes);
    // The next complete line, or nothing when none is buffered or a fault is set (a line
    // found faulty sets the fault and is not answered).
    std::optional<std::string> next_line();
    // At the end of the stream: the bytes after the last LF as a line, when there are any
    // and they make a good line.
    std::optional<std::string> end_of_stream();

    Fault fault() const { return fault_; }
    // Bytes held (never much more than the limit plus one read).
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::optional<std::string> take(std::size_t end, std::size_t next);

    std::size_t max_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
    std::size_t scan_ = 0;   // where the search for the next LF goes on
    Fault fault_ = Fault::none;
};

}  // namespace kelmar
