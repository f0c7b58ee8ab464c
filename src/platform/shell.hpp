// The desktop webview shell as the rest of the program sees it: windows showing the page,
// named commands from the page with one JSON answer or a rejection, events to every
// window, the native menu bar, the single-instance hand-over, dialogs and the link
// opener, and the run events of the event loop.
//
// This header is the seam: nothing here names GTK or WebKit. The GTK 3 + WebKitGTK
// backend lives in gtk_shell.cpp; tests use their own AppHandle (see FakeAppHandle in
// tests) to run the application code without a window.
//
// The binary page channel (pictures and levels for the page, page_channel.hpp): the page
// opens a streaming request of the page's own URI scheme and names the channel by its id
// in a command's arguments; the command body asks the handle for the channel by that id.
#pragma once

#include "core/events.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/page_channel.hpp"

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace kelmar {

// One window of the application: its label (unique among open windows), the page address
// relative to the page's root (the fragment picks the view: "index.html#recording"), its
// title, inner size and minimum inner size.
struct WindowSpec {
    std::string label;
    std::string url = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    // This window alone in the dark variant; other windows keep the shell's default.
    bool dark_theme = false;
    // The content security policy of this window's page files; empty: the configuration's.
    std::string content_security_policy;
    // Start-up windows only: shown and focused when created.
    bool visible = true;
    bool focused = true;
    bool resizable = true;
};

// One page file compiled into the program: a Brotli stream and its decompressed size.
struct PageAsset {
    std::string_view path;  // "/index.html", "/assets/index-….js"
    const unsigned char* data;
    std::size_t stored_size;
    std::size_t served_size;
};

// The shell configuration: identity, the windows created at start-up, the page files and
// what the pages may do.
struct ShellConfig {
    std::string identifier;    // reverse-domain identifier; also the single-instance name
    std::string product_name;  // window titles
    std::string package_name;  // the application name automation sessions report
    std::string version;
    std::vector<WindowSpec> windows;
    std::span<const PageAsset> assets;
    // Sent with every page file of a window without a policy of its own; allows only the
    // page's own files.
    std::string content_security_policy;
    // Schemes the link opener hands to the system (lower case), for the page's opener
    // command and for links the page follows alike.
    std::vector<std::string> link_schemes;
    // The default icon of every window: window_icon_size square, 4 bytes per pixel (red,
    // green, blue, alpha), rows from the top; static data of the program. None when empty.
    std::span<const unsigned char> window_icon;
    int window_icon_size = 0;
    // Allow WebDriver sessions (tests).
    bool automation = false;
};

// The one answer of a page call. Answer exactly once: resolve with JSON text, or reject
// with a text the page receives as the rejection value. A responder dropped without an
// answer rejects the call, so a page never waits forever.
class CommandResponder {
public:
    using Send = std::function<void(bool ok, std::string json)>;

    CommandResponder() = default;
    explicit CommandResponder(Send send) : send_(std::make_shared<Send>(std::move(send))) {}
    CommandResponder(CommandResponder&&) noexcept = default;
    CommandResponder& operator=(CommandResponder&& o) noexcept;
    CommandResponder(const CommandResponder&) = delete;
    CommandResponder& operator=(const CommandResponder&) = delete;
    ~CommandResponder();

    // `json` is the answer as compact JSON text ("null" for none).
    void resolve(std::string json);
    // `error` is the text; it reaches the page as a JSON string.
    void reject(std::string_view error);
    bool answered() const { return !send_; }

private:
    std::shared_ptr<Send> send_;
};

// A call from the page: the command name, its payload (the JSON text of one object of
// arguments, exactly as the page wrote it, or a raw byte payload), the label of the
// window that called, and the responder.
struct CommandCall {
    std::string name;
    std::string payload = "{}";
    std::optional<std::string> bytes;  // set when the page sent raw bytes
    std::string window;
    CommandResponder responder;
};

// Events of the event loop handed to the run-event handler, in the order they happen.
enum class RunEventKind {
    ready,           // windows exist, the setup hook has returned
    menu_item,       // a menu item was chosen (detail: its id)
    page_painted,    // a window's page has finished loading and shown a frame (detail: label)
    exit_requested,  // an exit was asked for (never cancelled)
    exit,            // the event loop has ended; the process ends after the handler
};

struct RunEvent {
    RunEventKind kind;
    std::string detail;
    int exit_code = 0;
};

// The native menu bar: submenus of items (id, label, enabled, accelerator in the
// "CmdOrCtrl+Shift+S" syntax) and separators.
struct MenuEntry {
    bool separator = false;
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;

    static MenuEntry item(std::string id, std::string label, std::optional<std::string> accel = std::nullopt)
    {
        return MenuEntry{false, std::move(id), std::move(label), true, std::move(accel)};
    }
    static MenuEntry separator_entry() { return MenuEntry{true, {}, {}, true, std::nullopt}; }
};

struct Submenu {
    std::string title;
    bool enabled = true;
    std::vector<MenuEntry> entries;
};

using MenuBar = std::vector<Submenu>;

// The application handle: what command bodies, notifiers and background tasks use of the
// shell. Events and window requests may be made from any thread; requests made off the
// event-loop thread are carried out on it and, where they answer, awaited.
class AppHandle : public EventSink {
public:
    ~AppHandle() override = default;

    // Sends a named event with compact JSON to every window; failures are dropped.
    void emit_event(std::string_view name, std::string payload_json) override = 0;

    // The asynchronous run time of command bodies and background tasks.
    virtual Runtime& runtime() = 0;

    // Windows.
    virtual bool has_window(std::string_view label) = 0;
    // Opens the window, or when one with that label exists, un-minimises, shows and
    // focuses it (a run-time window is unique per label).
    virtual Result<void> open_window(const WindowSpec& spec) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    // Brings the window to the front when it is visible and not minimised.
    virtual Result<void> focus_window(std::string_view label) = 0;

    // Menu: replaces the application menu; the handler receives every chosen item's id on
    // the event-loop thread.
    virtual Result<void> set_menu(const MenuBar& menu) = 0;
    virtual void set_menu_handler(std::function<void(AppHandle&, std::string_view id)> handler) = 0;

    // Asks the event loop to end with `code`; false when the request cannot be delivered
    // (the loop is not running).
    virtual bool request_exit(int code) = 0;
    // Releases the windows and ends the process at once.
    [[noreturn]] virtual void end_process(int code) = 0;

    // The binary channel the page opened under `id` (see page_channel.hpp); nothing when
    // the id is not one a page can open, or the shell has no page channels.
    virtual std::shared_ptr<BinaryChannel> page_channel(std::string_view id)
    {
        (void)id;
        return nullptr;
    }

    // Managed state: one shared object per type, registered once, found by every command.
    template <class T>
    bool manage(std::shared_ptr<T> state)
    {
        std::lock_guard lk(state_mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
    }
    template <class T>
    std::shared_ptr<T> try_state() const
    {
        std::lock_guard lk(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

using SecondLaunchHandler =
    std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;
// Answers true when the name is a command; false makes the shell refuse the call with
// "Command {} not found". The handler owns the call's responder either way.
using CommandHandler = std::function<bool(AppHandle&, CommandCall&)>;
using SetupHook = std::function<Result<void>(AppHandle&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

// The running shell. run() owns the main thread until the event loop ends and answers
// the exit code, or why start-up failed (a window that could not be made, the setup
// hook's error); the loop then ends before any command is answered.
class Shell {
public:
    virtual ~Shell() = default;
    virtual Result<int> run(RunEventHandler on_event) = 0;
    virtual AppHandle& handle() = 0;
};

// Collects the facilities in registration order, then builds the shell. The single-instance
// facility's check runs when the shell starts: a later launch hands over its arguments
// and working folder to the running instance and ends with status 0 before any window.
class ShellBuilder {
public:
    ShellBuilder& single_instance(SecondLaunchHandler on_second_launch);
    ShellBuilder& dialogs();
    ShellBuilder& link_opener();
    ShellBuilder& command_handler(CommandHandler handler);
    ShellBuilder& setup(SetupHook hook);

    // The GTK shell. Fails when the display cannot be opened.
    Result<std::unique_ptr<Shell>> build(ShellConfig config, std::vector<std::string> args);

    struct Parts {
        SecondLaunchHandler second_launch;
        bool single_instance = false;
        bool dialogs = false;
        bool link_opener = false;
        CommandHandler commands;
        SetupHook setup;
    };

private:
    Parts parts_;
};

// Pure helpers shared by the backend and its tests.

// The text of "Command {} not found".
std::string command_not_found_text(std::string_view name);
// True when the link opener may hand `url` to the system: its scheme (any letter case)
// is one of `schemes`.
bool link_allowed(std::string_view url, std::span<const std::string> schemes);
// "CmdOrCtrl+Shift+S" → "<Primary><Shift>s"; nothing for a text the shell cannot read.
std::optional<std::string> accelerator_to_gtk(std::string_view accelerator);
// The answer of a file dialog as JSON text: null when cancelled (nothing chosen), the
// first path, or with `multiple` the list of paths. A name that is not UTF-8 (Linux allows
// any bytes) has its bad bytes replaced by U+FFFD: the page's call is always answered.
std::string file_dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple);
// Content type of a page file by its extension.
std::string_view content_type_for(std::string_view path);
// The page file at a request path ("" and "/" mean "/index.html"); the part after '#' or
// '?' takes no part in the lookup.
const PageAsset* find_page_asset(std::span<const PageAsset> assets, std::string_view path);
// Decompresses a page file; an error when its stream is damaged.
Result<std::string> decompress_page_asset(const PageAsset& asset);

}  // namespace kelmar
