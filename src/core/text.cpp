#include "core/text.hpp"

#include <utility>

namespace kelmar {

int utf8_sequence_length(std::string_view s)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte: no overlongs,
    if (b0 >= 0xC2 && b0 <= 0xDF) {      // no surrogates, nothing above U+10FFFF
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < need; ++i) {
        if (static_cast<std::size_t>(i) >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i]);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return -i;
    }
    return need;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the valid sequences of `bytes` and a replacement for each invalid one; answers
// where a sequence cut off by the end starts (bytes.size() when none is).
std::size_t append_repaired(std::string& out, std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = utf8_sequence_length(bytes.substr(i));
        if (n == 0) return i;
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    if (append_repaired(out, bytes) < bytes.size()) out.append(kReplacement);  // cut off by the end of the text
    return out;
}

void utf8_lossy_append(std::string& out, std::string& carry, std::string_view bytes)
{
    std::string joined;
    if (!carry.empty()) {
        joined = std::move(carry);
        joined.append(bytes);
        bytes = joined;
        carry.clear();
    }
    const std::size_t cut = append_repaired(out, bytes);
    carry.assign(bytes.substr(cut));
}

namespace {

// Decodes the UTF-8 sequence at text[i]; answers the code point and its length, or
// length 0 when the bytes are not a valid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view t, std::size_t i)
{
    auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) return {b, 1};
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > t.size()) return {0, 0};
    char32_t c = b & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) {
        auto x = static_cast<unsigned char>(t[i + k]);
        if ((x & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (x & 0x3F);
    }
    return {c, n};
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t white_space_length(std::string_view s)
{
    if (s.empty()) return 0;
    auto [c, n] = decode_at(s, 0);
    return n != 0 && is_white_space(c) ? n : 0;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, n] = decode_at(text, start);
        if (n == 0 || !is_white_space(c)) break;
        start += n;
    }
    // Find the end of the last character that is not white space.
    std::size_t end = start, i = start;
    while (i < text.size()) {
        auto [c, n] = decode_at(text, i);
        const bool white = n != 0 && is_white_space(c);
        if (n == 0) n = 1;  // a stray byte counts as text
        if (!white) end = i + n;
        i += n;
    }
    return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string xml_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        int n = utf8_sequence_length(text);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kelmar
