#include "app/setup.hpp"

#include "app/app_state.hpp"
#include "app/menu.hpp"
#include "app/notifiers.hpp"
#include "app/second_launch.hpp"
#include "app/lifecycle.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "desk/desk_json.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace kelmar {

namespace {

bool valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t kLowest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLowest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// What the steps build, handed from one step to the next.
struct SetupContext {
    AppHandle& app;
    std::optional<std::filesystem::path> data_folder;
    std::optional<std::filesystem::path> desk_path;
    Desk desk;
    std::shared_ptr<DeskChangeQueue> desk_changes;
    std::vector<ChannelPtr> channels;
    std::shared_ptr<AppState> state;

    // Steps 1-3: the menu and its handler.
    Result<void> install_menu()
    {
        if (auto r = app.set_menu(app_menu()); !r) return r;
        app.set_menu_handler(handle_menu_item);
        return {};
    }

    // Step 4: the data folder and desk.json.
    void locate_data()
    {
        data_folder = app_data_folder();
        if (data_folder) desk_path = *data_folder / "desk.json";
    }

    // Step 5: the desk, or the default desk.
    void load_desk() { desk = load_desk_at_startup(desk_path); }

    // Step 6: the remote-control server's push queue (the server itself comes with the
    // remote control).
    void create_control_server() { desk_changes = std::make_shared<DeskChangeQueue>(); }

    // Step 7: the two shared notifiers and the eight channel objects.
    void create_channels()
    {
        auto on_state = make_channel_state_notifier(app, desk_changes);
        auto on_stopped = make_recording_stopped_notifier(app);
        for (std::size_t i = 0; i < desk.channels.size(); ++i)
            channels.push_back(make_camera_channel(i, desk.channels[i], on_state, on_stopped, app.runtime()));
    }

    // Step 8: start the enabled channels (comes with the channel life cycle).
    void start_enabled() {}

    // Steps 9-10: tally hub and MIDI state (later).

    // Step 11: the log folder (ndi.log's path is set here by the NDI subsystem).
    void prepare_log_folder()
    {
        auto folder = app_log_folder();
        if (!folder) return;
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
    }

    // Steps 12-15: NDI state, recording.json, recorder state, HTTP client (later).

    // Step 16: AppState.
    void assemble_state()
    {
        state = std::make_shared<AppState>(app, channels, desk_path, desk_changes, desk);
    }

    // Steps 17-18: channel-list provider, audio meters, remote control, camera monitors
    // (later).

    // Step 19: a show named on the command line.
    void open_command_line_show()
    {
        auto args = program_arguments();
        if (auto path = first_show_argument(args)) open_launch_show(*state, std::move(*path), true);
    }

    // Steps 20-21: MIDI actions, tally, MIDI scanning (later).

    // Step 22: register AppState; shows handed over by launches during start-up open now.
    void register_state()
    {
        for (auto& path : register_app_state(app, state)) open_launch_show(*state, std::move(path), false);
    }
};

}  // namespace

Desk desk_from_startup_text(std::string_view text)
{
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = parse_desk(text);
    Desk desk = parsed ? std::move(*parsed) : default_desk();
    // Until the desk's own normalisation arrives, a desk without exactly eight slots in
    // order is not trusted.
    bool eight = desk.channels.size() == kChannelCount;
    for (std::size_t i = 0; eight && i < kChannelCount; ++i) eight = desk.channels[i].id == i + 1;
    if (!eight) desk = default_desk();
    return desk;
}

Desk load_desk_at_startup(const std::optional<std::filesystem::path>& path)
{
    if (!path) return desk_from_startup_text("");
    auto text = read_text_file(*path);
    if (!text || !valid_utf8(*text)) return desk_from_startup_text("");
    return desk_from_startup_text(*text);
}

Result<void> setup_application(AppHandle& app)
{
    SetupContext s{app, {}, {}, {}, {}, {}, {}};
    if (auto r = s.install_menu(); !r) return r;
    s.locate_data();
    s.load_desk();
    s.create_control_server();
    s.create_channels();
    s.start_enabled();
    s.prepare_log_folder();
    s.assemble_state();
    s.open_command_line_show();
    s.register_state();
    return {};
}

}  // namespace kelmar
