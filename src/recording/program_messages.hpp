// What NDI's recording program reports on its standard output: a stream of XML-like
// elements, one a line ("<record_started filename=\"…\" …/>"), read by one thread per
// child and handed in order to the child's supervisor as RecordProgramMessage values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelmar {

struct RecordProgramStarted {
    std::string filename;  // empty when the program gave none
    std::uint32_t rate_numerator = 0;
    std::uint32_t rate_denominator = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const RecordProgramStarted&) const = default;
};
struct RecordProgramProgress {
    bool has_level = false;  // the report carried a readable audio level
    bool operator==(const RecordProgramProgress&) const = default;
};
struct RecordProgramStopped {
    std::uint64_t frames = 0;
    bool operator==(const RecordProgramStopped&) const = default;
};
struct RecordProgramError {
    std::string text;
    bool operator==(const RecordProgramError&) const = default;
};
struct RecordProgramWarning {
    std::string text;
    bool operator==(const RecordProgramWarning&) const = default;
};

using RecordProgramMessage = std::variant<RecordProgramStarted, RecordProgramProgress, RecordProgramStopped,
                                          RecordProgramError, RecordProgramWarning>;

// One element of the output: its name and its attributes in order, values decoded.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;

    // The value of the first attribute of exactly that name.
    const std::string* attribute(std::string_view attr) const;
};

// The text between "<" and ">" as an element. Entities: &quot; &apos; &lt; &gt; and,
// last, &amp; (so "&amp;lt;" stays "&lt;"); no others.
XmlElement parse_xml_element(std::string_view text);

// The first attribute of that name as a decimal integer (optional sign, ASCII digits,
// nothing else, within 64 bits); 0 when missing or unreadable.
std::int64_t xml_attr_int(const XmlElement& element, std::string_view attr);

// The message an element stands for; nothing for any other element.
std::optional<RecordProgramMessage> record_program_message(const XmlElement& element);

// The longest element the reader keeps: a longer one is dropped whole, however the output
// is cut into reads, so a program that never closes an element cannot fill the memory.
inline constexpr std::size_t kRecordProgramElementLimit = 64 * 1024;

// Turns the program's bytes, one read at a time, into messages. A character split between
// two reads is decoded once both halves are there; invalid UTF-8 becomes U+FFFD.
class RecordProgramReader {
public:
    explicit RecordProgramReader(std::size_t element_limit = kRecordProgramElementLimit) : limit_(element_limit) {}

    // Appends the messages completed by `bytes` to `out`, in order.
    void feed(std::string_view bytes, std::vector<RecordProgramMessage>& out);
    // Bytes held for an element not yet closed (and a character not yet complete).
    std::size_t pending() const { return buffer_.size() + carry_.size(); }

private:
    std::size_t limit_;
    std::string buffer_;  // "<" and the text of the open element, or nothing
    std::string carry_;   // the start of a character cut off by the last read
    bool skipping_ = false;  // inside an element too long to keep: drop up to its ">"
};

// The way from one reader thread to its supervisor: never blocks, never bounded by size
// (the reader's own pace is the program's). Either side can leave; the other sees it.
class RecordProgramChannel {
public:
    // False once the receiver has gone: the reader stops.
    bool send(std::vector<RecordProgramMessage>& messages);
    // Everything queued so far, in order, without waiting.
    std::vector<RecordProgramMessage> take();
    void close_sender();
    void close_receiver();
    // True once the sender has gone and everything it sent has been taken.
    bool disconnected() const;

private:
    mutable std::mutex mutex_;
    std::deque<RecordProgramMessage> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

// The body of a reader thread: reads `fd` (up to 4096 bytes at a time) until the output
// ends, a read fails or the receiver has gone, then closes `fd` and leaves the channel.
void read_record_program_output(int fd, std::shared_ptr<RecordProgramChannel> channel);

}  // namespace kelmar
