// Checks for the system's fixed tables that are indexed by an enumeration: one row per
// value, in the order of the values' numbers, so that row n is the row of value n.
#pragma once

#include <array>
#include <cstddef>

namespace kelmar {

// True when row i names value i (its member `Key`) for every i, and `filled` holds for
// every row. Meant for static_assert.
template <auto Key, class Row, std::size_t N, class Filled>
constexpr bool rows_in_enum_order(const std::array<Row, N>& rows, Filled filled)
{
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(rows[i].*Key) != i || !filled(rows[i])) return false;
    return true;
}

}  // namespace kelmar
