// The page's main-thread time per "channel-state" event with eight online simulated VISCA
// cameras and all eight strips on screen (view mode "eight"), beside the same events while
// their strips are not rendered (view mode "four" on channels 1-4, the events being for
// channels 5-8). Each event is the state the camera last reported, with its ISO changed so
// the strip has something to redraw, handed to the page through the same entry the shell
// uses for every event; its time runs from the hand-over to the end of the style and
// layout work it caused. Median and p99 over a thousand events each.
//
// Needs a display and a session bus, and the loopback addresses 127.0.0.150..157 with
// VISCA's fixed port free (run it in a network namespace of its own):
//   unshare -n sh -c 'ip link set lo up && xvfb-run -a dbus-run-session -- build/bench/page/bench_page_strip_events'
#include "app/lifecycle.hpp"
#include "platform/page_assets.hpp"
#include "visca_camera.hpp"

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kCameras = 8;

std::string camera_address(int i) { return "127.0.0." + std::to_string(150 + i); }

// Waits for the eight strips to show ONLINE while keeping the last state each channel
// reported, then times the events in both views. Answers the two lists of times in ms.
constexpr const char* kMeasure = R"JS(
const original = window.__kelmar_dispatch;
const last = {};
window.__kelmar_dispatch = (event, payload) => {
  if (event === "channel-state" && payload && Number.isInteger(payload.index)) last[payload.index] = payload.state;
  return original(event, payload);
};
const online = () => [...document.querySelectorAll(".rack .strip .status-label")].filter((e) => e.textContent === "ONLINE").length;
const start = performance.now();
while (online() < 8 || Object.keys(last).length < 8) {
  if (performance.now() - start > 30000) return "not online: " + online();
  await new Promise((r) => setTimeout(r, 50));
}
const rack = document.querySelector(".rack");
const run = () => {
  const times = [];
  for (let k = 0; k < 1000; k++) {
    const index = 4 + (k % 4);
    const state = { ...last[index], iso: 100 * (1 + (k % 64)) };
    const t0 = performance.now();
    original("channel-state", { index, state });
    rack.getBoundingClientRect();
    document.body.offsetHeight;
    times.push(performance.now() - t0);
  }
  return times;
};
const view = async (label) => {
  [...document.querySelectorAll(".view-group button")].find((b) => b.textContent === label).click();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
};
await view("1–8");
const rendered = run();
await view("1–4");
const hidden = run();
return JSON.stringify({ rendered, hidden });
)JS";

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

// Child: eight simulated cameras and the application; prints "result {json}" and ends.
[[noreturn]] void child(std::vector<std::string> args)
{
    std::vector<std::unique_ptr<kelmar::sim::ViscaCamera>> cameras;
    for (int i = 0; i < kCameras; ++i) {
        kelmar::sim::ViscaCameraOptions o;
        o.address = camera_address(i);
        o.tcp_port.reset();
        cameras.push_back(std::make_unique<kelmar::sim::ViscaCamera>(o));
    }
    static kelmar::AppHandle* handle = nullptr;
    kelmar::run_shell([](kelmar::AppHandle& app, const kelmar::RunEvent& e) {
        kelmar::handle_run_event(app, e);
        if (e.kind != kelmar::RunEventKind::page_painted || e.detail != "main") return;
        handle = &app;
        WebKitWebView* view = main_web_view();
        if (!view) {
            std::printf("result no web view\n");
            std::fflush(stdout);
            app.request_exit(1);
            return;
        }
        webkit_web_view_call_async_javascript_function(
            view, kMeasure, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* v, GAsyncResult* res, gpointer) {
                GError* error = nullptr;
                std::string out = "failed";
                if (JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &error)) {
                    if (jsc_value_is_string(r)) {
                        char* s = jsc_value_to_string(r);
                        out = s;
                        g_free(s);
                    }
                    g_object_unref(r);
                } else if (error) {
                    out = error->message;
                    g_error_free(error);
                }
                std::printf("result %s\n", out.c_str());
                std::fflush(stdout);
                handle->request_exit(0);
            },
            nullptr);
    }, std::move(args), kelmar::compiled_page_assets());
    std::_Exit(0);
}

std::string g_self;

std::string run_child()
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char mode[] = "--child";
    char* argv[] = {g_self.data(), mode, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {};
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto at = out.find("result ");
    if (at == std::string::npos) return {};
    auto line = out.substr(at + 7);
    return line.substr(0, line.find('\n'));
}

// The numbers of a JSON array of numbers named `key` in `json`.
std::vector<double> numbers(const std::string& json, const std::string& key)
{
    std::vector<double> v;
    auto at = json.find("\"" + key + "\":[");
    if (at == std::string::npos) return v;
    const char* p = json.c_str() + at + key.size() + 4;
    while (*p && *p != ']') {
        char* end = nullptr;
        v.push_back(std::strtod(p, &end));
        if (end == p) break;
        p = end;
        if (*p == ',') ++p;
    }
    return v;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_ChannelStateEventWithStripsBesideWithout(benchmark::State& state)
{
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run -a dbus-run-session");
        return;
    }
    std::vector<double> rendered, hidden;
    for (auto _ : state) {
        const std::string json = run_child();
        rendered = numbers(json, "rendered");
        hidden = numbers(json, "hidden");
        if (rendered.size() != 1000 || hidden.size() != 1000) {
            state.SkipWithError(("the page did not measure: " + json.substr(0, 200)).c_str());
            return;
        }
    }
    state.counters["strips_median_us"] = quantile(rendered, 0.5) * 1000;
    state.counters["strips_p99_us"] = quantile(rendered, 0.99) * 1000;
    state.counters["no_strips_median_us"] = quantile(hidden, 0.5) * 1000;
    state.counters["no_strips_p99_us"] = quantile(hidden, 0.99) * 1000;
    // The page's clock ticks in whole milliseconds or coarser: the means over the thousand
    // events are finer than the median.
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (const double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    state.counters["strips_mean_us"] = mean(rendered) * 1000;
    state.counters["no_strips_mean_us"] = mean(hidden) * 1000;
    state.counters["mean_vs_no_strips"] = mean(hidden) > 0 ? mean(rendered) / mean(hidden) : 0;
}

BENCHMARK(BM_ChannelStateEventWithStripsBesideWithout)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) child({argv[0]});

    g_self = std::filesystem::read_symlink("/proc/self/exe");
    // A fresh home whose desk has eight VISCA channels, one per simulated camera.
    const kelmar::bench::TempHome home;
    const auto data = home.path() / "data" / "com.orvaneworks.kelmar2";
    std::filesystem::create_directories(data);
    std::string channels;
    for (int i = 0; i < kCameras; ++i) {
        if (i) channels += ",";
        channels += R"({"id": )" + std::to_string(i + 1) + R"(, "name": "CAM )" + std::to_string(i + 1) +
                    R"(", "host": ")" + camera_address(i) +
                    R"(", "port": 52381, "isEnabled": true, "protocolKind": "genericVisca", "viscaTransport": "encapsulatedUDP"})";
    }
    std::ofstream(data / "desk.json") << R"({"channels": [)" << channels << R"(], "viewMode": "eight"})";

    return kelmar::bench::run_benchmarks(argc, argv);
}
