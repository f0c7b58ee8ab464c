// desk.json: normalisation, the start-up read, saving, and the mends of the save path
// (atomic replacement, the kept bad file, credential-store failures).
#include "core/clock.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "desk/desk_file.hpp"
#include "desk/desk_json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelmar {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a search in log() before anything was
// logged simply finds nothing. Binary mode keeps the bytes as they are, which the byte-for-byte
// comparisons need.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes the missing parent folders first, since an ofstream creates the file but not its folder.
// Old content is cut off, so a test can write the same path again.
void write_file(const fs::path& p, std::string_view text)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A temporary HOME and XDG_DATA_HOME for each test; the desk lives where the app puts it.
struct DeskFileTest : ::testing::Test {
    fs::path root;
    Runtime rt{2, 2};
    // Shared with the stores under test, so a test can look at the entries or switch on failures
    // while a store is in use. To use another credential store, replace this pointer before
    // calling store().
    std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();

    void SetUp() override
    {
        char tmpl[] = "/tmp/kelmar-desk-XXXXXX";
        // mkdtemp fills in the X's inside tmpl and returns that same buffer; root takes a copy
        // before the array goes out of scope.
        root = ::mkdtemp(tmpl);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        set_log_file(root / "log.txt");
    }
    void TearDown() override
    {
        // Logging leaves the folder before the folder is deleted.
        set_log_file({});
        fs::remove_all(root);
    }

    // The expected place, put together without desk_path(), so that comparing the two is a real
    // check.
    fs::path path() const { return root / "data" / kAppIdentifier / "desk.json"; }
    // desk_path() follows the environment, so this belongs after SetUp. A second call gives a
    // store with its own desk in memory but the same file and credentials, which is how the tests
    // act out a restart.
    std::unique_ptr<DeskStore> store() { return std::make_unique<DeskStore>(desk_path(), creds, rt.blocking_pool()); }
    Desk load(DeskStore& s) { return block_on(rt.executor(), load_desk_file(s)); }
    void save(DeskStore& s) { block_on(rt.executor(), save_desk_file(s)); }
    void change(DeskStore& s, const std::function<void(Desk&)>& f)
    {
        // The coroutine reaches s and f through the closure, which is a temporary. It lives until
        // the end of the full expression, that is, until block_on has returned; starting the
        // coroutine here without waiting for it would leave it with dangling references.
        block_on(rt.executor(), [&]() -> Async<void> {
            auto d = co_await s.desk().lock();
            f(*d);
        }());
    }
    std::string log() const { return read_file(root / "log.txt"); }
};

