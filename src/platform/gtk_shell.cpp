// The shell on GTK 3 and WebKitGTK 4.1.
//
// - Single instance: a GtkApplication on the session bus (so a hand-over never leaves the
//   user's own session). A later launch sends its arguments and working folder to the
//   running instance, whose "command-line" signal hands them to the second-launch
//   handler, and ends with the status the instance answers (0).
// - Page files: the "kelmar" URI scheme, served from the compiled-in Brotli streams,
//   registered secure and CORS-enabled; every response carries the content security
//   policy of the configuration. A request under "/channel/{id}" is a binary page channel
//   instead: its body is the stream of messages the back end sends (page_channel.hpp).
// - Commands: a script message handler with reply, one user content manager per window so
//   the shell knows which window called. The page posts {cmd, args} (or {cmd, bytes}) as
//   JSON text and receives an envelope {ok, value} or {ok: false, error}.
// - Events: one script per event, evaluated in every window that shows the page.
#include "platform/dialog_standin.hpp"
#include "platform/shell.hpp"

#include "core/log.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <unistd.h>

namespace kelmar {

namespace {

constexpr const char* kScheme = "kelmar";
constexpr const char* kPageOrigin = "kelmar://localhost/";
constexpr const char* kMessageHandler = "kelmar";

using json = nlohmann::json;

// Native handles owned like any other value: `Owned<GError, g_error_free>` frees its
// error, `Owned<GMenu, g_object_unref>` drops its reference, when it goes out of scope.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const
    {
        if (p) Free(p);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;
template <class T>
using GObjectRef = Owned<T, g_object_unref>;
using GText = Owned<gchar, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;

void free_string_list(GSList* list) { g_slist_free_full(list, g_free); }
using GStringList = Owned<GSList, free_string_list>;

// The dark theme of one window. GTK 3 keeps the dark variant in a setting of the whole
// process, which would darken every later window too, so the frame of this window alone
// is asked for the dark variant (X11); the page draws its own colours.
void prefer_dark_frame(GtkWidget* window)
{
#ifdef GDK_WINDOWING_X11
    GdkWindow* native = gtk_widget_get_window(window);
    if (native && GDK_IS_X11_WINDOW(native)) gdk_x11_window_set_theme_variant(native, const_cast<char*>("dark"));
#else
    (void)window;
#endif
}

class GtkShell;

struct WindowRec {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false;
    // Asked to come forward while still minimised: raised once the window manager
    // reports it restored (a restore is not done when unminimize_window returns).
    bool raise_when_restored = false;
    std::string content_security_policy;  // empty: the configuration's
};

// Runs `fn` on the event-loop thread (at once when called there).
void run_on_main(std::function<void()> fn)
{
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string string_member(const json& j, const char* key)
{
    if (j.is_object()) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

bool bool_member(const json& j, const char* key)
{
    if (j.is_object()) {
        auto it = j.find(key);
        if (it != j.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

class GtkShell final : public Shell, public AppHandle {
public:
    GtkShell(ShellConfig config, ShellBuilder::Parts parts, std::vector<std::string> args)
        : config_(std::move(config)), parts_(std::move(parts)), args_(std::move(args)),
          // The blocking pool also runs the preview pictures' bands: one thread a processor,
          // at least the four that files, look-ups and loading want.
          runtime_(0, std::max(4u, std::thread::hardware_concurrency()))
    {
    }

    Result<void> init()
    {
        main_thread_ = std::this_thread::get_id();
        if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");

        GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
        if (!parts_.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
        app_.reset(gtk_application_new(config_.identifier.c_str(), flags));
        if (!app_) return make_error(fmt::format("the application identifier {} is not valid", config_.identifier));
        g_signal_connect(app_.get(), "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) -> int {
                             return static_cast<GtkShell*>(self)->on_command_line(cl);
                         }),
                         this);

        GObjectRef<GSimpleAction> action(g_simple_action_new("menu", G_VARIANT_TYPE_STRING));
        g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer self) {
                             static_cast<GtkShell*>(self)->on_menu(g_variant_get_string(p, nullptr));
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
        return {};
    }

    // Shell

    Result<int> run(RunEventHandler on_event) override
    {
        on_event_ = std::move(on_event);
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A logout or `kill` ends the application the way its Exit item does, so the
        // run-event handler still finishes what must not be cut off (recording files).
        // Installed before the loop runs: a signal during start-up waits for the loop.
        for (int sig : {SIGTERM, SIGINT})
            g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                if (!shell->request_exit(0)) g_application_quit(G_APPLICATION(shell->app_.get()));
                return G_SOURCE_CONTINUE;
            }, this);
        int status = g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args_.size()), argv.data());
        running_ = false;
        if (!started_) return status;  // a later launch: handed over, nothing of ours ran
        if (start_error_) return make_error(*start_error_);
        int code = exit_code_.load();
        deliver({RunEventKind::exit, {}, code});
        return code;
    }

    AppHandle& handle() override { return *this; }

    void deliver(const RunEvent& e)
    {
        if (on_event_) on_event_(*this, e);
    }

    // AppHandle

    void emit_event(std::string_view name, std::string payload_json) override
    {
        // One script text per event, whatever the number of windows.
        auto script = std::make_shared<std::string>(
            fmt::format("window.__kelmar_dispatch&&window.__kelmar_dispatch({},{})", json(std::string(name)).dump(),
                        payload_json.empty() ? "null" : payload_json));
        run_on_main([this, script] {
            for (auto& w : windows_)
                if (shows_own_page(w.view))
                    webkit_web_view_evaluate_javascript(w.view, script->data(), static_cast<gssize>(script->size()),
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    Runtime& runtime() override { return runtime_; }

    std::shared_ptr<BinaryChannel> page_channel(std::string_view id) override { return channels_.claim(id); }

    bool has_window(std::string_view label) override
    {
        return on_main_sync<bool>([this, l = std::string(label)] { return find(l) != nullptr; }).value_or(false);
    }

    Result<void> open_window(const WindowSpec& spec) override
    {
        auto r = on_main_sync<Result<void>>([this, spec]() -> Result<void> {
            if (auto* w = find(spec.label)) {
                gtk_window_deiconify(GTK_WINDOW(w->window));
                gtk_window_present(GTK_WINDOW(w->window));
                return {};
            }
            return create_window(spec);
        });
        if (!r) return make_error("The window system did not answer.");
        return *r;
    }

    Result<void> unminimize_window(std::string_view label) override
    {
        auto r = on_main_sync<Result<void>>([this, label = std::string(label)]() -> Result<void> {
            auto* w = find(label);
            if (!w) return make_error(fmt::format("There is no window {}.", label));
            gtk_window_deiconify(GTK_WINDOW(w->window));
            return {};
        });
        if (!r) return make_error("The window system did not answer.");
        return *r;
    }

    Result<void> focus_window(std::string_view label) override
    {
        auto r = on_main_sync<Result<void>>([this, label = std::string(label)]() -> Result<void> {
            auto* w = find(label);
            if (!w) return make_error(fmt::format("There is no window {}.", label));
            // A hidden window stays hidden; a minimised one is raised once it is restored.
            if (!gtk_widget_get_visible(w->window)) return {};
            if (w->iconified) w->raise_when_restored = true;
            else gtk_window_present(GTK_WINDOW(w->window));
            return {};
        });
        if (!r) return make_error("The window system did not answer.");
        return *r;
    }

    Result<void> set_menu(const MenuBar& menu) override
    {
        auto r = on_main_sync<Result<void>>([this, menu]() -> Result<void> { return install_menu(menu); });
        if (!r) return make_error("The window system did not answer.");
        return *r;
    }

    void set_menu_handler(std::function<void(AppHandle&, std::string_view)> handler) override
    {
        std::lock_guard lk(menu_mutex_);
        menu_handler_ = std::move(handler);
    }

    bool request_exit(int code) override
    {
        if (!running_) return false;
        exit_code_ = code;
        run_on_main([this] {
            deliver({RunEventKind::exit_requested, {}, exit_code_.load()});
            g_application_quit(G_APPLICATION(app_.get()));
        });
        return true;
    }

    [[noreturn]] void end_process(int code) override
    {
        if (std::this_thread::get_id() == main_thread_)
            for (auto& w : windows_) gtk_widget_destroy(w.window);
        std::fflush(nullptr);
        _exit(code);
    }

private:
    // Runs `fn` on the event-loop thread and waits for its answer (nothing when the loop
    // does not answer in time). `fn` must own what it uses: it may run after a time-out.
    template <class T, class F>
    std::optional<T> on_main_sync(F fn)
    {
        if (std::this_thread::get_id() == main_thread_) return std::optional<T>(fn());
        auto promise = std::make_shared<std::promise<T>>();
        auto fut = promise->get_future();
        run_on_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
        if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        return std::optional<T>(fut.get());
    }

    WindowRec* find(std::string_view label)
    {
        for (auto& w : windows_)
            if (w.label == label) return &w;
        return nullptr;
    }

    static bool shows_own_page(WebKitWebView* view)
    {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && g_str_has_prefix(uri, kPageOrigin);
    }


    // Start-up and later launches.

    int on_command_line(GApplicationCommandLine* cl)
    {
        if (g_application_command_line_get_is_remote(cl)) {
            std::vector<std::string> args;
            int argc = 0;
            Owned<gchar*, g_strfreev> argv(g_application_command_line_get_arguments(cl, &argc));
            for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i]);
            const gchar* cwd = g_application_command_line_get_cwd(cl);
            if (parts_.second_launch) parts_.second_launch(*this, std::move(args), cwd ? cwd : "");
            return 0;
        }
        if (started_) return 0;
        started_ = true;
        running_ = true;
        if (auto r = start(); !r) {
            // run() answers the error once the loop has ended.
            start_error_ = r.error();
            running_ = false;
            g_application_quit(G_APPLICATION(app_.get()));
            return 1;
        }
        return 0;
    }

    Result<void> start()
    {
        auto* ctx = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            ctx, kScheme,
            [](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serve(req); }, this,
            nullptr);
        auto* security = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (config_.automation) {
            webkit_web_context_set_automation_allowed(ctx, TRUE);
            g_signal_connect(ctx, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
                                 static_cast<GtkShell*>(self)->on_automation(s);
                             }),
                             this);
        }

        set_default_window_icon();
        for (auto& spec : config_.windows) {
            if (auto r = create_window(spec); !r)
                return make_error(fmt::format("error while building {}: {}", config_.product_name, r.error()));
        }
        if (parts_.setup) {
            if (auto r = parts_.setup(*this); !r) return make_error("Failed to setup app: " + r.error());
        }
        deliver({RunEventKind::ready, {}, 0});
        return {};
    }

    // Every window, the run-time ones included, shows the configuration's icon.
    void set_default_window_icon()
    {
        const auto side = config_.window_icon_size;
        if (side <= 0 || config_.window_icon.size() != static_cast<std::size_t>(side) * side * 4) return;
        // The pixels are static data of the program: no copy, nothing to free.
        GObjectRef<GdkPixbuf> icon(gdk_pixbuf_new_from_data(config_.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                            side, side, side * 4, nullptr, nullptr));
        if (icon) gtk_window_set_default_icon(icon.get());
    }

    void on_automation(WebKitAutomationSession* session)
    {
        Owned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
        webkit_application_info_set_name(info.get(), config_.package_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info.get(), major, minor, micro);
        webkit_automation_session_set_application_info(session, info.get());
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                             auto* s = static_cast<GtkShell*>(self);
                             auto* w = s->find("main");
                             return w ? w->view : nullptr;
                         }),
                         this);
    }

    // Windows.

    Result<void> create_window(const WindowSpec& spec)
    {
        auto& rec = windows_.emplace_back();
        rec.shell = this;
        rec.label = spec.label;
        rec.content_security_policy = spec.content_security_policy;
        rec.window = gtk_application_window_new(app_.get());
        if (spec.dark_theme) {
            // GTK writes the process-wide choice again when the window is mapped and when
            // its style is updated: ours follows it every time.
            for (const char* signal : {"realize", "map", "style-updated"})
                g_signal_connect_after(rec.window, signal,
                                       G_CALLBACK(+[](GtkWidget* w, gpointer) { prefer_dark_frame(w); }), nullptr);
        }
        gtk_window_set_title(GTK_WINDOW(rec.window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(rec.window), spec.width, spec.height);
        gtk_window_set_resizable(GTK_WINDOW(rec.window), spec.resizable);

        GObjectRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kMessageHandler, nullptr);
        GObjectRef<WebKitSettings> settings(webkit_settings_new());
        webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
        if (config_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
        // Tests drive the Recording Settings and Clips windows too.
        bool automated = config_.automation &&
                         (spec.label == "main" || spec.label == "recording" || spec.label.starts_with("clips"));
        rec.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                                "user-content-manager", ucm.get(), "settings", settings.get(),
                                                "is-controlled-by-automation", automated, nullptr));
        gtk_widget_set_size_request(GTK_WIDGET(rec.view), spec.min_width, spec.min_height);
        gtk_container_add(GTK_CONTAINER(rec.window), GTK_WIDGET(rec.view));

        WindowRec* r = &rec;
        g_signal_connect(ucm.get(), "script-message-with-reply-received::kelmar",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                                        gpointer p) -> gboolean {
                             auto* w = static_cast<WindowRec*>(p);
                             w->shell->on_message(*w, v, reply);
                             return TRUE;
                         }),
                         r);
        g_signal_connect(rec.view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                        gpointer p) -> gboolean {
                             auto* w = static_cast<WindowRec*>(p);
                             return w->shell->on_decide_policy(d, t);
                         }),
                         r);
        g_signal_connect(rec.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer p) {
                             if (e != WEBKIT_LOAD_FINISHED) return;
                             // Two animation frames after the load: a frame of the page is on screen.
                             static const char kTwoFrames[] =
                                 "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                 "return true;";
                             struct Painted {
                                 GtkShell* shell;
                                 std::string label;
                             };
                             auto painted = std::make_unique<Painted>(
                                 Painted{static_cast<WindowRec*>(p)->shell, static_cast<WindowRec*>(p)->label});
                             webkit_web_view_call_async_javascript_function(
                                 view, kTwoFrames, -1, nullptr, nullptr, nullptr, nullptr,
                                 [](GObject* v, GAsyncResult* res, gpointer data) {
                                     std::unique_ptr<Painted> d(static_cast<Painted*>(data));
                                     GError* raw_err = nullptr;
                                     GObjectRef<JSCValue> r(webkit_web_view_call_async_javascript_function_finish(
                                         WEBKIT_WEB_VIEW(v), res, &raw_err));
                                     GErrorPtr err(raw_err);
                                     if (!err) d->shell->deliver({RunEventKind::page_painted, d->label, 0});
                                 },
                                 painted.release());
                         }),
                         r);
        g_signal_connect(rec.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
                             gtk_widget_destroy(static_cast<WindowRec*>(p)->window);
                         }),
                         r);
        g_signal_connect(rec.window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                             auto* w = static_cast<WindowRec*>(p);
                             w->iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                             if (!w->iconified && std::exchange(w->raise_when_restored, false))
                                 gtk_window_present(GTK_WINDOW(w->window));
                             return FALSE;
                         }),
                         r);
        g_signal_connect(rec.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                             auto* w = static_cast<WindowRec*>(p);
                             w->shell->forget(w);
                         }),
                         r);

        webkit_web_view_load_uri(rec.view, (std::string(kPageOrigin) + spec.url).c_str());
        gtk_widget_show_all(rec.window);
        if (spec.focused) gtk_window_present(GTK_WINDOW(rec.window));
        if (!spec.visible) gtk_widget_hide(rec.window);
        return {};
    }

    void forget(WindowRec* w)
    {
        windows_.remove_if([w](const WindowRec& r) { return &r == w; });
    }

    // Page files.

    // The policy of the window showing `view`: its own when it has one, else the
    // configuration's.
    const std::string& policy_for(WebKitWebView* view) const
    {
        for (const auto& w : windows_)
            if (w.view == view && !w.content_security_policy.empty()) return w.content_security_policy;
        return config_.content_security_policy;
    }

    // The body of a binary page channel: the socket's reading end, read by the webview
    // as the messages come. Only the application's own pages open channels.
    void serve_channel(WebKitURISchemeRequest* req, std::string_view id)
    {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
        const int fd = view && shows_own_page(view) ? channels_.open_request(id) : -1;
        if (fd < 0) {
            GErrorPtr e(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page channel %.*s",
                                    static_cast<int>(id.size()), id.data()));
            webkit_uri_scheme_request_finish_error(req, e.get());
            return;
        }
        GObjectRef<GInputStream> stream(g_unix_input_stream_new(fd, TRUE));
        GObjectRef<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(stream.get(), -1));
        webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(resp.get(), "application/octet-stream");
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
        webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
        webkit_uri_scheme_request_finish_with_response(req, resp.get());
    }

    void serve(WebKitURISchemeRequest* req)
    {
        const char* path = webkit_uri_scheme_request_get_path(req);
        if (path && std::string_view(path).starts_with(kPageChannelPath)) {
            serve_channel(req, std::string_view(path).substr(kPageChannelPath.size()));
            return;
        }
        const PageAsset* asset = find_page_asset(config_.assets, path ? path : "/");
        if (!asset) {
            GErrorPtr e(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file %s", path ? path : ""));
            webkit_uri_scheme_request_finish_error(req, e.get());
            return;
        }
        auto body = decompress_page_asset(*asset);
        if (!body) {
            GErrorPtr e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, body.error().c_str()));
            webkit_uri_scheme_request_finish_error(req, e.get());
            return;
        }
        auto heap = std::make_unique<std::string>(std::move(*body));
        const auto* data = heap->data();
        const auto size = heap->size();
        Owned<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
            data, size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap.release()));
        GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GObjectRef<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
        webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
        std::string type(content_type_for(asset->path));
        webkit_uri_scheme_response_set_content_type(resp.get(), type.c_str());
        // The response takes the headers over.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        const std::string& policy = policy_for(webkit_uri_scheme_request_get_web_view(req));
        if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
        webkit_uri_scheme_request_finish_with_response(req, resp.get());
    }

    // Commands from the page.

    void on_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* reply)
    {
        JSCContext* js = jsc_value_get_context(value);
        auto answer = [js, reply](bool ok, const std::string& json_text) {
            std::string envelope = ok ? fmt::format(R"({{"ok":true,"value":{}}})", json_text)
                                      : fmt::format(R"({{"ok":false,"error":{}}})", json_text);
            GObjectRef<JSCValue> v(jsc_value_new_string(js, envelope.c_str()));
            webkit_script_message_reply_return_value(reply, v.get());
        };
        // Only the page's own files may use the commands.
        if (!shows_own_page(w.view)) {
            answer(false, json("Commands are only open to the application's own pages.").dump());
            return;
        }
        // The page writes "{command}\nj{arguments as JSON}" or "{command}\nb{base64 bytes}";
        // the arguments stay text so their reader sees them as the page wrote them.
        std::string text;
        if (jsc_value_is_string(value)) {
            GText t(jsc_value_to_string(value));
            text = t ? t.get() : "";
        }
        auto nl = text.find('\n');
        if (nl == std::string::npos || nl == 0 || nl + 1 >= text.size() || (text[nl + 1] != 'j' && text[nl + 1] != 'b')) {
            answer(false, json("The page sent a call the shell cannot read.").dump());
            return;
        }

        CommandCall call;
        call.name = text.substr(0, nl);
        call.window = w.label;
        if (text[nl + 1] == 'b') {
            gsize len = 0;
            Owned<guchar, g_free> raw(g_base64_decode(text.c_str() + nl + 2, &len));
            call.bytes = std::string(reinterpret_cast<char*>(raw.get()), len);
            call.payload.clear();
        } else {
            call.payload = text.substr(nl + 2);
        }

        // The reply and its context stay alive until the answer is given (on the main
        // thread), however long the body takes.
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        std::shared_ptr<void> pending(nullptr, [js, reply](void*) {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
        call.responder = CommandResponder([pending, answer](bool ok, std::string json_text) {
            run_on_main([pending, answer, ok, text = std::move(json_text)] { answer(ok, text); });
        });

        if (call.name.starts_with("plugin:")) {
            builtin_command(w, call);
            return;
        }
        bool handled = parts_.commands && parts_.commands(*this, call);
        if (!handled) call.responder.reject(command_not_found_text(call.name));
    }

    // The facilities' own commands: dialogs, the link opener, the application's identity
    // and full screen of the calling window.
    void builtin_command(WindowRec& w, CommandCall& call)
    {
        const json p = json::parse(call.payload, nullptr, false);
        const auto& name = call.name;
        GtkWindow* parent = GTK_WINDOW(w.window);
        if (name == "plugin:app|version") {
            call.responder.resolve(json(config_.version).dump());
        } else if (name == "plugin:app|name") {
            call.responder.resolve(json(config_.product_name).dump());
        } else if (name == "plugin:window|set_fullscreen") {
            if (bool_member(p, "fullscreen")) gtk_window_fullscreen(parent);
            else gtk_window_unfullscreen(parent);
            call.responder.resolve("null");
        } else if (name == "plugin:window|is_fullscreen") {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(parent));
            const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
            call.responder.resolve(full ? "true" : "false");
        } else if (parts_.link_opener && name == "plugin:opener|open_url") {
            std::string url = string_member(p, "url");
            if (!link_allowed(url, config_.link_schemes)) {
                call.responder.reject(fmt::format("Not allowed to open the address {}.", url));
                return;
            }
            open_external(url);
            call.responder.resolve("null");
        } else if (parts_.link_opener && name == "plugin:opener|reveal_item_in_dir") {
            std::string path = string_member(p, "path");
            GText dir(g_path_get_dirname(path.c_str()));
            GText uri(g_filename_to_uri(dir.get(), nullptr, nullptr));
            if (uri) open_external(uri.get());
            call.responder.resolve("null");
        } else if (parts_.dialogs && (name == "plugin:dialog|open" || name == "plugin:dialog|save")) {
            // End-to-end tests answer file dialogs through a stand-in (automation only).
            if (config_.automation)
                if (auto answer = dialog_standin_answer(name.substr(name.find('|') + 1), call.payload)) {
                    call.responder.resolve(std::move(*answer));
                    return;
                }
            file_dialog(parent, name == "plugin:dialog|save", p, std::move(call.responder));
        } else if (parts_.dialogs && (name == "plugin:dialog|message" || name == "plugin:dialog|ask" ||
                                      name == "plugin:dialog|confirm")) {
            message_dialog(parent, name.substr(name.find('|') + 1), p, std::move(call.responder));
        } else {
            call.responder.reject(command_not_found_text(name));
        }
    }

    void open_external(const std::string& uri)
    {
        GError* raw_err = nullptr;
        bool opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_err);
        GErrorPtr err(raw_err);
        if (!opened) log_warn("shell", fmt::format("cannot open {}: {}", uri, err ? err->message : "unknown error"));
    }

    static void add_filters(GtkFileChooser* chooser, const json& p)
    {
        auto it = p.is_object() ? p.find("filters") : p.end();
        if (!p.is_object() || it == p.end() || !it->is_array()) return;
        for (auto& f : *it) {
            auto* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, string_member(f, "name").c_str());
            if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
                for (auto& e : *ex)
                    if (e.is_string()) {
                        std::string pattern = "*." + e.get<std::string>();
                        if (e.get<std::string>() == "*") pattern = "*";
                        gtk_file_filter_add_pattern(filter, pattern.c_str());
                        // Case-insensitive extensions ("Show.KSHW").
                        GText upper(g_ascii_strup(pattern.c_str(), -1));
                        gtk_file_filter_add_pattern(filter, upper.get());
                    }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }

    void file_dialog(GtkWindow* parent, bool save, const json& p, CommandResponder responder)
    {
        bool directory = bool_member(p, "directory");
        bool multiple = bool_member(p, "multiple");
        auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        std::string title = string_member(p, "title");
        auto* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr,
                                                   nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        std::string def = string_member(p, "defaultPath");
        if (!def.empty()) {
            if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, def.c_str());
            } else {
                GText dir(g_path_get_dirname(def.c_str()));
                GText base(g_path_get_basename(def.c_str()));
                if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir.get());
                if (save) gtk_file_chooser_set_current_name(chooser, base.get());
            }
        }
        add_filters(chooser, p);
        auto* held = new CommandResponder(std::move(responder));
        g_object_set_data_full(G_OBJECT(dialog), "responder", held,
                               [](gpointer r) { delete static_cast<CommandResponder*>(r); });
        g_object_set_data(G_OBJECT(dialog), "multiple", GINT_TO_POINTER(multiple && !save));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                             auto* r = static_cast<CommandResponder*>(g_object_get_data(G_OBJECT(d), "responder"));
                             bool many = g_object_get_data(G_OBJECT(d), "multiple") != nullptr;
                             std::optional<std::vector<std::string>> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GStringList files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d)));
                                 chosen.emplace();
                                 for (GSList* f = files.get(); f; f = f->next)
                                     chosen->emplace_back(static_cast<const char*>(f->data));
                             }
                             r->resolve(file_dialog_answer(chosen, many));
                             g_object_unref(d);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void message_dialog(GtkWindow* parent, std::string_view kind, const json& p, CommandResponder responder)
    {
        std::string k = string_member(p, "kind");
        auto type = k == "error" ? GTK_MESSAGE_ERROR : k == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        bool question = kind != "message";
        auto buttons = kind == "ask" ? GTK_BUTTONS_YES_NO : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
        if (question && k.empty()) type = GTK_MESSAGE_QUESTION;
        std::string message = string_member(p, "message");
        auto* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
        std::string title = string_member(p, "title");
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        auto* held = new CommandResponder(std::move(responder));
        g_object_set_data_full(G_OBJECT(dialog), "responder", held,
                               [](gpointer r) { delete static_cast<CommandResponder*>(r); });
        g_object_set_data(G_OBJECT(dialog), "question", GINT_TO_POINTER(question));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
                             auto* r = static_cast<CommandResponder*>(g_object_get_data(G_OBJECT(d), "responder"));
                             bool q = g_object_get_data(G_OBJECT(d), "question") != nullptr;
                             bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                             r->resolve(q ? json(yes).dump() : "null");
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         nullptr);
        gtk_widget_show(dialog);
    }

    // Links: a left click without Super or Alt on an address the opener accepts, aimed at a
    // new window or made with Ctrl or Shift, goes to the system; the page opens no windows
    // of its own.
    gboolean on_decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType t)
    {
        if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
        guint button = webkit_navigation_action_get_mouse_button(nav);
        guint mods = webkit_navigation_action_get_modifiers(nav);
        bool new_window = t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        bool plain = !(mods & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK));
        bool elsewhere = new_window || (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        if (parts_.link_opener && uri && button == 1 && plain && elsewhere && link_allowed(uri, config_.link_schemes)) {
            open_external(uri);
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        if (new_window) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        return FALSE;
    }

    // Menu.

    Result<void> install_menu(const MenuBar& bar)
    {
        for (auto& detailed : accel_actions_) {
            const char* none[] = {nullptr};
            gtk_application_set_accels_for_action(app_.get(), detailed.c_str(), none);
        }
        accel_actions_.clear();

        GObjectRef<GMenu> menubar(g_menu_new());
        for (auto& sub : bar) {
            GObjectRef<GMenu> submenu(g_menu_new());
            GObjectRef<GMenu> section(g_menu_new());
            for (auto& e : sub.entries) {
                if (e.separator) {
                    g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
                    section.reset(g_menu_new());
                    continue;
                }
                GObjectRef<GMenuItem> item(g_menu_item_new(e.label.c_str(), nullptr));
                // An item without an action is shown disabled.
                if (e.enabled && sub.enabled)
                    g_menu_item_set_action_and_target_value(item.get(), "app.menu", g_variant_new_string(e.id.c_str()));
                g_menu_append_item(section.get(), item.get());
                if (!e.accelerator) continue;
                auto gtk = accelerator_to_gtk(*e.accelerator);
                guint key = 0;
                GdkModifierType mods{};
                if (gtk) gtk_accelerator_parse(gtk->c_str(), &key, &mods);
                if (!gtk || key == 0) continue;  // unreadable: the item has no accelerator
                GText detailed(g_action_print_detailed_name("app.menu", g_variant_new_string(e.id.c_str())));
                const char* accels[] = {gtk->c_str(), nullptr};
                gtk_application_set_accels_for_action(app_.get(), detailed.get(), accels);
                accel_actions_.emplace_back(detailed.get());
            }
            g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
            g_menu_append_submenu(menubar.get(), sub.title.c_str(), G_MENU_MODEL(submenu.get()));
        }
        gtk_application_set_menubar(app_.get(), G_MENU_MODEL(menubar.get()));
        return {};
    }

    void on_menu(std::string id)
    {
        std::function<void(AppHandle&, std::string_view)> handler;
        {
            std::lock_guard lk(menu_mutex_);
            handler = menu_handler_;
        }
        if (handler) handler(*this, id);
        deliver({RunEventKind::menu_item, id, 0});
    }

    ShellConfig config_;
    ShellBuilder::Parts parts_;
    std::vector<std::string> args_;
    Runtime runtime_;
    GObjectRef<GtkApplication> app_;
    std::thread::id main_thread_;
    std::list<WindowRec> windows_;  // stable addresses: signal handlers hold pointers
    RunEventHandler on_event_;
    std::mutex menu_mutex_;
    std::function<void(AppHandle&, std::string_view)> menu_handler_;
    std::vector<std::string> accel_actions_;
    std::atomic<bool> running_{false};
    bool started_ = false;
    std::optional<std::string> start_error_;  // why start-up failed
    std::atomic<int> exit_code_{0};
    PageChannelRegistry channels_;
};

}  // namespace

