// The setup hook: menu, desk, channels and the registered state.
#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "desk/desk_json.hpp"
#include "eventually.hpp"
#include "fake_app.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include <fstream>

namespace kelmar {
namespace {

using test_support::FakeAppHandle;

TEST(Setup, BuildsTheStateBeforeAnyCommand)
{
    auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.orvaneworks.kelmar2";
    std::filesystem::create_directories(data);
    // Two byte-order marks, then a desk of three channels (ids 1, 2 and 5).
    std::string text = std::string("\xEF\xBB\xBF\xEF\xBB\xBF") +
                       R"({"channels":[{"id":1,"name":"Wide","host":"127.0.0.140","isEnabled":false},)"
                       R"({"id":2,"name":"Tight"},{"id":5,"name":"Jib"}],"viewMode":"eight"})";
    std::ofstream(data / "desk.json") << text;

    FakeAppHandle app;
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    EXPECT_EQ(app.menu.size(), 2u);
    EXPECT_TRUE(app.menu_handler);

    auto state = app.try_state<AppState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->desk_path, data / "desk.json");
    ASSERT_EQ(state->channels.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(state->channels[i]->index, i);
        EXPECT_EQ(clone_channel_config(*state->channels[i]).id, i + 1);
    }
    EXPECT_EQ(clone_channel_config(*state->channels[0]).name, "Wide");
    EXPECT_EQ(clone_channel_config(*state->channels[4]).name, "Jib");
    EXPECT_EQ(clone_channel_config(*state->channels[2]).name, "CAM 3");
    EXPECT_EQ(clone_channel_config(*state->channels[7]).name, "CAM 8");
    EXPECT_EQ(state->desk().try_lock().value()->view_mode, "eight");
    for (auto& ch : state->channels) EXPECT_EQ(snapshot_channel_state(*ch), ChannelState{});
    EXPECT_EQ(state->selected.load(), 0u);
    EXPECT_FALSE(state->locked.load());
    // The file keeps its bytes.
    std::ifstream in(data / "desk.json", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
    std::filesystem::remove(data / "desk.json");
}

TEST(Setup, AShowNamedInTheProgramsArgumentsIsTakenUp)
{
    FakeAppHandle app;
    SetupOptions options{std::make_shared<MemoryCredentialStore>(),
                         {"/usr/bin/kelmar", "--automation", "notes.txt", "/shows/Gala.KSHW", "/shows/Later.kshw"}};
    app_clock().set_speed(20);  // the start-up delay before the show opens
    ASSERT_TRUE(setup_application_with(app, std::move(options)).ok());
    ASSERT_TRUE(app.try_state<AppState>());
    // Only the first show is opened; it does not exist, which the page is told.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (app.events.named("show-error").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app_clock().set_speed(1);
    auto errors = app.events.named("show-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "\"Could not open the show: No such file or directory\"");
}

TEST(Setup, AMenuFailureStopsStartUp)
{
    FakeAppHandle app;
    app.fail_menu = true;
    auto r = test_support::setup_for_test(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "menu refused");
    EXPECT_FALSE(app.try_state<AppState>());
}

// A MIDI system whose first scan never answers (a JACK client facing the stale lock of a
// killed server) holds up neither start-up nor the page's commands, and the process still
// exits. In a child process: the scan it leaves behind stays stuck.
TEST(SetupDeathTest, AMidiScanThatNeverAnswersHoldsNothingUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);  // only a hung child gets this far
            auto midi = std::make_shared<test_support::ScriptedMidiBackend>();
            midi->hold_scans();
            {
                FakeAppHandle app;
                if (!test_support::setup_for_test(app, midi).ok()) std::_Exit(2);
                if (!test_support::eventually([&] { return midi->scans_waiting() == 1; })) std::_Exit(3);
                auto answer = test_support::call_command(app, "get_midi");
                if (!answer.ok || answer.text.find(R"("sources":[])") == std::string::npos) std::_Exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RunEvents, ExitWithoutStateDoesNothing)
{
    FakeAppHandle app;
    handle_run_event(app, RunEvent{RunEventKind::exit, {}, 0});
    handle_run_event(app, RunEvent{RunEventKind::ready, {}, 0});
    EXPECT_TRUE(app.events.events().empty());
}

// A page of the test's own, packed as the compiled-in page is.
std::vector<std::uint8_t> packed_page(const std::string& body)
{
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(body.size()) + 64);
    std::size_t size = packed.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                               reinterpret_cast<const std::uint8_t*>(body.data()), &size, packed.data()))
        throw std::runtime_error("cannot pack the page");
    packed.resize(size);
    return packed;
}

