/*
 * Turns the raw output bytes of a child's recording program into typed messages and hands them to
 * another thread. The reader loop passes each read to the incremental parser, which cuts out
 * complete elements, splits them into a name and attributes, and maps known names to messages.
 * Finished messages go through a mutex-guarded queue that the receiving side drains at its own
 * pace. Parsing is lenient: unknown elements yield nothing and unreadable numbers become 0, so odd
 * output never stops the loop.
 */
#include "recording/program_messages.hpp"

#include "core/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

namespace kelmar {

namespace {

// The length of the separator at the start of `s`: a white-space character or "/".
std::size_t separator_length(std::string_view s)
{
    if (!s.empty() && s[0] == '/') return 1;
    return white_space_length(s);
}

// The last piece of `text` split at separators; the one before it when the last is empty.
std::string_view last_name_piece(std::string_view text)
{
    std::string_view last, before;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const std::size_t n = separator_length(text.substr(i));
        if (n == 0) {
            ++i;
            continue;
        }
        // For "recording vu_dB" this sets `before` to "recording" and leaves "vu_dB" as the last
        // piece. For "vu_dB " the last piece is empty, so one space before the equals sign still
        // gives "vu_dB".
        before = text.substr(start, i - start);
        i += n;
        start = i;
    }
    last = text.substr(start);
    // `before` is only a piece when a separator was seen; without one it stays empty.
    return last.empty() ? before : last;
}

// Makes one pass and never scans the replacement text again. `from` must not be empty, or the
// search would stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out.append(to);
    }
    // Any hit moves `at` past a non-empty `from`, so 0 means there was none and `s` stays as it
    // is.
    if (at == 0) return;
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

std::string decode_entities(std::string_view raw)
{
    std::string v(raw);
    replace_all(v, "&quot;", "\"");
    replace_all(v, "&apos;", "'");
    replace_all(v, "&lt;", "<");
    replace_all(v, "&gt;", ">");
    replace_all(v, "&amp;", "&");
    return v;
}

// A decimal floating-point number with an optional sign, or inf, infinity or nan in any
// case; no hexadecimal form, no "nan(…)", nothing around it.
bool is_float(std::string_view s)
{
    // std::from_chars takes a leading minus but no plus, so the plus is removed here; a second
    // sign, as in "+-5", must then be refused by hand.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
    }
    if (s.empty() || s.find('(') != std::string_view::npos) return false;
    double v = 0;
    // The general format reads only the "0" of "0x1F", so the check that `end` reached the last
    // character refuses hexadecimal.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // A value out of range is still a number.
    return (ec == std::errc() || ec == std::errc::result_out_of_range) && end == s.data() + s.size();
}

// The fallback stands in only for a missing attribute; one that is present but empty stays empty.
std::string text_or(const XmlElement& e, std::string_view attr, std::string_view missing)
{
    const std::string* v = e.attribute(attr);
    return v ? *v : std::string(missing);
}

}  // namespace

// The pointer leads into this element's own vector, so it is valid only while the element lives
// and its attributes are unchanged.
const std::string* XmlElement::attribute(std::string_view attr) const
{
    for (const auto& [name, value] : attributes)
        if (name == attr) return &value;
    return nullptr;
}

XmlElement parse_xml_element(std::string_view text)
{
    XmlElement e;
    std::size_t end = 0;
    while (end < text.size() && separator_length(text.substr(end)) == 0) ++end;
    // A closing tag such as "/recording" begins with a separator, so its name is empty and it
    // yields no message.
    e.name = std::string(text.substr(0, end));

    std::size_t pos = 0;
    for (;;) {
        const std::size_t opener = text.find("=\"", pos);
        if (opener == std::string_view::npos) break;
        // On the first round this stretch still holds the element's name, and later the gap after
        // the previous value; only its last piece names the attribute.
        const std::string_view name = last_name_piece(text.substr(pos, opener - pos));
        const std::size_t value_at = opener + 2;
        const std::size_t close = text.find('"', value_at);
        // A value without its closing quote ends the parsing, and the attributes found before it
        // are kept.
        if (close == std::string_view::npos) break;
        if (!name.empty()) e.attributes.emplace_back(std::string(name), decode_entities(text.substr(value_at, close - value_at)));
        pos = close + 1;
    }
    return e;
}

std::int64_t xml_attr_int(const XmlElement& element, std::string_view attr)
{
    const std::string* v = element.attribute(attr);
    if (!v || v->empty()) return 0;
    std::string_view s = *v;
    const bool negative = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return 0;
    // Accumulated as a negative number, whose range holds the least value too.
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const int d = c - '0';
        // Checked before multiplying, since signed overflow is undefined. With n at
        // -922337203685477580, a digit 8 just reaches the least value and passes, while a 9 moves
        // the bound to -922337203685477579 and gives 0.
        if (n < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
        n = n * 10 - d;
    }
    if (negative) return n;
    // The least value has no positive counterpart, so 9223372036854775808 without a minus counts
    // as unreadable.
    if (n == std::numeric_limits<std::int64_t>::min()) return 0;
    return -n;
}