ShellBuilder& ShellBuilder::single_instance(SecondLaunchHandler on_second_launch)
{
    parts_.single_instance = true;
    parts_.second_launch = std::move(on_second_launch);
    return *this;
}

ShellBuilder& ShellBuilder::dialogs()
{
    parts_.dialogs = true;
    return *this;
}

ShellBuilder& ShellBuilder::link_opener()
{
    parts_.link_opener = true;
    return *this;
}

ShellBuilder& ShellBuilder::command_handler(CommandHandler handler)
{
    parts_.commands = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook)
{
    parts_.setup = std::move(hook);
    return *this;
}

namespace {

bool has_gpu_render_node()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("renderD") && ::access(e.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

// WebKit paints the page through Skia on the GPU wherever GL is there. Without a GPU (no
// render node: a virtual display, a remote session) GL is Mesa's software renderer, and
// there every new kind of drawing first compiles a shader on the CPU: the panel's first
// paint took several times longer than painting on the CPU. There the page is painted on
// the CPU (its layers are still composited as usual); a setting made outside is kept.
// Runs before the shell starts any thread or web process.
void paint_on_cpu_without_gpu()
{
    if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") || has_gpu_render_node()) return;
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace

Result<std::unique_ptr<Shell>> ShellBuilder::build(ShellConfig config, std::vector<std::string> args)
{
    paint_on_cpu_without_gpu();
    auto shell = std::make_unique<GtkShell>(std::move(config), std::move(parts_), std::move(args));
    if (auto r = shell->init(); !r) return make_error(r.error());
    return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kelmar
