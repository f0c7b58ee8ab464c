#include "core/line_reader.hpp"

#include "core/text.hpp"

namespace kelmar {

void LineReader::feed(std::string_view bytes)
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

std::optional<std::string> LineReader::take(std::size_t end, std::size_t next)
{
    std::size_t length = end - start_;
    if (rules_.end == LineRules::End::lf && length > 0 && buffer_[end - 1] == '\r') --length;
    if (rules_.overlong == LineRules::Overlong::stop && length > max_) {
        fault_ = Fault::too_long;
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, length);
    start_ = next;
    scan_ = next;
    switch (rules_.text) {
    case LineRules::Text::utf8:
        if (!is_valid_utf8(line)) {
            fault_ = Fault::not_utf8;
            return std::nullopt;
        }
        return line;
    case LineRules::Text::utf8_lossy: return utf8_lossy(line);
    case LineRules::Text::bytes: return line;
    }
    return line;
}

std::optional<std::string> LineReader::next_line()
{
    if (fault_ != Fault::none) return std::nullopt;
    for (;;) {
        auto lf = buffer_.find('\n', scan_);
        if (lf == std::string::npos) {
            scan_ = buffer_.size();
            const auto held = buffered();
            if (rules_.overlong == LineRules::Overlong::drop) {
                if (held > max_) {
                    buffer_.clear();
                    start_ = scan_ = 0;
                }
                return std::nullopt;
            }
            // No line end yet: a line that can no longer fit ends the reading now, before
            // it takes more memory. One byte over is still fine when it is a CR before the LF.
            if (held > max_ + 1 || (held == max_ + 1 && buffer_.back() != '\r')) fault_ = Fault::too_long;
            return std::nullopt;
        }
        if (rules_.end == LineRules::End::crlf) {
            if (lf == start_ || buffer_[lf - 1] != '\r') {
                scan_ = lf + 1;
                continue;
            }
            return take(lf - 1, lf + 1);
        }
        return take(lf, lf + 1);
    }
}

std::optional<std::string> LineReader::end_of_stream()
{
    if (fault_ != Fault::none || buffered() == 0) return std::nullopt;
    return take(buffer_.size(), buffer_.size());
}

std::string LineReader::take_held()
{
    std::string held = buffer_.substr(start_);
    buffer_.clear();
    start_ = scan_ = 0;
    return held;
}

}  // namespace kelmar
