#include "app/second_launch.hpp"

#include "app/app_state.hpp"
#include "app/show_scope.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

namespace kelmar {

namespace {

// Show paths of launches that arrived before the shared state was registered, and the
// lock that makes "look up the state, else keep the path" one step against registering.
std::mutex g_early_lock;
std::vector<std::string> g_early_shows;

}  // namespace

bool names_show_file(std::string_view arg)
{
    // The last component, trailing slashes and "." components left out.
    std::string_view rest = arg;
    std::string_view name;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        auto slash = rest.rfind('/');
        name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
        if (name != ".") break;
        name = {};
    }
    if (name.empty() || name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    auto ext = name.substr(dot + 1);
    if (ext.size() != 4) return false;
    static constexpr char kShow[] = "kshw";
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(ext[i])) != kShow[i]) return false;
    return true;
}

std::optional<std::string> first_show_argument(std::span<const std::string> args)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        if (names_show_file(args[i])) return args[i];
    return std::nullopt;
}

std::vector<std::string> register_app_state(AppHandle& app, std::shared_ptr<AppState> state)
{
    std::lock_guard lk(g_early_lock);
    app.manage(std::move(state));
    return std::exchange(g_early_shows, {});
}

void open_launch_show(std::shared_ptr<AppState> state, std::string path, bool after_delay)
{
    log_info("app", fmt::format("opening show {} named by a launch{}", path, after_delay ? "" : " (handed over)"));
    auto ex = state->app.runtime().executor();
    spawn_fn(ex, [state = std::move(state), path = std::move(path), after_delay]() -> Async<void> {
        auto scope = show_scope(state);
        if (after_delay)
            co_await open_show_at_launch(scope, path);
        else
            co_await open_show_reporting(scope, path);
    });
}

void handle_second_launch(AppHandle& app, std::vector<std::string> args, std::string cwd)
{
    log_info("app", fmt::format("second launch from {} with {} argument(s)", cwd, args.empty() ? 0 : args.size() - 1));
    // A hidden window stays hidden; a missing one is skipped.
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");

    auto path = first_show_argument(args);
    if (!path) return;
    std::shared_ptr<AppState> state;
    {
        std::lock_guard lk(g_early_lock);
        state = app.try_state<AppState>();
        if (!state) {
            // Start-up has not finished: the setup hook opens it once the state exists.
            g_early_shows.push_back(std::move(*path));
            return;
        }
    }
    open_launch_show(std::move(state), std::move(*path), false);
}

}  // namespace kelmar
