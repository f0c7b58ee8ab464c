// The switcher client for each tally kind.
#include "tally/atem.hpp"
#include "tally/hub.hpp"
#include "tally/obs.hpp"
#include "tally/tarvo.hpp"
#include "tally/vmix.hpp"

namespace kelmar {

namespace {

// Kind none runs no client; the hub never asks for one.
Async<void> no_client() { co_return; }

}  // namespace

Async<void> default_tally_client(TallyClientStart start)
{
    switch (start.kind) {
    case TallyKind::tarvo: {
        std::optional<std::string> preferred;
        if (!start.host.empty()) preferred = std::move(start.host);
        return tarvo_tally_client(std::move(preferred), start.hub, start.generation);
    }
    case TallyKind::obs:
        return obs_tally_client(std::move(start.host), start.port, std::move(start.password), start.hub, start.generation);
    case TallyKind::vMix: return vmix_tally_client(std::move(start.host), start.port, start.hub, start.generation);
    case TallyKind::atem: return atem_tally_client(std::move(start.host), start.port, start.hub, start.generation);
    case TallyKind::none: break;
    }
    return no_client();
}

}  // namespace kelmar
