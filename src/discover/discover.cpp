// The scan: one probe task per target and one WS-Discovery task per local address, all
// on the run time, findings collected in the order the tasks end.
#include "discover/discover.hpp"

namespace kelmar {

namespace {

using Findings = std::vector<ProbeFinding>;

// Runs one task of the scan and hands its findings back; a task that fails in any way
// hands back nothing.
Async<void> report_to(std::shared_ptr<UnboundedQueue<Findings>> results, Async<Findings> task)
{
    Findings found;
    try {
        found = co_await std::move(task);
    } catch (...) {
        found.clear();
    }
    results->push(std::move(found));
}

// Aborts the scan's tasks that are still running when the scan itself ends early.
struct AbortOnExit {
    std::vector<TaskHandle> tasks;
    ~AbortOnExit()
    {
        for (auto& t : tasks) t.abort();
    }
};

}  // namespace

Async<DiscoveryReport> discover_cameras(std::vector<std::string> skip)
{
    const auto locals = read_local_addresses();
    const ScanPlan plan = plan_scan(locals, skip);

    auto executor = co_await asio::this_coro::executor;
    auto semaphore = std::make_shared<ProbeSemaphore>(kDiscoveryMaxProbes);
    auto results = std::make_shared<UnboundedQueue<Findings>>();
    AbortOnExit running;
    running.tasks.reserve(plan.targets.size() + plan.ws_sources.size());

    for (Ipv4 target : plan.targets) {
        running.tasks.push_back(spawn_fn(executor, [semaphore, results, target]() -> Async<void> {
            co_await report_to(results, probe_host(*semaphore, target));
        }));
    }
    for (Ipv4 source : plan.ws_sources) {
        running.tasks.push_back(spawn_fn(executor, [results, source]() -> Async<void> {
            co_await report_to(results, onvif_ws_discovery(source));
        }));
    }

    Findings all;
    for (std::size_t i = 0; i < running.tasks.size(); ++i) {
        auto found = co_await results->pop();
        if (!found) break;
        all.insert(all.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    }
    co_return merge_findings(all, plan);
}

}  // namespace kelmar
