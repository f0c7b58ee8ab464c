// Start-up of kelmar to the first paint of the full main panel with eight channels (view
// mode "eight": the toolbar, eight strips and the bottom bars, built after the page has
// loaded the desk from the back end), beside a bare reference in the same run: a GTK
// window whose web view loads a one-line page. Each iteration starts both as children of
// this program, one after the other; the counters give their mean times and the ratio.
//
// Needs a display and a session bus:
//   HOME=$(mktemp -d) xvfb-run -a dbus-run-session -- build/bench/page/bench_page_panel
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

// Resolves once the rack holds eight strips and two frames have been shown after that.
constexpr const char* kPanelPainted =
    "await new Promise((done) => {"
    "  const check = () => document.querySelectorAll('.rack .strip').length === 8 && document.querySelector('.toolbar')"
    "    ? done() : requestAnimationFrame(check);"
    "  check();"
    "});"
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "return performance.now();";

constexpr const char* kTwoFrames =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return performance.now();";

// `page_ms`: from the page's navigation start to its paint, as the page measured it.
void report_painted(double page_ms = 0)
{
    std::printf("painted %.3f\n", page_ms);
    std::fflush(stdout);
}

WebKitWebView* main_web_view()
{
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next) {
        if (!GTK_IS_BIN(w->data)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

// Child: the application itself, ended once its main panel has painted.
[[noreturn]] void child_panel(std::vector<std::string> args)
{
    static kelmar::AppHandle* handle = nullptr;
    kelmar::run_shell([](kelmar::AppHandle& app, const kelmar::RunEvent& e) {
        kelmar::handle_run_event(app, e);
        if (e.kind != kelmar::RunEventKind::page_painted || e.detail != "main") return;
        handle = &app;
        WebKitWebView* view = main_web_view();
        if (!view) {
            std::printf("no web view\n");
            std::fflush(stdout);
            app.request_exit(1);
            return;
        }
        webkit_web_view_call_async_javascript_function(
            view, kPanelPainted, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* v, GAsyncResult* res, gpointer) {
                double page_ms = -1;
                if (JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, nullptr)) {
                    if (jsc_value_is_number(r)) page_ms = jsc_value_to_double(r);
                    g_object_unref(r);
                }
                report_painted(page_ms);
                handle->request_exit(0);
            },
            nullptr);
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
                             v, kTwoFrames, -1, nullptr, nullptr, nullptr, nullptr,
                             [](GObject* v, GAsyncResult* res, gpointer) {
                                 double page_ms = -1;
                                 if (JSCValue* r = webkit_web_view_call_async_javascript_function_finish(
                                         WEBKIT_WEB_VIEW(v), res, nullptr)) {
                                     if (jsc_value_is_number(r)) page_ms = jsc_value_to_double(r);
                                     g_object_unref(r);
                                 }
                                 report_painted(page_ms);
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

struct Painted {
    double seconds = -1;  // from starting the child to its report; negative: it did not paint
    double page_ms = 0;   // the page's own share, from its navigation start
};

// Starts the child in `mode` and waits for its report.
Painted run_child(const char* mode)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {g_self.data(), const_cast<char*>(mode), nullptr};
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {};
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while (out.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    const auto painted = std::chrono::steady_clock::now();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out.rfind("painted ", 0) != 0) return {};
    return {std::chrono::duration<double>(painted - start).count(), std::strtod(out.c_str() + 8, nullptr)};
}

void BM_FullPanelFirstPaintBesideBareView(benchmark::State& state)
{
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run -a dbus-run-session");
        return;
    }
    double bare = 0, panel = 0, page = 0, bare_page = 0;
    for (auto _ : state) {
        const Painted b = run_child("--child-bare");
        const Painted p = run_child("--child-panel");
        if (b.seconds < 0 || p.seconds < 0 || p.page_ms < 0) {
            state.SkipWithError("a child did not paint");
            return;
        }
        bare += b.seconds;
        panel += p.seconds;
        page += p.page_ms;
        bare_page += b.page_ms;
        state.SetIterationTime(p.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare / n * 1000;
    state.counters["panel_ms"] = panel / n * 1000;
    // What the page itself adds: its navigation start to the painted panel.
    state.counters["page_ms"] = page / n;
    state.counters["bare_page_ms"] = bare_page / n;
    state.counters["panel_vs_bare"] = panel / bare;
}

BENCHMARK(BM_FullPanelFirstPaintBesideBareView)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child-panel") == 0) child_panel({argv[0]});
    if (argc > 1 && std::strcmp(argv[1], "--child-bare") == 0) child_bare();

    g_self = std::filesystem::read_symlink("/proc/self/exe");
    // A fresh home whose desk shows all eight channels.
    const kelmar::bench::TempHome home;
    const auto data = home.path() / "data" / "com.orvaneworks.kelmar2";
    std::filesystem::create_directories(data);
    std::ofstream(data / "desk.json") << R"({"channels": [], "viewMode": "eight"})";

    return kelmar::bench::run_benchmarks(argc, argv);
}
