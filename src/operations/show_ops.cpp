#include "operations/show_ops.hpp"

#include "channel/lifecycle.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "desk/desk_json.hpp"
#include "desk/show_file.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

namespace {

void emit(EventSink& events, std::string_view name, std::string payload)
{
    try {
        events.emit_event(name, std::move(payload));
    } catch (...) {
        // Delivery failures are ignored.
    }
}

}  // namespace

Async<Result<ShowState>> open_show_file(ShowScope& scope, std::filesystem::path path)
{
    auto& pool = scope.desk.blocking_pool();
    // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto read = [&path] { return read_show_file(path); };
    auto show = co_await run_blocking(pool, read);
    if (!show) co_return make_error(show.error());

    Desk current = co_await scope.desk.desk().copy();
    Desk next = desk_from_show(*show, current);
    Desk applied = co_await apply_channel_configs(scope.channels, scope.desk, std::move(next), true);
    if (scope.desk_replaced) scope.desk_replaced();
    if (scope.apply_tally) co_await scope.apply_tally(applied.tally);
    emit(scope.events, "desk-reloaded", "null");
    std::optional<std::filesystem::path> opened = std::move(path);
    ShowState state = co_await set_show_path(scope.show, std::move(opened));
    if (applied.camera_state && !applied.camera_state->cameras.empty())
        emit(scope.events, "camera-state-loaded", camera_state_to_json(*applied.camera_state));
    co_return state;
}

Async<Result<ShowState>> save_show(ShowScope& scope, std::optional<std::filesystem::path> path)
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

Async<ShowState> new_show(ShowScope& scope)
{
    Desk next = co_await scope.desk.desk().copy();
    next.channels = default_channel_configs(1, kChannelCount);
    next.camera_state.reset();
    co_await apply_channel_configs(scope.channels, scope.desk, std::move(next), true);
    if (scope.desk_replaced) scope.desk_replaced();
    emit(scope.events, "desk-reloaded", "null");
    std::optional<std::filesystem::path> untitled;
    co_return co_await set_show_path(scope.show, std::move(untitled));
}

Async<void> open_show_reporting(ShowScope& scope, std::filesystem::path path)
{
    auto opened = co_await open_show_file(scope, path);
    if (opened) co_return;
    log_warn("show", "could not open " + path.string() + ": " + opened.error());
    emit(scope.events, "show-error", write_json_compact(nlohmann::ordered_json(opened.error())));
}

Async<void> open_show_at_launch(ShowScope& scope, std::filesystem::path path)
{
    co_await app_clock().sleep(kLaunchShowDelay);
    co_await open_show_reporting(scope, std::move(path));
}

}  // namespace kelmar
