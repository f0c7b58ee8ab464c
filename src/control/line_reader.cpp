#include "control/line_reader.hpp"

#include "core/text.hpp"

namespace kelmar {

void ControlLineReader::feed(std::string_view bytes)
{
    if (fault_ != Fault::none) return;
    // Drop what was handed out before growing the buffer.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> ControlLineReader::take(std::size_t end, std::size_t next)
{
    std::size_t length = end - start_;
    if (length > 0 && buffer_[end - 1] == '\r') --length;
    if (length > max_) {
        fault_ = Fault::too_long;
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, length);
    start_ = next;
    scan_ = next;
    if (!is_valid_utf8(line)) {
        fault_ = Fault::not_utf8;
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> ControlLineReader::next_line()
{
    if (fault_ != Fault::none) return std::nullopt;
    auto lf = buffer_.find('\n', scan_);
    if (lf == std::string::npos) {
        scan_ = buffer_.size();
        // No line end yet: a line that can no longer fit ends the reading now, before it
        // takes more memory. One byte over is still fine when it is a CR before the LF.
        const auto held = buffered();
        if (held > max_ + 1 || (held == max_ + 1 && buffer_.back() != '\r')) fault_ = Fault::too_long;
        return std::nullopt;
    }
    return take(lf, lf + 1);
}

std::optional<std::string> ControlLineReader::end_of_stream()
{
    if (fault_ != Fault::none || buffered() == 0) return std::nullopt;
    return take(buffer_.size(), buffer_.size());
}

}  // namespace kelmar
