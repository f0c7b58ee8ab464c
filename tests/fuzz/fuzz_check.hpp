// What every fuzz target shares: an invariant check that stops the run with a message
// libFuzzer reports as a crash, and a UTF-8 check written apart from the decoders under
// test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelmar_fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line, std::string_view detail)
{
    std::fprintf(stderr, "\nfuzz invariant broken at %s:%d: %s\n", file, line, what);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) { ++i; continue; }
        if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
        else return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// A reader's message that ends "… at line N column M" (lines count from 1, columns
// from 0: before the first byte).
inline bool has_position(std::string_view message)
{
    const auto at = message.rfind(" at line ");
    if (at == std::string_view::npos) return false;
    std::string_view rest = message.substr(at + 9);
    auto number = [&rest](bool zero_allowed) {
        std::size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        const bool ok = n == 1 ? (zero_allowed || rest[0] != '0') : n > 1 && rest[0] != '0';
        rest.remove_prefix(n);
        return ok;
    };
    if (!number(false)) return false;
    if (rest.substr(0, 8) != " column ") return false;
    rest.remove_prefix(8);
    return number(true) && rest.empty();
}

}  // namespace kelmar_fuzz

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail text).
#define FUZZ_CHECK(cond, ...)                                                              \
    do {                                                                                   \
        if (!(cond)) ::kelmar_fuzz::fail(#cond, __FILE__, __LINE__, std::string_view{__VA_ARGS__}); \
    } while (0)

namespace kelmar_fuzz {

// A stream input: the first byte sets the size of the reads (1 to 64 bytes), the rest is
// the stream, handed to `read` one piece at a time.
template <class Read>
void for_each_read(const std::uint8_t* data, std::size_t size, Read&& read)
{
    if (size == 0) return;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    for (std::size_t at = 0; at < stream.size(); at += step) read(stream.substr(at, step));
}

}  // namespace kelmar_fuzz
