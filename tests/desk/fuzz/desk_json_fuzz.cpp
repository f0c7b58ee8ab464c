// libFuzzer target for the strict reader and the readers built on it: any input is
// refused or read without a crash, and whatever reads as a desk is written and read back
// to the same desk and the same text (the page form with its passwords too).
#include "core/strict_json.hpp"
#include "desk/action.hpp"
#include "desk/desk_json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kelmar;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = parse_json(text)) {
        (void)action_from_value(*v);
        (void)read_channel_config(*v);
    }
    auto desk = parse_desk(text);
    if (desk) {
        // The file form leaves the passwords out.
        Desk without = *desk;
        for (auto& c : without.channels) c.password.clear();
        without.tally.password.clear();
        const std::string once = write_desk_json(*desk);
        auto again = parse_desk(once);
        if (!again || !(*again == without)) std::abort();
        if (write_desk_json(*again) != once) std::abort();
        auto page = parse_desk(desk_to_json(*desk));
        if (!page || !(*page == *desk)) std::abort();
    }
    return 0;
}