std::optional<RecordProgramMessage> record_program_message(const XmlElement& e)
{
    // Negative values become 0 before the cast, which would otherwise turn -1 into a huge count.
    auto non_negative = [&](std::string_view attr) {
        const std::int64_t v = xml_attr_int(e, attr);
        return static_cast<std::uint64_t>(v < 0 ? 0 : v);
    };
    if (e.name == "recording") {
        const std::string* level = e.attribute("vu_dB");
        // A report without a readable level still makes a progress message; "-inf" counts as
        // readable.
        return RecordProgramProgress{level && is_float(*level)};
    }
    if (e.name == "record_started") {
        return RecordProgramStarted{text_or(e, "filename", ""),
                                    static_cast<std::uint32_t>(non_negative("frame_rate_n")),
                                    static_cast<std::uint32_t>(non_negative("frame_rate_d")),
                                    static_cast<std::int32_t>(xml_attr_int(e, "xres")),
                                    static_cast<std::int32_t>(xml_attr_int(e, "yres"))};
    }
    if (e.name == "record_stopped") return RecordProgramStopped{non_negative("no_frames")};
    if (e.name == "record_error") return RecordProgramError{text_or(e, "error", "Unknown recording error")};
    if (e.name == "record_warning") return RecordProgramWarning{text_or(e, "warning", "Unknown recording warning")};
    return std::nullopt;
}

void RecordProgramReader::feed(std::string_view bytes, std::vector<RecordProgramMessage>& out)
{
    std::string text;
    // Decoding comes before the skipping check, so `carry_` keeps step with the stream even while
    // an element is being dropped.
    utf8_lossy_append(text, carry_, bytes);
    std::string_view rest = text;
    if (skipping_) {
        const std::size_t gt = rest.find('>');
        if (gt == std::string_view::npos) return;
        rest.remove_prefix(gt + 1);
        skipping_ = false;
    }
    buffer_.append(rest);

    std::size_t at = 0;
    for (;;) {
        const std::size_t lt = buffer_.find('<', at);
        // Text outside elements, such as line feeds, is dropped here, so between calls the buffer
        // is empty or begins with "<".
        if (lt == std::string::npos) {
            buffer_.clear();
            return;
        }
        const std::size_t gt = buffer_.find('>', lt + 1);
        if (gt == std::string::npos) {
            buffer_.erase(0, lt);
            // The "<" itself is not counted, which makes this the same limit as the one for a
            // closed element below.
            if (buffer_.size() - 1 > limit_) {
                buffer_.clear();
                skipping_ = true;
            }
            return;
        }
        const std::string_view element = std::string_view(buffer_).substr(lt + 1, gt - lt - 1);
        // An overlong element that arrives whole within one call never reaches the skipping state,
        // so it is refused here.
        if (element.size() <= limit_) {
            if (auto m = record_program_message(parse_xml_element(element))) out.push_back(std::move(*m));
        }
        at = gt + 1;
    }
}

// On success the caller's vector comes back empty for reuse; on false it is left untouched.
bool RecordProgramChannel::send(std::vector<RecordProgramMessage>& messages)
{
    std::lock_guard lk(mutex_);
    if (receiver_gone_) return false;
    for (auto& m : messages) queue_.push_back(std::move(m));
    messages.clear();
    return true;
}

std::vector<RecordProgramMessage> RecordProgramChannel::take()
{
    std::lock_guard lk(mutex_);
    std::vector<RecordProgramMessage> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

// Queued messages stay, so the receiver can still take what came before the end.
void RecordProgramChannel::close_sender()
{
    std::lock_guard lk(mutex_);
    sender_gone_ = true;
}

void RecordProgramChannel::close_receiver()
{
    std::lock_guard lk(mutex_);
    receiver_gone_ = true;
    queue_.clear();
}

// Both conditions are read under one lock. An empty queue alone may only mean that the child is
// quiet.
bool RecordProgramChannel::disconnected() const
{
    std::lock_guard lk(mutex_);
    return sender_gone_ && queue_.empty();
}

void read_record_program_output(int fd, std::shared_ptr<RecordProgramChannel> channel)
{
    RecordProgramReader reader;
    std::vector<RecordProgramMessage> messages;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)), messages);
        // Called even when the read completed no message, because this is how the loop learns that
        // the receiver has gone.
        if (!channel->send(messages)) break;
    }
    ::close(fd);
    // Comes after the last send, so the channel cannot look disconnected while messages are still
    // to be queued.
    channel->close_sender();
}

}  // namespace kelmar
