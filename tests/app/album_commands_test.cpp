// The clip album commands through the router, against simulated OBSBOT cameras on
// 127.0.63.30..49.
#include "app/app_state.hpp"
#include "app/lifecycle.hpp"
#include "fake_app.hpp"
#include "obsbot_camera/obsbot_camera.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelmar {
namespace {

using test_support::call_command;
using test_support::error_text;
namespace fs = std::filesystem;

// Sends the album commands by name through the router and compares the JSON or refusal text that
// comes back, while one simulated camera shows which requests arrived and what is left on its
// card. SetUp writes four slots straight into the desk: 0 and 3 are enabled obsbotTail2 slots, 1
// is that kind but disabled, 2 is another kind. The tests then set the lock, the recording flag or
// the card contents before calling, and afterwards look at the camera, the fake window records or
// the disk.
struct AlbumCommands : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(test_support::setup_for_test(app).ok());
        state = app.try_state<AppState>();
        ASSERT_TRUE(state);
        // The guard lives until SetUp returns, so the desk lock is free again before a test calls
        // a command.
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        // All four slots share the simulated camera's address, so a request wrongly sent for slot
        // 1 or 2 would show up in cam.requests(). The spaces around the host of slot 0 must be
        // gone in what album_target answers.
        auto set = [&](std::size_t i, ProtocolKind kind, bool enabled, std::string host, std::string name) {
            (*desk)->channels[i].protocol_kind = kind;
            (*desk)->channels[i].is_enabled = enabled;
            (*desk)->channels[i].host = std::move(host);
            (*desk)->channels[i].name = std::move(name);
        };
        set(0, ProtocolKind::obsbotTail2, true, " 127.0.63.30 ", "Stage left");
        set(1, ProtocolKind::obsbotTail2, false, "127.0.63.30", "Off");
        set(2, ProtocolKind::genericVisca, true, "127.0.63.30", "Visca");
        set(3, ProtocolKind::obsbotTail2, true, "127.0.63.30", "");
    }
    test_support::Answer call(const std::string& name, const nlohmann::json& args)
    {
        return call_command(app, name, args.dump());
    }
    test_support::FakeAppHandle app;
    std::shared_ptr<AppState> state;
    sim::ObsbotCamera cam{{.address = "127.0.63.30"}};
};

TEST_F(AlbumCommands, OnlyHttpCamerasHaveAnAlbum)
{
    // 1 is disabled, 2 is a genericVisca slot and 8 lies just past the last of the eight channels.
    // The bad index gets the same text as the other two, not a range error.
    for (int index : {1, 2, 8}) {
        for (const char* name : {"album_info", "album_target", "album_open", "album_format"}) {
            auto a = call(name, {{"index", index}});
            ASSERT_FALSE(a.ok) << name << index;
            EXPECT_EQ(error_text(a), "This camera has no SD card to look at.") << name << index;
        }
        auto list = call("album_list", {{"index", index}, {"offset", 0}, {"count", 5}});
        EXPECT_EQ(error_text(list), "This camera has no SD card to look at.");
    }
    // The refusals come before any side effect: no window was opened and no request reached the
    // camera.
    EXPECT_TRUE(app.windows.empty());
    EXPECT_TRUE(cam.requests().empty());

    auto target = call("album_target", {{"index", 0}});
    ASSERT_TRUE(target.ok);
    EXPECT_EQ(target.text, R"({"host":"127.0.63.30","name":"Stage left"})");
    // An empty name is answered as it is, with no default put in its place.
    EXPECT_EQ(call("album_target", {{"index", 3}}).text, R"({"host":"127.0.63.30","name":""})");
}

TEST_F(AlbumCommands, ReadingWorksWhileLockedAndRecording)
{
    // The entry with "../x" must be missing from the list. Fields that the first entry lacks, such
    // as size and width, are answered as 0.
    cam.set_album_entries({R"({"path":"100/A.MP4","duration":2000,"codec":"h264"})", R"({"path":"../x"})"});
    cam.set_album_counts(1, 0);
    // Both conditions that refuse a format in the next test hold here at once, and reading must
    // still succeed.
    state->locked = true;
    state->channels[0]->with_state([&](ChannelState& s) { s.is_recording = true; });
    auto list = call("album_list", {{"index", 0}, {"offset", 0}, {"count", 50}});
    ASSERT_TRUE(list.ok) << list.text;
    EXPECT_EQ(list.text,
              R"([{"path":"100/A.MP4","durationMs":2000,"started":0,"size":0,"previewSize":0,"width":0,"height":0,"framerate":0,"codec":"h264"}])");
    auto info = call("album_info", {{"index", 0}});
    ASSERT_TRUE(info.ok) << info.text;
    EXPECT_EQ(nlohmann::json::parse(info.text)["clipCount"], 1);
}

