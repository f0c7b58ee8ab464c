// Text helpers shared by every reader of outside text (camera answers, file names).
#pragma once

#include <string>
#include <string_view>

namespace kelmar {

// Text without the white space at both ends (Unicode white space, as the page trims it).
// Bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// Text without ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at both ends, for protocol texts.
std::string_view trim_ascii(std::string_view text);

// Length of the UTF-8 sequence at the start of `s` (not empty): > 0 a valid sequence of
// that many bytes, 0 valid so far but cut off by the end of `s`, < 0 invalid, with -n
// bytes to replace by one U+FFFD (the longest valid prefix, as WHATWG decoders do).
int utf8_sequence_length(std::string_view s);

// Length of the white-space character (Unicode white space, as trim_white_space sees it)
// at the start of `s`; 0 when `s` does not start with one.
std::size_t white_space_length(std::string_view s);

// True when `text` is valid UTF-8 as a whole (no overlong forms, surrogates or cut-off
// sequences).
bool is_valid_utf8(std::string_view text);

// `bytes` as valid UTF-8: every invalid sequence, and one cut off at the end, becomes
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends `bytes`, one piece of a stream, to `out` as valid UTF-8, every invalid sequence
// replaced by U+FFFD. A sequence cut off at the end of the piece waits in `carry` for the
// next piece (keep `carry` with the stream; it starts empty).
void utf8_lossy_append(std::string& out, std::string& carry, std::string_view bytes);

// Escapes the five XML special characters, for values put into XML texts.
std::string xml_escape(std::string_view text);

}  // namespace kelmar
