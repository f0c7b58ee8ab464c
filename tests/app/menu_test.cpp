// The menu as a table, and where each item goes.
#include "app/app_state.hpp"
#include "app/menu.hpp"
#include "app/setup.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using test_support::FakeAppHandle;
using test_support::ProcessEnded;

struct Row {
    const char* id;  // nullptr: separator
    const char* label;
    const char* accel;  // nullptr: none
};

void expect_submenu(const Submenu& sub, const char* title, std::vector<Row> rows)
{
    EXPECT_EQ(sub.title, title);
    EXPECT_TRUE(sub.enabled);
    ASSERT_EQ(sub.entries.size(), rows.size()) << title;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& e = sub.entries[i];
        const auto& r = rows[i];
        SCOPED_TRACE(std::string(title) + " #" + std::to_string(i + 1));
        if (!r.id) {
            EXPECT_TRUE(e.separator);
            continue;
        }
        EXPECT_FALSE(e.separator);
        EXPECT_EQ(e.id, r.id);
        EXPECT_EQ(e.label, r.label);
        EXPECT_TRUE(e.enabled);
        if (r.accel) {
            ASSERT_TRUE(e.accelerator);
            EXPECT_EQ(*e.accelerator, r.accel);
            EXPECT_TRUE(accelerator_to_gtk(*e.accelerator)) << *e.accelerator;
        } else {
            EXPECT_FALSE(e.accelerator);
        }
    }
}

TEST(AppMenu, FileAndViewInTableOrder)
{
    auto bar = app_menu();
    ASSERT_EQ(bar.size(), 2u);
    expect_submenu(bar[0], "File",
                   {{"new-show", "New Show", "CmdOrCtrl+N"},
                    {"open-show", "Open Show\u2026", "CmdOrCtrl+O"},
                    {nullptr, nullptr, nullptr},
                    {"save-show", "Save Show", "CmdOrCtrl+S"},
                    {"save-show-as", "Save Show As\u2026", "CmdOrCtrl+Shift+S"},
                    {nullptr, nullptr, nullptr},
                    {"exit", "Exit", nullptr}});
    expect_submenu(bar[1], "View",
                   {{"show-four", "Show 4 Channels", "CmdOrCtrl+4"},
                    {"show-eight", "Show 8 Channels", "CmdOrCtrl+8"},
                    {"show-ndi", "Show NDI Layout", "CmdOrCtrl+9"},
                    {"show-ndi-grid-1", "Show NDI 2\u00d72 \u2014 Cameras 1\u20134", "CmdOrCtrl+6"},
                    {"show-ndi-grid-2", "Show NDI 2\u00d72 \u2014 Cameras 5\u20138", "CmdOrCtrl+7"},
                    {nullptr, nullptr, nullptr},
                    {"next-page", "Next Channel Page", "CmdOrCtrl+Right"},
                    {"previous-page", "Previous Channel Page", "CmdOrCtrl+Left"},
                    {nullptr, nullptr, nullptr},
                    {"lock", "Lock / Unlock Panel", "CmdOrCtrl+L"},
                    {"reconnect", "Reconnect All Cameras", "CmdOrCtrl+R"},
                    {"record-armed", "Record / Stop Armed Cameras", "CmdOrCtrl+Shift+E"},
                    {"record-ndi", "Record / Stop NDI ISO", "CmdOrCtrl+Shift+R"},
                    {"recording-settings", "Recording Settings\u2026", "CmdOrCtrl+Shift+I"},
                    {"camera-clips", "Camera Clips\u2026", "CmdOrCtrl+Shift+K"},
                    {nullptr, nullptr, nullptr},
                    {"store-state", "Store Camera State", nullptr},
                    {"recall-state", "Recall Camera State\u2026", nullptr}});
}

TEST(AppMenu, AcceleratorsInTheShellsSyntax)
{
    const std::pair<const char*, const char*> cases[] = {
        {"CmdOrCtrl+N", "<Primary>n"},
        {"CmdOrCtrl+Shift+S", "<Primary><Shift>s"},
        {"CmdOrCtrl+4", "<Primary>4"},
        {"CmdOrCtrl+Right", "<Primary>Right"},
        {"CmdOrCtrl+Left", "<Primary>Left"},
        {"Alt+F4", "<Alt>F4"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(accelerator_to_gtk(in).value_or("?"), out) << in;
    for (const char* bad : {"", "CmdOrCtrl+", "Hyper+K", "CmdOrCtrl+NoSuchKey", "F99"})
        EXPECT_FALSE(accelerator_to_gtk(bad)) << bad;
}

TEST(AppMenu, OrdinaryItemsReachThePageAsMenu)
{
    FakeAppHandle app;
    for (const char* id : {"lock", "new-show", "store-state", "Exit", "recording-settings "}) {
        app.events.clear();
        handle_menu_item(app, id);
        auto menu = app.events.named("menu");
        ASSERT_EQ(menu.size(), 1u) << id;
        EXPECT_EQ(menu[0].payload, nlohmann::json(id).dump());
    }
    EXPECT_TRUE(app.exit_requests.empty());
    EXPECT_TRUE(app.opened.empty());
}

TEST(AppMenu, RecordingSettingsOpensOneWindowAndNoEvent)
{
    FakeAppHandle app;
    handle_menu_item(app, "recording-settings");
    handle_menu_item(app, "recording-settings");
    EXPECT_TRUE(app.events.events().empty());
    ASSERT_EQ(app.windows.size(), 1u);
    const auto& w = app.windows.at("recording");
    EXPECT_EQ(w.url, "index.html#recording");
    EXPECT_EQ(w.title, "Recording Settings");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(640, 640));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(560, 520));
    EXPECT_EQ(app.focused["recording"], 1);  // the second choice brings it forward
}

TEST(AppMenu, ExitAsksTheEventLoop)
{
    FakeAppHandle app;
    handle_menu_item(app, "exit");
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
    EXPECT_TRUE(app.events.events().empty());
}

TEST(AppMenu, UndeliverableExitStillEndsTheProcessWithZero)
{
    FakeAppHandle app;
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    app.loop_running = false;
    try {
        handle_menu_item(app, "exit");
        FAIL() << "the process went on";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
}

}  // namespace
}  // namespace kelmar
