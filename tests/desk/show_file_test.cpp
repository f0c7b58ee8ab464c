/*
 * Takes a desk through the show document and back, then through real files on disk. The document
 * tests turn a desk into a show, write it as text, parse that text and rebuild a desk, with the
 * current desk supplying some of what the show does not give. The file tests work in a fresh
 * folder per test and count its entries afterwards, which is how a leftover temporary file would
 * be noticed. Error texts are compared word for word, so a changed message or column fails here.
 */
#include "desk/desk_json.hpp"
#include "desk/show_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmar {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so the comparison with the written text is
// exact. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A desk that uses every part of the show document.
Desk sample_desk()
{
    Desk d = default_desk();
    auto& c = d.channels[0];
    // The padding is deliberate: a name that is not blank must come back with its spaces, unlike
    // the blank NDI source below.
    c.name = "  Wide  ";
    c.host = "10.0.0.5";
    c.port = 52381;
    c.is_enabled = true;
    c.record_armed = true;
    c.protocol_kind = ProtocolKind::panasonicAW;
    c.visca_transport = ViscaTransport::rawTCP;
    c.username = "admin";
    // Both passwords in this desk contain the word "secret", so one search of the written text
    // catches either of them.
    c.password = "secret-cam";
    c.ndi_source = "   ";  // blank: left out
    c.tally_key = "1";
    c.midi_binding = MidiBinding{MidiBindingKind::controlChange, 2, 17};
    // Slots 2 and 10 are used together because their order differs as numbers and as text, which
    // the sorted keys of the document make visible.
    c.preset_tracking = {{2, true}, {10, false}};
    c.preset_focus = {{2, 300}, {10, -5}};
    c.preset_advanced_tracking = {{10, PresetAdvancedTracking{true, 1, 2, 3}}};
    c.preset_stored = {10, 2, -1};
    c.preset_exposure = {{2, PresetExposure{true, 12, 800, -2, false, 1}}};
    c.exp_recall_enabled = true;
    d.view_mode = "eight";
    d.speeds = Speeds{20, 9, 3};
    d.tally = TallyConfig{TallyKind::obs, "127.0.0.1", 4455, "tally-secret"};
    d.midi_map.bindings["select1"] = MidiBinding{MidiBindingKind::note, 0, 60};
    d.camera_state = CameraState{"2026-01-02T03:04:05Z", {StoredCamera{1, "Wide", CameraSettings{}}}};
    d.preset_tracking_delay = 2.5;
    return d;
}

TEST(ShowDocument, WrittenFormSortsKeysAndLeavesOutWhatIsNotGiven)
{
    // The time is passed in, not read from the clock, so the text can be compared with a stored
    // file byte for byte.
    std::string text = write_show_document(show_file_from_desk(sample_desk(), "2026-12-17T10:00:00Z"));
    std::ifstream golden(KELMAR_DESK_GOLDEN_DIR "/show_full.kshw", std::ios::binary);
    std::stringstream ss;
    ss << golden.rdbuf();
    EXPECT_EQ(text, ss.str());

    // What the golden file shows, said outright.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"appVersion\": ");
    // The text ends at the closing brace, without a final newline.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("ndiSource"), std::string::npos);  // blank only in slot 1, empty elsewhere
    // Keys are sorted as text, so "10" comes before "2".
    EXPECT_LT(text.find("\"10\": false"), text.find("\"2\": true"));

    // Read back and written again, the document is the same bytes.
    auto again = parse_show_document(text);
    // The assertion must come before the dereference below, as a refused document has no value to
    // write.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(write_show_document(*again), text);
}

TEST(ShowDocument, RoundTripGivesTheDeskBackWithoutPasswords)
{
    Desk d = sample_desk();
    auto show = parse_show_document(write_show_document(show_file_from_desk(d, "2026-12-17T10:00:00Z")));
    ASSERT_TRUE(show) << show.error();
    // The sample desk is also passed as the current desk. That is where the tally password comes
    // from, since the document does not hold it.
    Desk back = desk_from_show(*show, d);

    Desk expected = d;
    expected.channels[0].password.clear();
    expected.channels[0].ndi_source.clear();  // blank texts are not kept
    EXPECT_EQ(back, expected);  // the obs password is the current desk's
}

