// The clip album: the clip-path rule, the readings of the album, the clip copy and the
// card changes, against the simulated OBSBOT camera on 127.0.63.1..29.
#include "camera_http/album/album.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <random>

using namespace kelmar;
using namespace std::chrono_literals;
using test_support::run_task;
namespace fs = std::filesystem;

namespace {

// The album code is tested from two sides. The pure helpers (path rule, list reading, file naming,
// verdict on a reply) are called directly, while listing, copying, deleting and formatting run as
// tasks on the fixture's runtime against a simulated camera, which is given its answers first and
// asked afterwards what it received. A copy test joins a TempDir as destination, a job from
// job_for and a Progress that collects the reports, and the last two must stay tied: the Progress
// has to live until the task ends. Each camera test uses its own loopback address.
struct TempDir {
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's in place, so this must be a writable array
        // and not a pointer to the literal.
        char tmpl[] = "/tmp/kelmar-album-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
        path = tmpl;
    }
    ~TempDir()
    {
        // The error code overload keeps a failed clean-up from throwing out of the destructor,
        // which would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> folder_entries(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // The directory iterator promises no order. Sorting lets a listing be compared with == to an
    // earlier one or to a written-out list.
    std::sort(out.begin(), out.end());
    return out;
}

// The fixed seed gives the same bytes on each run, so a failing copy can be repeated. The cast
// keeps the low eight bits of each number, so zero bytes and line breaks can occur and a copy that
// treats the clip as text would show.
std::string noise(std::size_t n)
{
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen());
    return s;
}

TEST(ClipPath, OnlyFolderSlashFileOfSafeCharactersPasses)
{
    // Each side of the slash may have at most 64 characters: 64 and 64 passes, while 65 on either
    // side fails.
    const std::string part64(64, 'a'), part65(65, 'a');
    // The last case states its length of 5 because a plain literal would end at the zero byte and
    // turn into the valid path "a/b".
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"100MEDIA/CLIP_0001.MP4", true}, {"a/b", true}, {"A-1/x.y-z_", true}, {part64 + "/" + part64, true},
        {"/100/CLIP.MP4", false},         {"100/CLIP.MP4/", false},          {"a/b/c", false},
        {"100/CLIP 1.MP4", false},        {"../CLIP.MP4", false},            {"100/..", false},
        {"./x", false},                   {part65 + "/x", false},            {"x/" + part65, false},
        {"", false},                      {"/", false},                      {"noslash", false},
        {"100/CLIP%2F.MP4", false},       {"100/CLIP?.MP4", false},          {"100\\x/y", false},
        {"100/CLIP\n.MP4", false},        {"100/CLIPé.MP4", false},          {std::string("a/b\0c", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_clip_path(c.path), c.ok) << c.path;
}

TEST(ClipList, ElementsAreReadLeniently)
{
    // Eight elements go in and three come out: A, B and D. An element is dropped when its path is
    // missing, not text or against the clip-path rule, or when it is no object. A bad value
    // elsewhere costs just that field: B's 1.5, -3 and "9" become 0 and its codec 7 becomes empty.
    const auto reply = nlohmann::json::parse(R"({"filelist":[
        {"path":"100/A.MP4","duration":1500,"ctime":1700000000,"size":12345,"lrv_size":2345,"width":3840,"height":2160,"framerate":30,"codec":"h265"},
        {"path":"100/B.MP4","duration":1.5,"ctime":-3,"size":"9","codec":7},
        {"path":"/etc/passwd"}, {"path":"100/../x"}, {"path":7}, "100/C.MP4", {"nopath":1},
        {"path":"100/D.MP4","width":4294967297}
    ]})");
    const auto clips = album_clips_from_reply(reply);
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(album_clip_json(clips[0]).dump(),
              R"({"path":"100/A.MP4","durationMs":1500,"started":1700000000,"size":12345,"previewSize":2345,"width":3840,"height":2160,"framerate":30,"codec":"h265"})");
    EXPECT_EQ(album_clip_json(clips[1]).dump(),
              R"({"path":"100/B.MP4","durationMs":0,"started":0,"size":0,"previewSize":0,"width":0,"height":0,"framerate":0,"codec":""})");
    // 4294967297 is 2^32 + 1, so the low 32 bits leave 1.
    EXPECT_EQ(clips[2].width, 1u);  // narrowed to 32 bits
    // A null list, or a reply that is not an object, gives an empty album and not an error.
    EXPECT_TRUE(album_clips_from_reply(nlohmann::json::parse(R"({"filelist":null})")).empty());
    EXPECT_TRUE(album_clips_from_reply(nlohmann::json::parse(R"([1,2])")).empty());
    // The page size is held within 1 to 200, so 0 becomes 1, 500 becomes 200 and 37 stays.
    EXPECT_EQ(album_page_count(0), 1u);
    EXPECT_EQ(album_page_count(500), 200u);
    EXPECT_EQ(album_page_count(37), 37u);
}

