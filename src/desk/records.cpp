/*
 * Builds the starting desk: eight channels made from slot numbers 1 to 8, with the remaining
 * values left to the records' own initialisers.
 */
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
    // A reversed range gives an empty list; the loop below stops only on equality.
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
}  // namespace kelmar