// Seven records go in with the ids 3, 3, 9, 0, 5, 6 and 7, and exactly eight slots come out in the
// order of their ids. The first record for slot 3 wins, 9 and 0 fall outside 1 to 8 and are
// dropped, and slots without a record, such as 1, get their default.
TEST(DeskNormalize, SlotsNamesViewModeAndSpeeds)
{
    Desk d;
    auto c3 = default_channel_config(3);
    c3.host = "first";
    auto c3b = default_channel_config(3);
    c3b.host = "second";
    auto c5 = default_channel_config(5);
    c5.name = " \t\u00a0 ";
    auto c6 = default_channel_config(6);
    c6.name = "  Wide  ";
    // "CAM 1" is not blank, so normalisation keeps it even in slot 7. Just a blank name, like that
    // of slot 5, is replaced by the name of its own slot.
    ChannelConfig unnamed;  // the reader's default record: id 1, "CAM 1"
    unnamed.id = 7;
    d.channels = {c3, c3b, default_channel_config(9), default_channel_config(0), c5, c6, unnamed};
    d.view_mode = "Eight";
    // One value below its range and two above: pan 0 rises to 1, tilt 99 drops to 23 and zoom 8
    // drops to 7.
    d.speeds = {0, 99, 8};
    Desk n = normalize_channel_slots(d);
    ASSERT_EQ(n.channels.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(n.channels[i].id, i + 1);
    EXPECT_EQ(n.channels[2].host, "first");
    EXPECT_EQ(n.channels[0], default_channel_config(1));
    EXPECT_EQ(n.channels[4].name, "CAM 5");
    EXPECT_EQ(n.channels[5].name, "  Wide  ");
    EXPECT_EQ(n.channels[6].name, "CAM 1");
    EXPECT_EQ(n.view_mode, "four");
    EXPECT_EQ(n.speeds, (Speeds{1, 23, 7}));

    // The match is exact. Unknown text, the empty string and "four " with its trailing space all
    // end as "four", while the known names pass unchanged.
    for (auto [in, out] : {std::pair{"grid", "four"}, {"ndiGrid2", "ndiGrid2"}, {"eight", "eight"}, {"", "four"},
                           {"ndi", "ndi"}, {"ndiGrid1", "ndiGrid1"}, {"four ", "four"}})
        EXPECT_EQ(normalize_view_mode(in), out) << in;
}

TEST(DeskText, TrimAndBlank)
{
    EXPECT_EQ(trim_white_space("  a b \n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000x\u2003"), "x");
    EXPECT_TRUE(is_blank(" \t\r\n\u00a0"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_TRUE(is_valid_utf8("é\u3000"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    // C0 AF would decode to 0x2F, a slash, which fits in one byte, so the two-byte form is
    // refused. ED A0 80 in the next check would decode to U+D800, which is no character of its
    // own.
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
}

TEST_F(DeskFileTest, PathFollowsTheDataFolder)
{
    EXPECT_EQ(desk_path(), path());
    ::unsetenv("XDG_DATA_HOME");
    // Without XDG_DATA_HOME the path falls back to .local/share under HOME. The variable stays
    // unset for the process until the next SetUp sets it again.
    EXPECT_EQ(desk_path(), root / ".local" / "share" / kAppIdentifier / "desk.json");
}

TEST_F(DeskFileTest, MissingFileGivesTheDefaultDeskAndWritesNothing)
{
    auto s = store();
    EXPECT_EQ(load(*s), default_desk());
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(DeskFileTest, WithoutAPathTheDeskLivesInMemory)
{
    // No path at all is a valid state: load gives the default desk and save returns without
    // touching the disk. The environment still names a data folder, so the last check would notice
    // a store that fell back to it.
    DeskStore s(std::nullopt, creds, rt.blocking_pool());
    EXPECT_EQ(load(s), default_desk());
    change(s, [](Desk& d) { d.view_mode = "eight"; });
    save(s);
    EXPECT_EQ(block_on(rt.executor(), s.desk().copy()).view_mode, "eight");
    EXPECT_FALSE(fs::exists(root / "data"));
}

TEST_F(DeskFileTest, SaveAndLoadRoundTrip)
{
    // The desk is changed in memory, saved, and then read by a second store that can know it only
    // from the file and the credential entries. Passwords take the second way: channel 3 goes
    // under "camera-3", the tally under "tally", and an empty password makes no entry.
    auto s = store();
    load(*s);
    change(*s, [](Desk& d) {
        d.channels[2].host = "127.0.0.3";
        d.channels[2].password = "cam3";
        d.channels[2].preset_focus = {{10, 1}, {2, 2}};
        d.tally = {TallyKind::obs, "127.0.0.1", 4455, "obs-pw"};
        d.preset_tracking_delay = 0.25;
    });
    save(*s);
    Desk saved = block_on(rt.executor(), s->desk().copy());
    const std::string text = read_file(path());
    EXPECT_EQ(text, write_desk_json(saved));
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("cam3"), std::string::npos);
    EXPECT_EQ(creds->entries().at("camera-3"), "cam3");
    EXPECT_EQ(creds->entries().at("tally"), "obs-pw");
    EXPECT_EQ(creds->entries().count("camera-1"), 0u);

    auto again = store();
    EXPECT_EQ(load(*again), saved);  // passwords come back from the store
    // The file form round-trips byte for byte through the reader and the writer.
    auto parsed = parse_desk(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write_desk_json(*parsed), text);
}

TEST_F(DeskFileTest, ByteOrderMarksAreSkipped)
{
    Desk d = default_desk();
    d.view_mode = "ndi";
    // One mark, then three in a row, so skipping just the first would fail the second turn.
    for (std::string boms : {"\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"}) {
        write_file(path(), boms + write_desk_json(d));
        auto s = store();
        EXPECT_EQ(load(*s).view_mode, "ndi");
    }
}

TEST_F(DeskFileTest, UnreadableFileGivesDefaultsAndIsKeptBesideAtTheFirstSave)
{
    // Five ways to be unreadable: empty, white space alone, text after the document, a port above
    // the u16 limit of 65535, and a byte that is not UTF-8.
    const std::string bad_documents[] = {
        "",
        "  \n ",
        write_desk_json(default_desk()) + " x",
        R"({"channels":[{"id":2,"port":70000}]})",
        "{\"viewMode\":\"\xff\"}",
    };
    for (const auto& bad : bad_documents) {
        // Removes the copy left by the previous turn, so the later check sees what this turn's
        // save set aside.
        fs::remove(path().string() + ".bad");
        write_file(path(), bad);
        auto s = store();
        EXPECT_EQ(load(*s), default_desk()) << bad;
        EXPECT_EQ(read_file(path()), bad) << "start-up never writes the file";
        change(*s, [](Desk& d) { d.view_mode = "eight"; });
        save(*s);
        EXPECT_EQ(read_file(path().string() + ".bad"), bad);
        auto reread = parse_desk(read_file(path()));
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->view_mode, "eight");
        // Only the first save sets the bad file aside.
        write_file(path().string() + ".bad", "kept");
        // By now desk.json is good. A save that moved it aside again would replace the marker text
        // "kept" with desk JSON.
        save(*s);
        EXPECT_EQ(read_file(path().string() + ".bad"), "kept");
    }
    EXPECT_NE(log().find("could not be read"), std::string::npos);
}

TEST_F(DeskFileTest, PasswordInAnOldFileMovesToTheStore)
{
    write_file(path(), R"({"channels":[{"id":4,"password":"old4"}],"tally":{"kind":"vMix","password":"tv"}})");
    // Camera 4 has a password in both places and camera 5 in the store alone, so one load shows
    // which source wins and that the other still fills the gaps.
    ASSERT_TRUE(creds->set("camera-4", "stale"));
    ASSERT_TRUE(creds->set("camera-5", "five"));
    auto s = store();
    Desk d = load(*s);
    EXPECT_EQ(d.channels[3].password, "old4");  // the file's password wins over the store
    EXPECT_EQ(d.channels[4].password, "five");
    EXPECT_EQ(d.tally.password, "tv");
    // The save overwrites the stale entry with the file's password and writes the file anew
    // without the password key.
    save(*s);
    EXPECT_EQ(read_file(path()).find("password"), std::string::npos);
    EXPECT_EQ(creds->entries().at("camera-4"), "old4");
    EXPECT_EQ(creds->entries().at("tally"), "tv");
    // Clearing a password removes its entry.
    change(*s, [](Desk& d) { d.channels[4].password.clear(); });
    save(*s);
    EXPECT_EQ(creds->entries().count("camera-5"), 0u);
}

// An empty password in memory can mean two things: the user cleared it, or it could not be read.
// The store has to remember the failed reads, because in the second case a save that deleted the
// entry would lose the password for good.
TEST_F(DeskFileTest, FailedCredentialReadNeverLeadsToADeletedEntry)
{
    ASSERT_TRUE(creds->set("camera-2", "two"));
    ASSERT_TRUE(creds->set("tally", "t"));
    creds->set_failing(true);
    auto s = store();
    Desk d = load(*s);
    EXPECT_EQ(d.channels[1].password, "");
    EXPECT_NE(log().find("The password of camera 2 could not be read"), std::string::npos);
    // The log may name the camera but must not show its password.
    EXPECT_EQ(log().find("two"), std::string::npos);
    creds->set_failing(false);
    save(*s);  // empty passwords in memory: the entries must stay
    EXPECT_EQ(creds->entries().at("camera-2"), "two");
    EXPECT_EQ(creds->entries().at("tally"), "t");
    // A password typed in afterwards replaces the entry as usual.
    change(*s, [](Desk& d) { d.channels[1].password = "new"; });
    save(*s);
    EXPECT_EQ(creds->entries().at("camera-2"), "new");
}

TEST_F(DeskFileTest, FailedCredentialWriteKeepsThePasswordInMemoryOnly)
{
    auto s = store();
    load(*s);
    // Turned on after the load, so the reads succeed and it is the write during save that fails.
    creds->set_failing(true);
    change(*s, [](Desk& d) { d.channels[0].password = "secret-one"; });
    save(*s);
    // A credential failure does not stop the desk file from being saved, and the password must not
    // end up in the file as a substitute.
    EXPECT_TRUE(fs::exists(path()));
    EXPECT_EQ(read_file(path()).find("secret-one"), std::string::npos);
    EXPECT_EQ(block_on(rt.executor(), s->desk().copy()).channels[0].password, "secret-one");
    EXPECT_NE(log().find("The password of camera 1 could not be kept in the credential store"), std::string::npos);
    EXPECT_EQ(log().find("secret-one"), std::string::npos);
    // Once the store works again the next save puts the password there.
    creds->set_failing(false);
    save(*s);
    EXPECT_EQ(creds->entries().at("camera-1"), "secret-one");
}

TEST_F(DeskFileTest, ASymbolicLinkStaysALink)
{
    write_file(root / "elsewhere" / "my-desk.json", "{}");
    fs::create_directories(path().parent_path());
    // Replacing a file by renaming over path() would put a plain file where the link was. The save
    // therefore has to replace the file the link points to.
    fs::create_symlink(root / "elsewhere" / "my-desk.json", path());
    auto s = store();
    load(*s);
    change(*s, [](Desk& d) { d.view_mode = "ndi"; });
    save(*s);
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(parse_desk(read_file(root / "elsewhere" / "my-desk.json"))->view_mode, "ndi");
}

TEST_F(DeskFileTest, FailedSaveIsReportedInTheLog)
{
    // The data folder is a file: neither the folder nor desk.json can be made.
    write_file(root / "data" / kAppIdentifier, "not a folder");
    auto s = store();
    load(*s);
    change(*s, [](Desk& d) { d.view_mode = "ndi"; });
    // save_desk_file gives no result to its caller, so the log line is the sign of failure. The
    // change stays in memory, where a later save can still pick it up.
    EXPECT_NO_THROW(save(*s));
    EXPECT_NE(log().find("The desk was not saved"), std::string::npos);
    EXPECT_EQ(block_on(rt.executor(), s->desk().copy()).view_mode, "ndi");
}

TEST_F(DeskFileTest, ConcurrentSavesLeaveTheLatestDesk)
{
    auto s = store();
    load(*s);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 40; ++i) {
        // The index is captured by value, since the task can run after its loop turn has ended.
        // The inner block gives up the desk lock before the save starts, so changes and saves of
        // different tasks can interleave.
        tasks.push_back(spawn_fn(rt.executor(), [&s, i]() -> Async<void> {
            {
                auto d = co_await s->desk().lock();
                d->speeds.pan = 1 + i % 24;
                d->channels[i % 8].name = "task " + std::to_string(i);
            }
            co_await save_desk_file(*s);
        }));
    }
    block_on(rt.executor(), [&]() -> Async<void> {
        for (auto& t : tasks) co_await t.join();
    }());
    Desk final_desk = block_on(rt.executor(), s->desk().copy());
    // The order of the tasks is not fixed, so the file is compared with the desk in memory and not
    // with a set result. They must agree because a save follows each change, the last one
    // included.
    EXPECT_EQ(read_file(path()), write_desk_json(final_desk));
    EXPECT_FALSE(fs::exists(path().string() + ".saving"));
}

// A Secret Service that is locked or hung: start-up goes on without the passwords once
// the limit has passed, and no save may then delete the entries it could not read.
TEST_F(DeskFileTest, AHungCredentialStoreHoldsStartUpOnlyUntilTheLimit)
{
    struct HangingStore : MemoryCredentialStore {
        std::shared_future<void> released;
        Result<std::optional<std::string>> get(std::string_view account) override
        {
            // Blocks the read of this one account until the test fulfils the promise; camera 1 is
            // answered normally.
            if (account == "camera-2") released.wait();
            return MemoryCredentialStore::get(account);
        }
    };
    std::promise<void> release;
    auto hanging = std::make_shared<HangingStore>();
    hanging->released = release.get_future().share();
    ASSERT_TRUE(hanging->set("camera-1", "one"));
    ASSERT_TRUE(hanging->set("camera-2", "two"));
    creds = hanging;
    // Restores the clock speed in its destructor, so the early return made by FAIL() cannot leave
    // later tests on a fast clock.
    struct FastClock {
        FastClock() { Clock::global().set_speed(100); }  // the limit passes in a tenth of a second
        ~FastClock() { Clock::global().set_speed(1); }
    } fast;
    auto s = store();
    // The load runs on its own thread so that the test can stop waiting for it. With the 10 s
    // limit cut to about 0.1 s, the 5 s wait leaves ample room.
    auto loading = std::async(std::launch::async, [&] { return load(*s); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The release must come before the wait, or a load stuck on the credential store would
        // hang the test as well.
        release.set_value();
        loading.wait();
        FAIL() << "start-up waited for the credential store";
    }
    Desk d = loading.get();
    EXPECT_EQ(d.channels[0].password, "one");  // read before the store hung
    EXPECT_EQ(d.channels[1].password, "");
    EXPECT_NE(log().find("The credential store did not answer within 10 s"), std::string::npos);
    // Saved while the read of camera 2 is still blocked: its password is empty in memory, yet the
    // entry has to stay.
    save(*s);
    EXPECT_EQ(hanging->entries().at("camera-2"), "two");
    // The quotes keep the search from matching inside a word such as "none", which is a tally
    // kind.
    EXPECT_EQ(read_file(path()).find("\"one\""), std::string::npos);
    release.set_value();
}

// Saves queued behind a slow one: when the attempt holding the newest desk fails, the
// file must still end with the newest desk, never an older one written after it.
TEST_F(DeskFileTest, AFailedSaveOfTheNewestDeskIsNotFollowedByAnOlderDesk)
{
    auto s = store();
    load(*s);
    std::promise<void> first_entered, release_first;
    auto released = release_first.get_future().share();
    std::mutex m;
    int writes = 0;
    bool newest_failed = false;
    // Stands in for the real write: the first call blocks until released, the first text that
    // contains "three" fails, and the rest goes through to write_file_atomically. It refers to the
    // locals above, so the tasks are joined before the test ends.
    s->set_file_writer([&](const fs::path& p, std::string_view text) -> Result<void> {
        int n;
        {
            std::lock_guard lk(m);
            n = ++writes;
        }
        if (n == 1) {
            first_entered.set_value();
            released.wait();
        }
        if (text.find("\"three\"") != std::string_view::npos) {
            std::lock_guard lk(m);
            // exchange returns the old value, so the first attempt with "three" sees false and
            // fails; a later one sees true and is written.
            if (!std::exchange(newest_failed, true)) return make_error("disk full");
        }
        return write_file_atomically(p, text);
    });
    auto save_named = [&](std::string name) {
        return spawn_fn(rt.executor(), [&s, name]() -> Async<void> {
            {
                auto d = co_await s->desk().lock();
                d->channels[0].name = name;
            }
            co_await save_desk_file(*s);
        });
    };
    auto first = save_named("one");
    first_entered.get_future().wait();  // the first save holds the file
    auto older = save_named("two");
    // The expected end needs the change to "two" to land before the change to "three"; the pause
    // gives this task time to make it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // queued behind the first
    auto newest = save_named("three");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release_first.set_value();
    block_on(rt.executor(), [&]() -> Async<void> {
        co_await first.join();
        co_await older.join();
        co_await newest.join();
    }());
    // Without this the test could pass with no failed write at all.
    EXPECT_TRUE(newest_failed);
    EXPECT_EQ(parse_desk(read_file(path()))->channels[0].name, "three");
}

// A writer killed at any moment leaves the old or the new desk.json, never a broken one.
// No run time here: the child of fork() must not inherit threads.
TEST(DeskFileKill, SaveKilledMidwayLeavesAWholeFile)
{
    char tmpl[] = "/tmp/kelmar-desk-kill-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path file = dir / "desk.json";
    const fs::path temp = dir / "desk.json.saving";
    // Thousands of entries per channel make a write last long enough for a kill to land inside it.
    // The two variants differ in values and view mode, so a mixture of both would equal neither.
    auto big = [](int variant) {
        Desk d = default_desk();
        for (auto& c : d.channels)
            for (int p = 0; p < 4000; ++p) c.preset_focus[p] = p * variant;
        d.view_mode = variant == 1 ? "eight" : "ndi";
        return write_desk_json(d);
    };
    const std::string a = big(1), b = big(2);
    const std::string initial = write_desk_json(default_desk());
    ASSERT_TRUE(write_file_atomically(file, initial));

    // A fixed seed gives the same row of delays in each run, between 2 and 22 ms.
    std::mt19937 rng(7);
    int caught_mid_write = 0;
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child loops until it is killed, so it cannot fall through into the test code
            // below. It starts with b, then alternates.
            for (int i = 0;; ++i) (void)write_file_atomically(file, i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure it is gone before the files are examined.
        int status = 0;
        ::waitpid(child, &status, 0);
        // A temporary file left behind shows that the kill came before the write was finished. It
        // also stays for the next round, whose child must cope with it.
        if (fs::exists(temp)) ++caught_mid_write;
        const std::string now = read_file(file);
        // The initial text is allowed because a child may die before its first replacement is
        // complete.
        EXPECT_TRUE(now == a || now == b || now == initial) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_TRUE(parse_desk(now));
    }
    EXPECT_GT(caught_mid_write, 0) << "no kill landed during a write";
    // The next save goes through the stale temporary file.
    ASSERT_TRUE(write_file_atomically(file, initial));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_file(file), initial);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelmar
