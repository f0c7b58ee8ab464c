// Tarvo input: any byte stream, cut into reads anywhere, gives lines without LF that are
// not blank, a pending buffer that stays bounded, and updates whose every input is one
// of off, preview or program.
#include "fuzz_check.hpp"
#include "tally/tarvo.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string pending;
    kelmar_fuzz::for_each_read(data, size, [&pending](std::string_view piece) {
        for (const auto& line : tarvo_take_lines(pending, piece)) {
            FUZZ_CHECK(line.find('\n') == std::string::npos, line);
            FUZZ_CHECK(line.find_first_not_of(" \t\r\f") != std::string::npos, line);
            if (auto states = tarvo_parse_update(line))
                for (const auto& [name, state] : *states)
                    FUZZ_CHECK(state == TallyState::off || state == TallyState::preview || state == TallyState::program, name);
        }
        FUZZ_CHECK(pending.size() <= kTarvoPendingLimit);
    });
    return 0;
}
