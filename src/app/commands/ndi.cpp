// NDI commands: the sources the finder sees, and the page's own diagnostics lines.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "ndi/finder.hpp"
#include "ndi/ndi_log.hpp"

namespace kelmar {

namespace {

Async<CommandAnswer> ndi_sources(CommandContext c)
{
    // Loading the runtime opens a library and starts it: off the run time's threads. No
    // temporaries inside the co_await expression: g++ 12 may destroy them twice.
    auto find = [ndi = c.state->ndi] { return ensure_ndi_finder(ndi); };
    auto job = run_blocking(c.app.runtime().blocking_pool(), std::move(find));
    auto sources = co_await std::move(job);
    if (!sources) co_return make_error(sources.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : *sources) out.push_back({{"name", s.name}, {"url", s.url}});
    co_return json_answer(out);
}

Async<CommandAnswer> ndi_log(CommandContext c)
{
    // The writer escapes line breaks: a page line stays one line of the file.
    log_info(kNdiLogArea, "page: " + c.args.text("line"));
    co_return null_answer();
}

}  // namespace

void register_ndi_commands(CommandTable& t)
{
    t.add_task("ndi_sources", ndi_sources);
    t.add_task("ndi_log", ndi_log);
}

}  // namespace kelmar