TEST(ClipName, NamesAreCleanedAndNeverTakeAnExistingName)
{
    EXPECT_EQ(clean_clip_name("  a/b:c\\d.  "), "a-b-c-d");
    EXPECT_EQ(clean_clip_name("..."), "");
    EXPECT_EQ(clean_clip_name("   "), "");
    // The bytes c2 85 are a single control character (U+0085) in UTF-8, so they must become one
    // dash and not two.
    EXPECT_EQ(clean_clip_name("x\x01y\x7f" "z\xc2\x85w"), "x-y-z-w");
    EXPECT_EQ(clean_clip_name(std::string(130, 'n')), std::string(120, 'n'));
    // This input has 121 characters. A cut at 120 alone would leave a space at the end, so the
    // result has to come out trimmed as well as short.
    EXPECT_EQ(clean_clip_name(std::string(119, 'n') + " ."), std::string(119, 'n'));

    TempDir dir;
    const auto& d = dir.path;
    EXPECT_EQ(clip_file_name(d, "100/CLIP.MP4", false, std::nullopt), d / "CLIP.MP4");
    EXPECT_EQ(clip_file_name(d, "100/CLIP.MP4", true, std::nullopt), d / "CLIP_720p.MP4");
    EXPECT_EQ(clip_file_name(d, "100/CLIP.MP4", true, "Take one"), d / "Take one.MP4");
    // This name cleans to nothing, so the clip's own name is used as if none had been given.
    EXPECT_EQ(clip_file_name(d, "100/CLIP.MP4", false, " .. "), d / "CLIP.MP4");
    EXPECT_EQ(clip_file_name(d, "100/NOEXT", false, std::nullopt), d / "NOEXT");
    write_file(d / "CLIP.MP4", "x");
    write_file(d / "CLIP 2.MP4", "x");
    EXPECT_EQ(clip_file_name(d, "100/CLIP.MP4", false, std::nullopt), d / "CLIP 3.MP4");
    // A temporary name that is taken (a file, or a link to one) takes the name with it.
    write_file(d / "CLIP 3.MP4.part", "x");
    // The link points at nothing, so a check that follows links would call CLIP 4.MP4.part free.
    // Expecting CLIP 5 shows that the link itself counts as taken, just as the plain .part file
    // rules out CLIP 3.
    fs::create_symlink(d / "elsewhere", d / "CLIP 4.MP4.part");
    EXPECT_EQ(clip_file_name(d, "100/CLIP.MP4", false, std::nullopt), d / "CLIP 5.MP4");
}

TEST(AlbumRequest, StatusAndIntegerCodeDecide)
{
    using nlohmann::json;
    // Both the HTTP status and an integer "code" must agree to success. The text "200" and the
    // number 200.5 are not integers and are ignored, a 404 fails even with code 200, and a detail
    // that is not text, such as 7, is reported as no reason given.
    struct Case {
        int status;
        std::optional<json> answer;
        std::optional<std::string> error;
    } cases[] = {
        {200, std::nullopt, std::nullopt},
        {200, json::parse(R"({"code":200})"), std::nullopt},
        {200, json::parse(R"({"code":"200"})"), std::nullopt},
        {200, json::parse(R"({"code":200.5})"), std::nullopt},
        {200, json::parse(R"({"code":500,"detail":"card busy"})"), "The camera would not delete the clips (card busy)."},
        {404, json::parse(R"({"code":200})"), "The camera would not delete the clips (no reason given)."},
        {500, json::parse(R"({"detail":7})"), "The camera would not delete the clips (no reason given)."},
    };
    for (const auto& c : cases) {
        auto r = album_request(c.status, c.answer, "delete the clips");
        if (c.error) {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r) << c.status << " " << (c.answer ? c.answer->dump() : "none");
        }
    }
}

