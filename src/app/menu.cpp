#include "app/menu.hpp"

#include "app/lifecycle.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

MenuBar app_menu()
{
    using E = MenuEntry;
    return {
        Submenu{"File", true,
                {
                    E::item("new-show", "New Show", "CmdOrCtrl+N"),
                    E::item("open-show", "Open Show\u2026", "CmdOrCtrl+O"),
                    E::separator_entry(),
                    E::item("save-show", "Save Show", "CmdOrCtrl+S"),
                    E::item("save-show-as", "Save Show As\u2026", "CmdOrCtrl+Shift+S"),
                    E::separator_entry(),
                    E::item("exit", "Exit"),
                }},
        Submenu{"View", true,
                {
                    E::item("show-four", "Show 4 Channels", "CmdOrCtrl+4"),
                    E::item("show-eight", "Show 8 Channels", "CmdOrCtrl+8"),
                    E::item("show-ndi", "Show NDI Layout", "CmdOrCtrl+9"),
                    E::item("show-ndi-grid-1", "Show NDI 2\u00d72 \u2014 Cameras 1\u20134", "CmdOrCtrl+6"),
                    E::item("show-ndi-grid-2", "Show NDI 2\u00d72 \u2014 Cameras 5\u20138", "CmdOrCtrl+7"),
                    E::separator_entry(),
                    E::item("next-page", "Next Channel Page", "CmdOrCtrl+Right"),
                    E::item("previous-page", "Previous Channel Page", "CmdOrCtrl+Left"),
                    E::separator_entry(),
                    E::item("lock", "Lock / Unlock Panel", "CmdOrCtrl+L"),
                    E::item("reconnect", "Reconnect All Cameras", "CmdOrCtrl+R"),
                    E::item("record-armed", "Record / Stop Armed Cameras", "CmdOrCtrl+Shift+E"),
                    E::item("record-ndi", "Record / Stop NDI ISO", "CmdOrCtrl+Shift+R"),
                    E::item("recording-settings", "Recording Settings\u2026", "CmdOrCtrl+Shift+I"),
                    E::item("camera-clips", "Camera Clips\u2026", "CmdOrCtrl+Shift+K"),
                    E::separator_entry(),
                    E::item("store-state", "Store Camera State"),
                    E::item("recall-state", "Recall Camera State\u2026"),
                }},
    };
}

Result<void> open_recording_window(AppHandle& app)
{
    WindowSpec spec;
    spec.label = "recording";
    spec.url = "index.html#recording";
    spec.title = "Recording Settings";
    spec.width = 640;
    spec.height = 640;
    spec.min_width = 560;
    spec.min_height = 520;
    return app.open_window(spec);
}

void exit_application(AppHandle& app, int code)
{
    if (app.request_exit(code)) return;
    // The loop will not run the exit path: stop what must not be cut off first.
    stop_work_before_exit(app);
    app.end_process(code);
}

void handle_menu_item(AppHandle& app, std::string_view id)
{
    if (id == "recording-settings") {
        (void)open_recording_window(app);
        return;
    }
    if (id == "exit") {
        exit_application(app, 0);
        return;
    }
    app.emit_event("menu", nlohmann::json(std::string(id)).dump());
}

}  // namespace kelmar
