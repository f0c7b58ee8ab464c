#include "app/lifecycle.hpp"

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/second_launch.hpp"
#include "app/setup.hpp"
#include "app/window_icon.hpp"
#include "camera_http/client/camera_http.hpp"
#include "recording/session.hpp"
#include "core/identity.hpp"
#include "core/worker_thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// Only the page's own files: no remote origin, no inline script, no plug-ins, no frames.
const char* const kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

std::optional<std::string> camera_page_origin(std::string_view host)
{
    // Only what the camera HTTP layer accepts as a host (a name, an IPv4 address or a
    // bracketed IPv6 address, with an optional port) may reach the policy: a blank, ';'
    // or ',' would add sources or directives of their own.
    const auto h = parse_camera_host(host);
    if (!h) return std::nullopt;
    return fmt::format("http://{}", h->authority());
}

std::string clips_content_security_policy(std::string_view camera_host)
{
    std::string policy = kPageContentSecurityPolicy;
    const auto origin = camera_page_origin(camera_host);
    if (!origin) return policy;
    // Thumbnails and clips come straight from the camera; scripts, styles and
    // connections stay with the page's own files.
    for (std::string_view directive : {"img-src ", "media-src "}) {
        const auto at = policy.find(directive);
        const auto end = policy.find(';', at);
        policy.insert(end, " " + *origin);
    }
    return policy;
}

ShellConfig build_context(bool automation, std::span<const PageAsset> page)
{
    ShellConfig c;
    c.identifier = kAppIdentifier;
    c.product_name = kProductName;
    c.package_name = kPackageName;
    c.version = kAppVersion;
    WindowSpec main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Kelmar";
    main.width = 1440;
    main.height = 1000;
    main.min_width = 1100;
    main.min_height = 760;
    main.dark_theme = true;
    c.windows.push_back(main);
    c.assets = page;
    c.content_security_policy = kPageContentSecurityPolicy;
    c.link_schemes = {"mailto", "tel", "http", "https"};
    c.window_icon = window_icon_rgba();
    c.window_icon_size = kWindowIconSize;
    c.automation = automation;
    return c;
}

ShellConfig build_context_on_thread(bool automation, std::span<const PageAsset> page)
{
    ShellConfig config;
    auto started = start_worker_thread_with({.stack_bytes = 8 * 1024 * 1024}, "kelmar-context",
                                            [&](std::stop_token) { config = build_context(automation, page); });
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
        std::exit(1);
    }
    started->join();
    return config;
}

void stop_work_before_exit(AppHandle& app)
{
    auto state = app.try_state<AppState>();
    if (!state || !state->recorder) return;
    // Waits for a stop already in progress too: the files are finished before the end.
    stop_recording(*state->recorder);
}

void handle_run_event(AppHandle& app, const RunEvent& event)
{
    if (event.kind == RunEventKind::exit) stop_work_before_exit(app);
}

int run_shell(RunEventHandler on_event, std::vector<std::string> args, std::span<const PageAsset> page)
{
    bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();

    ShellBuilder builder;
    builder.single_instance(handle_second_launch);
    builder.dialogs();
    builder.link_opener();
    builder.command_handler([](AppHandle& app, CommandCall& call) { return route_command(app, call); });
    builder.setup([args](AppHandle& app) { return setup_application(app, args); });

    ShellConfig config = build_context_on_thread(automation, page);
    auto shell = builder.build(std::move(config), args);
    if (!shell) {
        std::fprintf(stderr, "error while building Kelmar: %s\n", shell.error().c_str());
        std::exit(1);
    }
    auto code = (*shell)->run(std::move(on_event));
    // The shell and its run time are left to the process's end: tasks may still hold
    // references to the shared state.
    (void)shell->release();
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().c_str());
        return 1;
    }
    return *code;
}

void run_application(std::vector<std::string> args, std::span<const PageAsset> page)
{
    int code = run_shell(handle_run_event, std::move(args), page);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kelmar
