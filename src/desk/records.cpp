#include "desk/records.hpp"

#include <fmt/format.h>

#include <utility>

namespace kelmar {

ChannelConfig default_channel_config(std::uint64_t slot)
{
    ChannelConfig c;
    c.id = slot;
    c.name = fmt::format("CAM {}", slot);
    return c;
}

std::vector<ChannelConfig> default_channel_configs(std::uint64_t first, std::uint64_t last)
{
    std::vector<ChannelConfig> out;
    if (first > last) return out;
    for (std::uint64_t n = first;; ++n) {
        out.push_back(default_channel_config(n));
        if (n == last) break;  // also safe when last is the largest slot number
    }
    return out;
}

Desk default_desk()
{
    Desk d;
    d.channels = default_channel_configs(1, kChannelCount);
    return d;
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

}  // namespace kelmar
