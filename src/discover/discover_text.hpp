// Text helpers of the discovery code: Unicode white space (trimming and splitting), for
// texts that are already valid UTF-8.
#pragma once

#include <string_view>
#include <vector>

namespace kelmar::discover_detail {

// The White_Space characters of Unicode: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_unicode_space(char32_t c);

std::string_view trim_unicode_space(std::string_view s);
// The pieces between runs of white space (no empty pieces).
std::vector<std::string_view> split_unicode_space(std::string_view s);

}  // namespace kelmar::discover_detail
