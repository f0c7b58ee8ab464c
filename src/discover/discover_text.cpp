/*
 * Decodes UTF-8 one whole character at a time, so that trimming and splitting also recognise white
 * space outside ASCII. Both step by the length the decoder reports, which is at least one byte, so
 * a broken sequence cannot stall them. What they return are views into the caller's text, which
 * has to outlive them.
 */
#include "discover/discover_text.hpp"

#include "core/text.hpp"

namespace kelmar::discover_detail {

namespace {

// The code point at the start of `s` and its length; an invalid sequence counts as one
// byte that is not white space.
std::pair<char32_t, std::size_t> next_char(std::string_view s)
{
    const int n = utf8_sequence_length(s);
    if (n <= 0) return {0xFFFD, 1};
    const auto b = [&s](int i) { return static_cast<unsigned char>(s[static_cast<std::size_t>(i)]); };
    char32_t c;
    switch (n) {
    case 1: c = b(0); break;
    // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    return {c, static_cast<std::size_t>(n)};
}

}  // namespace

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, n] = next_char(s.substr(begin));
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    // The end of the last character that is not white space.
    std::size_t end = begin;
    // Inner white space is passed over without moving the end: for "a b " the end goes to 1, then
    // 3. A text of white space alone leaves it at `begin`, giving an empty view.
    for (std::size_t i = begin; i < s.size();) {
        auto [c, n] = next_char(s.substr(i));
        i += n;
        if (!is_unicode_space(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        auto [c, n] = next_char(s.substr(i));
        if (is_unicode_space(c)) {
            // Two white space characters in a row leave i == start, so no empty piece is stored.
            if (i > start) out.push_back(s.substr(start, i - start));
            start = i + n;
        }
        i += n;
    }
    if (s.size() > start) out.push_back(s.substr(start));
    return out;
}

}  // namespace kelmar::discover_detail
