#include "app/app_tally.hpp"

#include "app/app_state.hpp"

namespace kelmar {

void emit_tally_event(AppHandle& app, DeskChangeMarks* push, const TallySnapshot& snapshot)
{
    app.emit_event("tally", tally_snapshot_to_json(snapshot));
    if (push) push->mark(DeskChangeNotice::for_all_channels());
}

std::shared_ptr<TallyHub> make_app_tally_hub(AppHandle& app, std::shared_ptr<DeskChangeMarks> push)
{
    return TallyHub::create(app.runtime().executor(), [&app, push = std::move(push)](TallySnapshot snapshot) {
        emit_tally_event(app, push.get(), snapshot);
    });
}

Async<void> apply_tally(AppState& state, TallyConfig config)
{
    auto serial = co_await state.desk_store->change_lock().lock();
    {
        auto desk = co_await state.desk().lock();
        desk->tally = config;
    }
    co_await save_desk_file(*state.desk_store);
    apply_tally_config(*state.tally, std::move(config));
}

Async<void> apply_opened_tally(AppState& state, TallyConfig config)
{
    apply_tally_config(*state.tally, std::move(config));
    co_return;
}

}  // namespace kelmar