TEST(ShellConfiguration, TheMainWindowAndWhatPagesMayDo)
{
    const std::string body = "<!doctype html><title>Kelmar</title><div id=\"app\"></div>";
    const std::string script = "console.log(1);";
    const auto packed_body = packed_page(body);
    const auto packed_script = packed_page(script);
    const PageAsset page[] = {{"/assets/index.js", packed_script.data(), packed_script.size(), script.size()},
                              {"/index.html", packed_body.data(), packed_body.size(), body.size()}};
    auto c = build_context_on_thread(false, page);
    EXPECT_EQ(c.identifier, "com.orvaneworks.kelmar2");
    EXPECT_EQ(c.version, "0.8.4");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Kelmar");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 1000));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1100, 760));
    EXPECT_TRUE(w.dark_theme);
    EXPECT_EQ(c.link_schemes, (std::vector<std::string>{"mailto", "tel", "http", "https"}));
    // The window icon: 32 x 32 RGBA, transparent in the corners, opaque in the middle.
    ASSERT_EQ(c.window_icon_size, 32);
    ASSERT_EQ(c.window_icon.size(), 4096u);
    EXPECT_EQ(c.window_icon[3], 0);
    EXPECT_EQ(c.window_icon[(16 * 32 + 16) * 4 + 3], 255);
    EXPECT_NE(c.content_security_policy.find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(c.content_security_policy.find("http:"), std::string::npos);
    EXPECT_EQ(c.content_security_policy.find("unsafe"), std::string::npos);

    // The page the program hands in: "/" serves the document with its app element.
    const PageAsset* index = find_page_asset(c.assets, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "/index.html");
    auto html = decompress_page_asset(*index);
    ASSERT_TRUE(html.ok());
    EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_NE(html->find("<title>Kelmar</title>"), std::string::npos);
    EXPECT_EQ(find_page_asset(c.assets, "/index.html#recording"), index);
    for (const auto& a : c.assets) EXPECT_TRUE(decompress_page_asset(a).ok()) << a.path;
}

// The Clips window's policy: the camera's http origin for images and media only; every
// other directive as in the main window's policy.
TEST(ClipsPolicy, AddsTheCameraOriginToImagesAndMediaOnly)
{
    const std::string base = kPageContentSecurityPolicy;
    const std::string p = clips_content_security_policy("192.168.1.40:8080");
    EXPECT_EQ(p, "default-src 'self'; script-src 'self'; style-src 'self'; "
                 "img-src 'self' data: blob: http://192.168.1.40:8080; media-src 'self' blob: http://192.168.1.40:8080; "
                 "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                 "frame-src 'none'; frame-ancestors 'none'");
    std::string back = p;
    for (std::size_t at; (at = back.find(" http://192.168.1.40:8080")) != std::string::npos;)
        back.erase(at, std::string(" http://192.168.1.40:8080").size());
    EXPECT_EQ(back, base);
}

TEST(ClipsPolicy, TakesOnlyPlainHosts)
{
    const std::string base = kPageContentSecurityPolicy;
    for (const char* host : {"cam-2.local", "10.0.0.5", "10.0.0.5:80", "[fe80::1]", "[::1]:8080", "CAM"}) {
        const auto origin = camera_page_origin(host);
        ASSERT_TRUE(origin) << host;
        EXPECT_EQ(*origin, std::string("http://") + host);
        EXPECT_NE(clips_content_security_policy(host), base) << host;
    }
    // Texts that would add sources or directives of their own, or match more than one
    // camera, leave the policy as the main window's.
    for (const char* host : {"", "10.0.0.5; script-src *", "a b", "*", "*.local", "10.0.0.5:99999", "10.0.0.5:",
                             "h,x", "user@h", "h/path", "[fe80::1", "[::1]x", "h:80:81", "'self'", "http://h"}) {
        EXPECT_FALSE(camera_page_origin(host)) << host;
        EXPECT_EQ(clips_content_security_policy(host), base) << host;
    }
}

}  // namespace
}  // namespace kelmar
