#include "app/ndi_recording.hpp"

#include "app/app_state.hpp"
#include "recording/session.hpp"

#include <exception>

namespace kelmar {

Async<Result<void>> start_ndi_recording(AppState& state)
{
    std::vector<std::string> names;
    std::vector<bool> enabled;
    {
        auto desk = co_await state.desk().lock();
        for (const auto& ch : desk->channels) {
            names.push_back(ch.name);
            enabled.push_back(ch.is_enabled);
        }
    }
    auto recorder = state.recorder;
    Runtime& rt = state.app.runtime();
    Async<Result<void>> starting = run_blocking(rt.blocking_pool(), [recorder, names, enabled, &rt] {
        return start_recording(recorder, names, enabled, rt.executor(), rt.blocking_pool());
    });
    co_return co_await std::move(starting);
}

Async<Result<void>> stop_ndi_recording(AppState& state)
{
    auto recorder = state.recorder;
    try {
        Async<void> stopping = run_blocking(state.app.runtime().blocking_pool(), [recorder] { stop_recording(*recorder); });
        co_await std::move(stopping);
    } catch (const std::exception& e) {
        co_return make_error(std::string(e.what()));
    }
    co_return Result<void>{};
}

}  // namespace kelmar