// GoogleTest builds a new fixture for each test, so no runtime is shared. The cameras and jobs are
// locals of the test body and are gone before the runtime is destroyed.
struct AlbumFixture : ::testing::Test {
    Runtime rt{2, 1};
};

TEST_F(AlbumFixture, ListingPagesAndTheCardSummary)
{
    sim::ObsbotCamera cam({.address = "127.0.63.1"});
    std::vector<std::string> entries;
    for (int i = 0; i < 5; ++i) entries.push_back(R"({"path":"100/C)" + std::to_string(i) + R"(.MP4","size":10})");
    entries.push_back(R"({"path":"../../etc/passwd"})");
    cam.set_album_entries(entries);
    cam.set_album_counts(5, 2);

    // A wanted count of 0 is raised to 1 before it is sent, so the reply holds just the entry at
    // offset 3, which is C3.
    auto page = run_task(rt, album_list_clips("127.0.63.1", 3, 0));
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].path, "100/C3.MP4");
    auto rest = run_task(rt, album_list_clips("127.0.63.1", 3, 500));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 2u);  // the hostile entry is left out
    const auto reqs = cam.requests();
    EXPECT_EQ(reqs[0].target, "/camera/album/filelist?offset=3&count=1&seek=newest&filter=video");
    EXPECT_EQ(reqs[1].target, "/camera/album/filelist?offset=3&count=200&seek=newest&filter=video");

    // The counts in the summary are the 5 and 2 given to set_album_counts, not the six entries of
    // the list.
    auto info = run_task(rt, album_read_info("127.0.63.1"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(album_info_json(*info).dump(),
              R"({"present":true,"clipCount":5,"pictureCount":2,"totalBytes":30720000,"freeBytes":20480000,"secondsLeft":3600})");

    cam.clear_requests();
    cam.set_card(sim::ObsbotCard{.status = 0});
    info = run_task(rt, album_read_info("127.0.63.1"));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->present);
    EXPECT_EQ(info->clip_count, 0u);
    EXPECT_EQ(cam.requests().size(), 1u);  // no count request without a card

    // The default card goes back in so that the next failure comes from the closed connection and
    // not from the missing card.
    cam.set_card(sim::ObsbotCard{});
    cam.set_answer("GET", "/camera/album/info", sim::ObsbotAnswer::of(sim::ObsbotAnswer::Kind::close));
    info = run_task(rt, album_read_info("127.0.63.1"));
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().starts_with("The camera did not answer (")) << info.error();
    // The empty body is not JSON either, yet the error names the status: the status is judged
    // before the body is read.
    cam.set_answer("GET", "/camera/album/filelist", sim::ObsbotAnswer::json(503, ""));
    page = run_task(rt, album_list_clips("127.0.63.1", 0, 10));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "The camera refused the request (HTTP 503 Service Unavailable).");
    cam.set_answer("GET", "/camera/album/filelist", sim::ObsbotAnswer::json(200, "{nope"));
    page = run_task(rt, album_list_clips("127.0.63.1", 0, 10));
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().starts_with("The camera's answer made no sense (")) << page.error();
    // An answer that begins and then breaks off counts as one that made no sense, unlike the
    // connection closed without an answer above.
    cam.set_answer("GET", "/camera/album/filelist", sim::ObsbotAnswer::of(sim::ObsbotAnswer::Kind::cut_body));
    page = run_task(rt, album_list_clips("127.0.63.1", 0, 10));
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().starts_with("The camera's answer made no sense (The answer from 127.0.63.1:")) << page.error();
}

struct Progress {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
    // The returned function holds a pointer to this Progress, so the Progress must outlive the
    // job. It locks for each report; the tests read the events without the lock, after run_task
    // has returned.
    std::function<void(std::uint64_t, std::uint64_t)> sink()
    {
        return [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lk(m);
            events.emplace_back(done, total);
        };
    }
};

ClipDownload job_for(const std::string& host, const fs::path& dir, Progress& p, bool preview = false)
{
    ClipDownload job;
    job.host = host;
    job.path = "100/CLIP.MP4";
    job.preview = preview;
    job.dir = dir;
    job.progress = p.sink();
    // Zero asks for no pause between reports; the large copy below needs at least two of them.
    job.progress_every = 0ms;
    return job;
}

