// The switcher client of each tally kind, and the one reconnect loop they all run in.
#include "core/clock.hpp"
#include "core/table.hpp"
#include "tally/atem.hpp"
#include "tally/hub.hpp"
#include "tally/obs.hpp"
#include "tally/tarvo.hpp"
#include "tally/vmix.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace kelmar {

namespace {

using namespace std::chrono_literals;

// The settings checked and the attempt made; the error is the status that tells the
// settings will not do.
using AttemptFor = Result<TallyAttempt> (*)(const TallyClientStart& start);

Result<TallyAttempt> tarvo_attempt(const TallyClientStart& start)
{
    std::optional<std::string> preferred;
    if (!start.host.empty()) preferred = start.host;
    return TallyAttempt([preferred, hub = start.hub, generation = start.generation] {
        return tarvo_discovery(preferred, hub, generation, avahi_browse);
    });
}

Result<TallyAttempt> vmix_attempt(const TallyClientStart& start)
{
    if (start.port == 0) return make_error("Bad port");
    return TallyAttempt([start] { return vmix_connection(start.host, start.port, start.hub, start.generation); });
}

Result<TallyAttempt> obs_attempt_for(const TallyClientStart& start)
{
    auto host = obs_checked_host(start.host, start.port);
    if (!host) return make_error("Bad OBS address");
    return TallyAttempt([start, host = std::move(*host)] {
        return obs_attempt(host, start.port, start.password, start.hub, start.generation);
    });
}

Result<TallyAttempt> atem_attempt(const TallyClientStart& start)
{
    if (start.port == 0) return make_error("Bad ATEM port");
    return TallyAttempt([start] { return atem_session(start.host, start.port, start.hub, start.generation); });
}

struct TallyKindRow {
    TallyKind kind;
    TallyKindFacts facts;
    std::string_view name;          // failures read "{name}: {failure}"
    std::chrono::seconds pause;     // after every attempt
    std::string_view reconnecting;  // the status after the pause; empty: none
    AttemptFor attempt_for;         // none for kind none, which runs no client
};

// One row per kind, in the order of their numbers.
constexpr std::array<TallyKindRow, 5> kTallyKinds{{
    // kind, {port, address, password, discovery}
    {TallyKind::none, {0, false, false, false}, "", 0s, "", nullptr},
    {TallyKind::tarvo, {0, false, false, true}, "Tarvo discovery", 5s, "", tarvo_attempt},
    {TallyKind::vMix, {8099, true, false, false}, "vMix", 3s, "vMix reconnecting\u2026", vmix_attempt},
    {TallyKind::obs, {4455, true, true, false}, "OBS", 3s, "OBS reconnecting\u2026", obs_attempt_for},
    {TallyKind::atem, {9910, true, false, false}, "ATEM", 3s, "ATEM reconnecting\u2026", atem_attempt},
}};

constexpr bool has_client(const TallyKindRow& r) { return r.kind == TallyKind::none || r.attempt_for != nullptr; }
static_assert(rows_in_enum_order<&TallyKindRow::kind>(kTallyKinds, has_client),
              "every tally kind needs its row in kTallyKinds, in order");

const TallyKindRow& row_of(TallyKind kind) { return kTallyKinds.at(static_cast<std::size_t>(kind)); }

}  // namespace

const TallyKindFacts& tally_kind_facts(TallyKind kind) { return row_of(kind).facts; }

std::vector<std::pair<TallyKind, TallyKindFacts>> tally_kinds_facts()
{
    std::vector<std::pair<TallyKind, TallyKindFacts>> out;
    for (const auto& row : kTallyKinds) out.emplace_back(row.kind, row.facts);
    return out;
}

Async<void> run_tally_attempts(TallyKind kind, TallyAttempt attempt, TallyHubRef hub, std::uint64_t generation)
{
    const auto& row = row_of(kind);
    for (;;) {
        if (auto failure = co_await attempt())
            set_tally_error_status(hub, generation, fmt::format("{}: {}", row.name, *failure));
        co_await app_clock().sleep(row.pause);
        if (!row.reconnecting.empty()) set_tally_status(hub, generation, row.reconnecting);
    }
}

Async<void> default_tally_client(TallyClientStart start)
{
    const auto& row = row_of(start.kind);
    // Kind none runs no client; the hub never asks for one.
    if (!row.attempt_for) co_return;
    auto attempt = row.attempt_for(start);
    if (!attempt) {
        set_tally_status(start.hub, start.generation, attempt.error());
        co_return;
    }
    co_await run_tally_attempts(start.kind, std::move(*attempt), start.hub, start.generation);
}

}  // namespace kelmar
