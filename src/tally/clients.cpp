// The switcher client for each tally kind.
#include "tally/atem.hpp"
#include "tally/hub.hpp"
#include "tally/obs.hpp"
#include "tally/vmix.hpp"

#include <fmt/format.h>

namespace kelmar {

namespace {

// A kind whose client this build does not have: says so in the status and ends.
Async<void> missing_client(TallyClientStart start, std::string_view source)
{
    set_tally_error_status(start.hub, start.generation, fmt::format("{}: not available in this version", source));
    co_return;
}

}  // namespace

Async<void> default_tally_client(TallyClientStart start)
{
    switch (start.kind) {
    case TallyKind::tarvo: return missing_client(std::move(start), "Tarvo");
    case TallyKind::obs:
        return obs_tally_client(std::move(start.host), start.port, std::move(start.password), start.hub, start.generation);
    case TallyKind::vMix: return vmix_tally_client(std::move(start.host), start.port, start.hub, start.generation);
    case TallyKind::atem: return atem_tally_client(std::move(start.host), start.port, start.hub, start.generation);
    case TallyKind::none: break;
    }
    return missing_client(std::move(start), "Tally");
}

}  // namespace kelmar
