#include "operations/show_ops.hpp"

#include "channel/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "desk/desk_json.hpp"
#include "desk/show_file.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

Async<Result<ShowState>> open_show_file(const DeskScope& scope, std::filesystem::path path)
{
    auto& pool = scope.desk.blocking_pool();
    // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto read = [&path] { return read_show_file(path); };
    auto show = co_await run_blocking(pool, read);
    if (!show) co_return make_error(show.error());

    Desk applied;
    {
        auto serial = co_await scope.desk.change_lock().lock();
        Desk current = co_await scope.desk.desk().copy();
        Desk next = desk_from_show(*show, current);
        applied = co_await apply_channel_configs(scope.channels, scope.desk, std::move(next), true);
        // Still under the change lock: a tally source applied in between would otherwise
        // be in the desk while the hub runs the show's.
        if (scope.apply_tally) co_await scope.apply_tally(applied.tally);
    }
    scope.mark(DeskChangeNotice::for_all_channels());
    scope.mark(DeskChangeNotice::for_desk());
    scope.emit("desk-reloaded", "null");
    std::optional<std::filesystem::path> opened = std::move(path);
    ShowState state = co_await set_show_path(scope.show, std::move(opened));
    if (applied.camera_state && !applied.camera_state->cameras.empty())
        scope.emit("camera-state-loaded", camera_state_to_json(*applied.camera_state));
    co_return state;
}

Async<Result<ShowState>> save_show(const DeskScope& scope, std::optional<std::filesystem::path> path)
{
    auto saving = co_await scope.show.save_lock().lock();

    std::uint64_t changes_seen = 0;
    {
        auto open = co_await scope.show.show().lock();
        changes_seen = open->changes;
        if (!path) path = open->path;
    }
    if (!path) co_return make_error("No show file yet — use Save Show As.");
    const auto target = show_save_target(*path);

    std::string text;
    {
        auto desk = co_await scope.desk.desk().lock();
        text = write_show_document(show_file_from_desk(*desk, utc_timestamp_now()));
    }
    auto write = [&target, &text] { return write_show_file(target, text); };
    auto written = co_await run_blocking(scope.desk.blocking_pool(), write);
    if (!written) co_return make_error(written.error());
    co_return co_await set_saved_show_path(scope.show, target, changes_seen);
}

Async<ShowState> new_show(const DeskScope& scope)
{
    {
        auto serial = co_await scope.desk.change_lock().lock();
        Desk next = co_await scope.desk.desk().copy();
        next.channels = default_channel_configs(1, kChannelCount);
        next.camera_state.reset();
        co_await apply_channel_configs(scope.channels, scope.desk, std::move(next), true);
    }
    scope.mark(DeskChangeNotice::for_all_channels());
    scope.mark(DeskChangeNotice::for_desk());
    scope.emit("desk-reloaded", "null");
    std::optional<std::filesystem::path> untitled;
    co_return co_await set_show_path(scope.show, std::move(untitled));
}

Async<void> open_show_reporting(const DeskScope& scope, std::filesystem::path path)
{
    auto opened = co_await open_show_file(scope, path);
    if (opened) co_return;
    log_warn("show", "could not open " + path.string() + ": " + opened.error());
    scope.emit("show-error", write_json_compact(nlohmann::ordered_json(opened.error())));
}

Async<void> open_show_at_launch(const DeskScope& scope, std::filesystem::path path)
{
    co_await app_clock().sleep(kLaunchShowDelay);
    co_await open_show_reporting(scope, std::move(path));
}

}  // namespace kelmar