TEST_F(AlbumFixture, ALargeClipIsStreamedToItsFileExactly)
{
    sim::ObsbotCamera cam({.address = "127.0.63.2"});
    // The odd 17 bytes keep the length, 6291473, from being a multiple of a round buffer size, so
    // a lost short last piece would show.
    const std::string clip = noise(6 * 1024 * 1024 + 17);
    cam.set_clip_file("100/CLIP.MP4", clip);
    cam.set_clip_file("LRV/100/CLIP.MP4", "small");
    TempDir dir;
    Progress p;
    auto job = job_for("127.0.63.2", dir.path, p);
    job.blocking = &rt.blocking_pool();
    auto dest = run_task(rt, download_clip(job));
    ASSERT_TRUE(dest) << dest.error();
    EXPECT_EQ(*dest, dir.path / "CLIP.MP4");
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of noise, as EXPECT_EQ
    // would.
    EXPECT_TRUE(read_file(*dest) == clip);
    // These checks belong before the second copy, which reports into the same Progress and would
    // add a second run of counts after the first.
    ASSERT_GE(p.events.size(), 2u);
    for (const auto& [done, total] : p.events) EXPECT_EQ(total, clip.size());
    EXPECT_EQ(p.events.back().first, clip.size());
    EXPECT_TRUE(std::is_sorted(p.events.begin(), p.events.end()));

    // A second copy never touches the first; the preview comes from the LRV folder.
    auto again = run_task(rt, download_clip(job));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dir.path / "CLIP 2.MP4");
    auto preview = run_task(rt, download_clip(job_for("127.0.63.2", dir.path, p, true)));
    ASSERT_TRUE(preview);
    EXPECT_EQ(read_file(*preview), "small");
    // A space sorts before a dot and a dot before an underscore, hence this order. The exact list
    // also proves that no .part file stays behind.
    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"CLIP 2.MP4", "CLIP.MP4", "CLIP_720p.MP4"}));
    EXPECT_EQ(cam.request_count("/camera/album/SD/0/LRV/100/CLIP.MP4"), 1u);
}

TEST_F(AlbumFixture, AnswersWithoutALengthEndWithACompleteEvent)
{
    sim::ObsbotCamera cam({.address = "127.0.63.3"});
    cam.set_clip_file("100/CLIP.MP4", noise(300000), {.stall_after = std::nullopt, .cut_after = std::nullopt, .no_length = true});
    TempDir dir;
    Progress p;
    auto dest = run_task(rt, download_clip(job_for("127.0.63.3", dir.path, p)));
    ASSERT_TRUE(dest) << dest.error();
    EXPECT_EQ(fs::file_size(*dest), 300000u);
    // With the length unknown, the total is reported as 0 until the end, when the last event gives
    // the received 300000 as both numbers. Writing i + 1 < size avoids the wrap that size - 1
    // would have on an empty list.
    for (std::size_t i = 0; i + 1 < p.events.size(); ++i) EXPECT_EQ(p.events[i].second, 0u);
    EXPECT_EQ(p.events.back(), (std::pair<std::uint64_t, std::uint64_t>{300000, 300000}));
}