TEST(ShowDocument, ReaderErrors)
{
    // These two pieces are shared by the cases. With the 15 characters of {"version": 1, in front,
    // head's 59 characters put the first quote of "channels" at column 75, the base for the
    // expected columns.
    const std::string head = R"("savedAt": "x", "appVersion": "0.8.4", "viewMode": "four", )";
    const std::string tally = R"("tally": {"kind": "none", "host": "", "port": 0})";
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and point at the end of what was refused. A missing field is noticed at
    // the closing brace: 74 characters, then 14 for "channels": [], then the brace at 89. A
    // duplicate field is reported at the closing quote of the second key: 15 + 9 = 24. The newer
    // format has its own message, without the common prefix or a position.
    const Case cases[] = {
        {"{\"version\": 1, " + head + "\"channels\": []}",
         "That file is not a Kelmar show: missing field `tally` at line 1 column 89"},
        {"{\"version\": 2, " + head + "\"channels\": [], " + tally + "}",
         "This show was saved by a newer version of Kelmar (format 2). Update Kelmar to open it."},
        {"{\"version\": 1, \"version\": 1, " + head + "\"channels\": [], " + tally + "}",
         "That file is not a Kelmar show: duplicate field `version` at line 1 column 24"},
        {"{\"version\": 1, " + head + "\"channels\": [], \"tally\": {\"kind\": \"tricaster\", \"host\": \"\", \"port\": 0}}",
         "That file is not a Kelmar show: unknown variant `tricaster`, expected one of `none`, `tarvo`, `vMix`, "
         "`obs`, `atem` at line 1 column 119"},
        {"{\"version\": 1, " + head + "\"channels\": [3], " + tally + "}",
         "That file is not a Kelmar show: invalid type: integer `3`, expected struct ShowChannel at line 1 column 88"},
        {"{\"version\": 1, " + head + "\"channels\": [], " + tally + ", \"speeds\": 4}",
         "That file is not a Kelmar show: invalid type: integer `4`, expected struct ShowSpeeds at line 1 column 151"},
        {"{\"version\": 1, " + head + "\"channels\": [{\"id\": 1, \"name\": \"a\", \"host\": \"\", \"port\": 1, "
                                      "\"isEnabled\": true, \"presetFocus\": {\"x\": 1}}], " + tally + "}",
         "That file is not a Kelmar show: invalid value: expected key to be a number in quotes at line 1 column 171"},
        {"[]", "That file is not a Kelmar show: invalid type: sequence, expected struct ShowFile at line 1 column 2"},
        {"{\"version\": 1, " + head + "\"channels\": [], " + tally + "} x",
         "That file is not a Kelmar show: trailing characters at line 1 column 141"},
    };
    for (const auto& c : cases) {
        auto r = parse_show_document(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(ShowDocument, OpeningBuildsTheDeskFromTheShow)
{
    // The two byte order marks sit in an ordinary literal because a raw string would keep the
    // escapes as text. The parser must skip both of them, and version 0 must be accepted too.
    const std::string text = "\xEF\xBB\xBF\xEF\xBB\xBF" R"({
      "version": 0, "savedAt": "", "appVersion": "", "viewMode": "cinema", "speeds": null,
      "tally": {"kind": "atem", "host": "127.0.0.9", "port": 9910, "password": "ignored"},
      "channels": [
        {"id": 9, "name": "Gone", "host": "", "port": 1, "isEnabled": true},
        {"id": 3, "name": "   ", "host": "h3", "port": 5678, "isEnabled": true, "password": "ignored",
         "protocolKind": "canonCinemaEOS", "presetStored": [4, 4, 1], "presetTracking": {"1": true, "1": false}},
        {"id": 2, "name": " Two ", "host": "first", "port": 2, "isEnabled": false},
        {"id": 2, "name": "Second", "host": "second", "port": 2, "isEnabled": false}
      ]})";
    auto show = parse_show_document(text);
    ASSERT_TRUE(show) << show.error();

    // The current desk differs from the default one in speeds and delay, so a value kept from it
    // can be told from a default.
    Desk current = sample_desk();
    Desk d = desk_from_show(*show, current);
    // The desk has eight slots whatever the show lists, so the channel with id 9 has no place and
    // is dropped.
    ASSERT_EQ(d.channels.size(), 8u);
    // The show has no channel 1, so the slot gets its defaults and not the current desk's "Wide"
    // camera.
    EXPECT_EQ(d.channels[0], default_channel_config(1));
    EXPECT_EQ(d.channels[1].name, " Two ");
    // When two channels share an id, the first one listed wins.
    EXPECT_EQ(d.channels[1].host, "first");
    // A blank name is replaced by one made from the slot number.
    EXPECT_EQ(d.channels[2].name, "CAM 3");
    // The show's canonCinemaEOS does not refuse the file; the channel comes out as genericVisca.
    EXPECT_EQ(d.channels[2].protocol_kind, ProtocolKind::genericVisca);
    EXPECT_EQ(d.channels[2].visca_transport, ViscaTransport::encapsulatedUDP);
    EXPECT_EQ(d.channels[2].preset_stored, (std::set<std::int32_t>{1, 4}));
    // A repeated key inside a map is allowed and the last value wins, while a repeated field such
    // as version is an error.
    EXPECT_EQ(d.channels[2].preset_tracking, (std::map<std::int32_t, bool>{{1, false}}));
    EXPECT_FALSE(d.channels[2].record_armed);
    for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(d.channels[i], default_channel_config(i + 1));
    for (const auto& c : d.channels) EXPECT_TRUE(c.password.empty());

    // The view mode "cinema" is not kept; it becomes "four".
    EXPECT_EQ(d.view_mode, "four");
    EXPECT_EQ(d.speeds, current.speeds);  // null: not given
    EXPECT_EQ(d.preset_tracking_delay, current.preset_tracking_delay);
    // The password is empty although the file holds one and the current desk has one: the file's
    // is ignored, and the current one belongs to an obs tally, not to this atem.
    EXPECT_EQ(d.tally, (TallyConfig{TallyKind::atem, "127.0.0.9", 9910, ""}));
    // Unlike the speeds, bindings and camera state that the show does not give are emptied and not
    // kept from the current desk.
    EXPECT_TRUE(d.midi_map.bindings.empty());
    EXPECT_FALSE(d.camera_state);
    EXPECT_EQ(d.control, current.control);
}

TEST(ShowFiles, SaveTargetAndTemporaryNames)
{
    // The extension is added where there is none. A leading dot does not start one, so .show gets
    // it, while "Show." already counts as having one. Paths without a file name stay as they are.
    const std::pair<std::string, std::string> targets[] = {
        {"/s/My Show", "/s/My Show.kshw"}, {"/s/.show", "/s/.show.kshw"}, {"/s/Show.json", "/s/Show.json"},
        {"/s/a.b.kshw", "/s/a.b.kshw"},     {"Show", "Show.kshw"},          {"/s/Show.", "/s/Show."},
        {"/s/", "/s/"},                     {"/s/..", "/s/.."},
    };
    for (const auto& [in, out] : targets) EXPECT_EQ(show_save_target(in).string(), out) << in;
    EXPECT_EQ(show_saving_path("/s/Show.kshw").string(), "/s/Show.kshw.saving");
    // The temporary name replaces the extension, so Show.json and Show.kshw share the same
    // temporary file.
    EXPECT_EQ(show_saving_path("/s/Show.json").string(), "/s/Show.kshw.saving");
}

class ShowFileIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test programs running at the same time out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("kelmar-show-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a killed run with the same process id may have left, which would upset the
        // entry counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Counts the direct entries only; what lies inside a subfolder does not add to the number.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

TEST_F(ShowFileIo, SaveAndOpen)
{
    auto target = dir_ / "Show.kshw";
    std::string text = write_show_document(show_file_from_desk(sample_desk(), "2026-12-17T10:00:00Z"));
    ASSERT_TRUE(write_show_file(target, text));
    EXPECT_EQ(read_text(target), text);
    EXPECT_EQ(entries(), 1u);  // no temporary file left
    auto show = read_show_file(target);
    ASSERT_TRUE(show) << show.error();
    EXPECT_EQ(show->channels[0].host, "10.0.0.5");
}

TEST_F(ShowFileIo, FailuresLeaveTheTargetAndNoTemporaryFile)
{
    // Saving does not create the missing parent folder.
    auto missing = write_show_file(dir_ / "no-such-folder" / "Show.kshw", "{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not save the show: No such file or directory");

    // A folder in the target's place cannot be replaced by a file.
    fs::create_directories(dir_ / "Show.kshw" / "inside");
    auto over_folder = write_show_file(dir_ / "Show.kshw", "{}");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error(), "Could not save the show: Is a directory");
    // The one entry is the folder itself, so the temporary file was removed after the failed
    // replacement.
    EXPECT_EQ(entries(), 1u);

    EXPECT_EQ(read_show_file(dir_ / "none.kshw").error(), "Could not open the show: No such file or directory");
    EXPECT_EQ(read_show_file(dir_ / "Show.kshw").error(), "Could not open the show: Is a directory");
    // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it here, so the text
    // is invalid.
    std::ofstream(dir_ / "latin1.kshw") << "{\"name\": \"caf\xE9\"}";
    EXPECT_EQ(read_show_file(dir_ / "latin1.kshw").error(),
              "Could not open the show: stream did not contain valid UTF-8");
}

// Only regular files are read, and only up to a size far above any show: a FIFO named
// like a show must not hold the open until someone writes to it (here a writer shows up
// if the reader waits), nor a huge file fill the memory.
TEST_F(ShowFileIo, OnlyRegularFilesOfABoundedSizeAreRead)
{
    const fs::path fifo = dir_ / "pipe.kshw";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            // Opening a FIFO for writing without blocking fails while nobody reads it, so this
            // loop polls. If the reader does wait, the open succeeds and the close gives it an end
            // of file, so the test fails instead of hanging.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto from_fifo = read_show_file(fifo);
    // The flag and the join come before the assertions: a failed assertion returns at once, and
    // destroying a thread that was not joined ends the program.
    done = true;
    writer.join();
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error(), "Could not open the show: it is not a regular file");
    EXPECT_EQ(read_show_file("/dev/null").error(), "Could not open the show: it is not a regular file");

    const fs::path huge = dir_ / "huge.kshw";
    std::ofstream(huge) << "{";
    // One byte over the limit, the smallest size that must be refused.
    fs::resize_file(huge, kMaxShowFileBytes + 1);  // sparse: nothing is written
    EXPECT_EQ(read_show_file(huge).error(), "Could not open the show: File too large");
}

TEST_F(ShowFileIo, SimultaneousSavesLeaveOneWholeText)
{
    auto target = dir_ / "Show.kshw";
    std::vector<std::string> texts;
    // Each text is one letter repeated, so a mix of two saves cannot equal an entry of the list.
    for (int i = 0; i < 8; ++i) texts.push_back(std::string(200000, static_cast<char>('a' + i)));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The 40 saves share one target and so one temporary name. The index is captured by
            // value because the loop goes on changing it while the threads run.
            for (int round = 0; round < 5; ++round) EXPECT_TRUE(write_show_file(target, texts[i]));
        });
    for (auto& t : threads) t.join();
    // Whichever save came last, the file is one whole text, never a mix of two.
    std::string got = read_text(target);
    EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end());
    EXPECT_EQ(entries(), 1u);
}

// A save killed midway leaves Show.kshw.saving behind; the next save writes over it.
TEST_F(ShowFileIo, ASaveGoesThroughTheTemporaryFileAKilledSaveLeft)
{
    auto target = dir_ / "Show.json";
    // The leftover is far longer than the two bytes saved next, so a save that did not cut it
    // short would leave a tail of x behind.
    std::ofstream(dir_ / "Show.kshw.saving") << std::string(100000, 'x');
    ASSERT_TRUE(write_show_file(target, "{}"));
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace kelmar
