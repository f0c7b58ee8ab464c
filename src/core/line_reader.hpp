// The one bounded line reader for what peers send. It splits the bytes into lines, keeps
// at most about one line in memory, and follows the peer's rules: what ends a line, what
// a line too long does, and how the bytes are taken as text.
//
// By default a line ends at LF, which is removed with one CR directly before it; a line
// longer than the limit, and a line that is not valid UTF-8, end the reading: nothing
// after them is read. The bytes after the last line end make a line of their own when the
// peer closes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelmar {

struct LineRules {
    enum class End {
        lf,    // LF, with one CR directly before it removed
        crlf,  // the pair CR LF only; a lone LF or CR stays in the line
    };
    enum class Overlong {
        stop,  // the reading ends with the fault too_long
        drop,  // unended bytes over the limit are dropped and reading goes on; an ended
               // line is handed out whatever its length
    };
    enum class Text {
        utf8,        // a line that is not valid UTF-8 ends the reading (fault not_utf8)
        utf8_lossy,  // invalid bytes become U+FFFD
        bytes,       // as they came
    };
    End end = End::lf;
    Overlong overlong = Overlong::stop;
    Text text = Text::utf8;
};

class LineReader {
public:
    enum class Fault { none, too_long, not_utf8 };

    explicit LineReader(std::size_t max_line_bytes, LineRules rules = {}, std::string held = {})
        : max_(max_line_bytes), rules_(rules), buffer_(std::move(held))
    {
    }

    // Adds received bytes. Ignored once a fault is set.
    void feed(std::string_view bytes);
    // The next complete line, or nothing when none is buffered or a fault is set (a line
    // found faulty sets the fault and is not answered).
    std::optional<std::string> next_line();
    // At the end of the stream: the bytes after the last line end as a line, when there
    // are any and they make a good line.
    std::optional<std::string> end_of_stream();
    // The bytes not yet handed out, taken from the reader.
    std::string take_held();

    Fault fault() const { return fault_; }
    // Bytes held (never much more than the limit plus one read).
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::optional<std::string> take(std::size_t end, std::size_t next);

    std::size_t max_;
    LineRules rules_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
    std::size_t scan_ = 0;   // where the search for the next LF goes on
    Fault fault_ = Fault::none;
};

}  // namespace kelmar