TEST_F(AlbumFixture, FailedCopiesLeaveNoFileAndTouchNoneOfTheUsers)
{
    sim::ObsbotCamera cam({.address = "127.0.63.4"});
    TempDir dir;
    // The user's own files: one under the clip's name, one under its temporary name, and a
    // link under the next temporary name pointing at a file of the user's.
    write_file(dir.path / "CLIP.MP4", "mine");
    write_file(dir.path / "CLIP.MP4.part", "mine too");
    write_file(dir.path / "target", "keep");
    fs::create_symlink(dir.path / "target", dir.path / "CLIP 2.MP4.part");
    const auto before = folder_entries(dir.path);
    Progress p;

    struct Case {
        sim::ObsbotClipSending sending;
        std::string error;
    } cases[] = {
        {{.stall_after = 100000, .cut_after = std::nullopt, .no_length = false}, "The camera stopped sending."},
        {{.stall_after = std::nullopt, .cut_after = 100000, .no_length = false}, "Only 100000 of 400000 bytes arrived."},
    };
    for (const auto& c : cases) {
        cam.set_clip_file("100/CLIP.MP4", noise(400000), c.sending);
        auto job = job_for("127.0.63.4", dir.path, p);
        // A short limit per piece lets the stalled copy give up quickly. The cut copy ends by
        // itself and is found out by its length.
        job.piece_timeout = 300ms;
        auto dest = run_task(rt, download_clip(job));
        ASSERT_FALSE(dest);
        EXPECT_EQ(dest.error(), c.error);
        // This compares names alone; the contents of the user's files are read back after the
        // successful copy at the end.
        EXPECT_EQ(folder_entries(dir.path), before);
    }
    cam.set_clip_file("LRV/100/NOPE.MP4", "");
    auto missing = job_for("127.0.63.4", dir.path, p);
    missing.path = "100/ABSENT.MP4";
    auto refused = run_task(rt, download_clip(missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The camera refused the clip (HTTP 404 Not Found).");

    // Success also leaves them alone.
    cam.set_clip_file("100/CLIP.MP4", "new clip");
    auto dest = run_task(rt, download_clip(job_for("127.0.63.4", dir.path, p)));
    ASSERT_TRUE(dest) << dest.error();
    // CLIP.MP4 is taken by a file and CLIP 2.MP4 by the link under its temporary name, so the copy
    // gets number 3.
    EXPECT_EQ(*dest, dir.path / "CLIP 3.MP4");
    EXPECT_EQ(read_file(dir.path / "CLIP.MP4"), "mine");
    EXPECT_EQ(read_file(dir.path / "CLIP.MP4.part"), "mine too");
    // Had the copy opened CLIP 2.MP4.part for writing, the bytes would have gone through the link
    // into this file.
    EXPECT_EQ(read_file(dir.path / "target"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path / "CLIP 2.MP4.part"));
}

TEST_F(AlbumFixture, BadPathsAndFoldersFailBeforeAnyRequest)
{
    sim::ObsbotCamera cam({.address = "127.0.63.5"});
    TempDir dir;
    write_file(dir.path / "file", "x");
    Progress p;
    for (const std::string path : {"100/../../x", "/etc/passwd", "a/b/c", "100/a b"}) {
        auto job = job_for("127.0.63.5", dir.path, p);
        job.path = path;
        auto r = run_task(rt, download_clip(job));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Not a clip on the card: " + path);
    }
    // A plain file and a missing folder give the same message, so the caller cannot tell them
    // apart.
    for (const fs::path& folder : {dir.path / "file", dir.path / "absent"}) {
        auto r = run_task(rt, download_clip(job_for("127.0.63.5", folder, p)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "That folder is not there.");
    }
    // One check at the end covers the six jobs above, as the camera keeps its record of requests
    // across them.
    EXPECT_TRUE(cam.requests().empty());
}

TEST_F(AlbumFixture, DeleteAndFormatSendTheirBodies)
{
    sim::ObsbotCamera cam({.address = "127.0.63.6"});
    cam.set_album_entries({R"({"path":"100/A.MP4"})", R"({"path":"100/B.MP4"})"});
    auto del = run_task(rt, album_delete_clips("127.0.63.6", {"100/A.MP4"}));
    ASSERT_TRUE(del) << del.error();
    // The simulated camera really drops the named entry, so B surviving shows that the body named
    // A alone.
    EXPECT_EQ(cam.album_entries(), std::vector<std::string>{R"({"path":"100/B.MP4"})"});
    auto fmt = run_task(rt, album_format_card("127.0.63.6"));
    ASSERT_TRUE(fmt) << fmt.error();
    EXPECT_TRUE(cam.album_entries().empty());
    const auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"filelist":[{"path":"100/A.MP4"}]})");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[1].target, "/camera/sdk/setting_format_sd");
    EXPECT_EQ(reqs[1].body, R"({"format":0})");

    // The HTTP status is 200 here, so the refusal is found through the code in the body, and its
    // detail goes into the message.
    cam.set_answer("POST", "/camera/sdk/setting_format_sd", sim::ObsbotAnswer::json(200, R"({"code":500,"detail":"busy"})"));
    fmt = run_task(rt, album_format_card("127.0.63.6"));
    ASSERT_FALSE(fmt);
    EXPECT_EQ(fmt.error(), "The camera would not format the card (busy).");
}

}  // namespace
