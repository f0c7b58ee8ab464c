// discover_cameras: the network scan that proposes cameras to add.
#include "app/commands.hpp"
#include "discover/discover.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

namespace {

Async<CommandAnswer> discover(CommandContext c)
{
    // Read before the scan starts: a missing or malformed skip list rejects the call.
    auto skip = c.args.get<std::vector<std::string>>("skip");
    auto report = co_await discover_cameras(std::move(skip));
    co_return json_answer(discovery_report_to_value(report));
}

}  // namespace

void register_discover_commands(CommandTable& t)
{
    t.add_task("discover_cameras", discover);
}

}  // namespace kelmar
