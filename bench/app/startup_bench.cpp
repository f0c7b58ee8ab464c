// Start-up of kelmar to the first frame of its page, and the resident memory of the
// kelmar process itself (the web process is a process of its own) with the default desk
// of eight disabled channels; beside a bare reference: a GTK window whose web view loads
// a one-line page, measured the same way.
//
// Needs a display and a session bus:
//   xvfb-run -a dbus-run-session -- build/bench/app/bench_app_startup
// Each iteration starts this program again as a child, which runs the application (or
// the bare window) and reports on standard output when the page has painted.
#include "app/lifecycle.hpp"
#include "platform/page_assets.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

long resident_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void report_painted()
{
    std::printf("painted %ld\n", resident_kib());
    std::fflush(stdout);
}

// Child: the application itself, ended once "main" has painted.
[[noreturn]] void child_kelmar(std::vector<std::string> args)
{
    kelmar::run_shell([](kelmar::AppHandle& app, const kelmar::RunEvent& e) {
        kelmar::handle_run_event(app, e);
        if (e.kind == kelmar::RunEventKind::page_painted && e.detail == "main") {
            report_painted();
            app.request_exit(0);
        }
    }, std::move(args), kelmar::compiled_page_assets());
    std::_Exit(0);
}

// Child: the bare reference.
[[noreturn]] void child_bare()
{
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 1000);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         webkit_web_view_call_async_javascript_function(
                             v, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
                             -1, nullptr, nullptr, nullptr, nullptr,
                             [](GObject*, GAsyncResult*, gpointer) {
                                 report_painted();
                                 gtk_main_quit();
                             },
                             nullptr);
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bare</title><div>bare</div>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    std::_Exit(0);
}

std::string g_self;

// Starts the child in `mode`, waits for its report; answers the resident memory in KiB.
long run_child(const char* mode)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {g_self.data(), const_cast<char*>(mode), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while (out.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out.rfind("painted ", 0) != 0) return -1;
    return std::strtol(out.c_str() + 8, nullptr, 10);
}

void startup(benchmark::State& state, const char* mode)
{
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run -a dbus-run-session");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        rss = run_child(mode);
        if (rss < 0) {
            state.SkipWithError("the child did not paint");
            return;
        }
    }
    state.counters["rss_kib"] = static_cast<double>(rss);
}

void BM_BareWebViewToFirstPaint(benchmark::State& state) { startup(state, "--child-bare"); }
void BM_KelmarToFirstPaint(benchmark::State& state) { startup(state, "--child-kelmar"); }

BENCHMARK(BM_BareWebViewToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KelmarToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child-kelmar") == 0) child_kelmar({argv, argv + argc});
    if (argc > 1 && std::strcmp(argv[1], "--child-bare") == 0) child_bare();

    g_self = std::filesystem::read_symlink("/proc/self/exe");
    // A fresh home: the default desk, eight disabled channels.
    const kelmar::bench::TempHome home;

    return kelmar::bench::run_benchmarks(argc, argv);
}