TEST_F(AlbumCommands, DeleteAndFormatAreGuardedInOrder)
{
    cam.set_album_entries({R"({"path":"100/A.MP4"})", R"({"path":"100/B.MP4"})"});
    state->locked = true;
    // The lock is looked at first: once unlocked, an empty list is answered with null, and slot 1
    // has no album at all, yet both calls report the lock.
    EXPECT_EQ(error_text(call("album_delete", {{"index", 0}, {"paths", nlohmann::json::array()}})), "The Kelmar panel is locked");
    EXPECT_EQ(error_text(call("album_format", {{"index", 1}})), "The Kelmar panel is locked");
    state->locked = false;
    state->channels[0]->with_state([&](ChannelState& s) { s.is_recording = true; });
    EXPECT_EQ(error_text(call("album_format", {{"index", 0}})), "Stop the camera's recording first.");
    state->channels[0]->with_state([&](ChannelState& s) { s.is_recording = false; });

    EXPECT_EQ(call("album_delete", {{"index", 0}, {"paths", nlohmann::json::array()}}).text, "null");
    // One bad path refuses the whole list. 100/A.MP4 is fine by itself, but it is not deleted
    // either, as the empty request list below shows.
    auto bad = call("album_delete", {{"index", 0}, {"paths", {"100/A.MP4", "100/../B.MP4"}}});
    EXPECT_EQ(error_text(bad), "Not a clip on the card: 100/../B.MP4");
    EXPECT_TRUE(cam.requests().empty());

    auto del = call("album_delete", {{"index", 0}, {"paths", {"100/A.MP4"}}});
    ASSERT_TRUE(del.ok) << del.text;
    EXPECT_EQ(cam.album_entries(), std::vector<std::string>{R"({"path":"100/B.MP4"})"});
    auto fmt = call("album_format", {{"index", 0}});
    ASSERT_TRUE(fmt.ok) << fmt.text;
    EXPECT_TRUE(cam.album_entries().empty());
}

TEST_F(AlbumCommands, DownloadStreamsWithProgressAndAnswersThePath)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelmar-album-cmd-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    // Takes the wanted name in advance. " Take 1 " is trimmed and given the clip's extension,
    // "Take 1.MP4" is found to exist, and the download goes to "Take 1 2.MP4" instead.
    std::ofstream(dir / "Take 1.MP4") << "mine";
    // 3 * 1024 * 1024 is 3145728 bytes, the number that done and total must both reach in the last
    // progress event.
    const std::string clip(3 * 1024 * 1024, 'k');
    cam.set_clip_file("100/CLIP.MP4", clip);

    auto bad = call("album_download", {{"index", 0}, {"path", "100/a/b"}, {"preview", false}, {"dir", dir.string()}, {"name", nullptr}});
    EXPECT_EQ(error_text(bad), "Not a clip on the card: 100/a/b");
    auto a = call("album_download",
                  {{"index", 0}, {"path", "100/CLIP.MP4"}, {"preview", false}, {"dir", dir.string()}, {"name", " Take 1 "}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(nlohmann::json::parse(a.text), (dir / "Take 1 2.MP4").string());
    EXPECT_EQ(fs::file_size(dir / "Take 1 2.MP4"), clip.size());
    const auto events = app.events.named("album-progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "album-progress");
    EXPECT_EQ(events.back().payload, R"({"path":"100/CLIP.MP4","done":3145728,"total":3145728})");
    // With an error code, remove_all reports a failed clean-up there instead of throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(AlbumCommands, TheClipsWindowIsOpenedOnceAndThenFocused)
{
    ASSERT_TRUE(call("album_open", {{"index", 0}}).ok);
    ASSERT_EQ(app.windows.count("clips0"), 1u);
    const WindowSpec& spec = app.windows.at("clips0");
    EXPECT_EQ(spec.url, "index.html#clips=0");
    EXPECT_EQ(spec.title, "Clips \u2014 Stage left");
    EXPECT_EQ(std::tuple(spec.width, spec.height, spec.min_width, spec.min_height), std::tuple(1180, 760, 820, 520));
    // The page may show pictures and clips from this camera, and load nothing else from it.
    EXPECT_EQ(spec.content_security_policy, clips_content_security_policy("127.0.63.30"));
    // The line above compares with the policy function's own result; this one pins a part of the
    // text itself, with the host in it.
    EXPECT_NE(spec.content_security_policy.find("img-src 'self' data: blob: http://127.0.63.30;"), std::string::npos);
    ASSERT_TRUE(call("album_open", {{"index", 0}}).ok);
    // The fake's open_window also raises the focus count for a known label, so focused alone would
    // not tell a second opening from a plain focus. The length of opened does.
    EXPECT_EQ(app.opened.size(), 1u);
    EXPECT_EQ(app.unminimized["clips0"], 1);
    EXPECT_EQ(app.focused["clips0"], 1);
    // An open window does not make a camera of another kind an album.
    app.windows["clips2"] = WindowSpec{};
    EXPECT_EQ(error_text(call("album_open", {{"index", 2}})), "This camera has no SD card to look at.");
}

}  // namespace
}  // namespace kelmar
