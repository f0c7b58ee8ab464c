#include "app/ndi_desk.hpp"

#include "app/app_state.hpp"
#include "core/folders.hpp"
#include "ndi/meters.hpp"
#include "ndi/ndi_log.hpp"
#include "operations/desk_ops.hpp"

namespace kelmar {

DeskChannelProvider desk_channel_list(std::weak_ptr<AppState> weak)
{
    return [weak]() -> Async<std::vector<DeskChannelEntry>> {
        std::vector<DeskChannelEntry> out;
        auto state = weak.lock();
        if (!state) co_return out;
        co_return co_await desk_channel_list(*state->desk_store);
    };
}

void prepare_ndi(AppState& state, const std::shared_ptr<AppState>& shared)
{
    if (auto folder = app_log_folder()) state.ndi->log->set_path(*folder / "ndi.log");
    route_log_area(std::string(kNdiLogArea), state.ndi->log);
    state.readings.log = [](const std::string& line) { log_info(kNdiLogArea, line); };
    state.ndi->install_channel_provider(desk_channel_list(shared));
}

void start_audio_meters(AppState& state)
{
    auto& rt = state.app.runtime();
    spawn_task(rt.executor(),
               run_audio_meters(state.ndi, make_meter_sources(), std::make_shared<LevelTable>(), rt.blocking_pool()));
}

}  // namespace kelmar
