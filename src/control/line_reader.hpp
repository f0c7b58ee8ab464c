// What a remote-control client sends, split into lines by the house's bounded reader with
// its default rules: a line ends at LF (one CR before it removed); a line over the limit
// or not valid UTF-8 ends the reading.
#pragma once

#include "core/line_reader.hpp"

namespace kelmar {

using ControlLineReader = LineReader;

}  // namespace kelmar
