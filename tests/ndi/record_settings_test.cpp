// The recording settings (recording.json, normalisation, changes and their refusal) and
// the recording status built from a running recording's objects.
#include "core/files.hpp"
#include "recording/session.hpp"
#include "recording/status.hpp"
#include "ndi/state.hpp"
#include "recording_event_sink.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
namespace fs = std::filesystem;

// Reads in binary so the bytes come back unchanged, which the exact text comparisons below depend
// on. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of this statement, so callers can read
    // the file back at once.
    std::ofstream(p, std::ios::binary) << text;
}

// The settings path lies in a folder "sub" that the fixture does not create, so a successful save
// also shows that the parent folder gets made. The state is declared last because its initialiser
// uses the sink and the path, and members are destroyed in reverse order, so it goes before them.
struct Fixture {
    TempDir dir;
    RecordingEventSink events;
    std::filesystem::path path = dir.path() / "sub" / "recording.json";
    int notified = 0;
    RecorderState state{events, nullptr, path, RecordingConfig{}};
    Fixture()
    {
        // The callback captures this, so a fixture must stay where it was built for as long as its
        // state can notify.
        state.status_notifier = [this] { ++notified; };
    }
};

TEST(RecordingSettings, FileReadingNormalisesOrFallsBackToDefaults)
{
    const RecordingConfig defaults;
    // Builds an expected config by altering a default one, so each case names just the fields that
    // should differ from the defaults.
    auto with = [](auto change) {
        RecordingConfig c;
        change(c);
        return c;
    };
    // Expected for both a short and a long list: three given flags are padded with false to eight,
    // and ten given flags are cut to eight, which drops the two trailing true values.
    const std::vector<bool> three_armed = {true, false, true, false, false, false, false, false};
    // Two outcomes are kept apart here. A well-formed value out of range is corrected alone: 5000
    // split minutes become 1440 while the frame rate of 50 survives. A wrong type, unknown format
    // name, repeated known key or trailing text discards the good fields too. 4294967296 is 2^32,
    // one more than a 32-bit unsigned number can hold. Unknown keys such as "other" are skipped,
    // and folder names lose surrounding white space, including the no-break space.
    const std::pair<std::string, RecordingConfig> cases[] = {
        {R"({"frameRate": 24})", defaults},
        {R"({"frameRate": 50, "splitMinutes": 5000})", with([](auto& c) { c.frame_rate = 50; c.split_minutes = 1440; })},
        {R"({"splitMinutes": 0, "format": "h265"})", with([](auto& c) { c.format = RecordFormat::h265; })},
        {R"({"armed": [true, false, true]})", with([&](auto& c) { c.armed = three_armed; })},
        {R"({"armed": [true, false, true, false, false, false, false, false, true, true]})",
         with([&](auto& c) { c.armed = three_armed; })},
        {"{\"folderA\": \" \\u00a0/media/rec\\t \", \"folderB\": \"   \"}", with([](auto& c) { c.folder_a = "/media/rec"; })},
        {R"({"other": {"x": [1]}, "frameRate": 60})", with([](auto& c) { c.frame_rate = 60; })},
        // Any error of the record makes the whole file fall back to the defaults.
        {R"({"format": "proRes", "frameRate": 60})", defaults},
        {R"({"frameRate": 60, "frameRate": 30})", defaults},
        {R"({"frameRate": -1})", defaults},
        {R"({"frameRate": 4294967296})", defaults},
        {R"({"armed": [1]})", defaults},
        {R"({"frameRate": 60} x)", defaults},
        {"[]", defaults},
        {"", defaults},
    };
    TempDir dir;
    const auto path = dir.path() / "recording.json";
    for (const auto& [text, want] : cases) {
        write_file(path, text);
        EXPECT_EQ(read_recording_config_file(path), want) << text;
        // Compared after the read, so a value normalised in memory must not find its way back into
        // the file.
        EXPECT_EQ(read_file(path), text) << "the file is never rewritten at start-up";
    }
    EXPECT_EQ(read_recording_config_file(dir.path() / "missing.json"), defaults);
    EXPECT_EQ(read_recording_config_file(std::nullopt), defaults);
}

TEST(RecordingSettings, DuplicateKeyIsNamed)
{
    auto r = read_json_text(R"({"folderA": "/a", "folderA": "/b"})", JsonRead<RecordingConfig>::read);
    ASSERT_FALSE(r);
    // The column points at the closing quote of the second key: the first pair and its comma end
    // at column 17, a space follows, and the nine characters of the quoted key fill columns 19 to
    // 27.
    EXPECT_EQ(r.error(), "duplicate field `folderA` at line 1 column 27");
}

TEST(RecordingSettings, ChangeIsNormalisedWrittenAndAnnounced)
{
    Fixture f;
    RecordingConfig c;
    c.format = RecordFormat::proResHQ;
    c.frame_rate = 30;
    c.split_minutes = 15;
    c.folder_a = "  /media/a ";
    // Two flags are given on purpose; the stored list must still come out with eight entries.
    c.armed = {false, true};
    auto r = set_recording_config(f.state, c);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->save_error);
    EXPECT_EQ(r->stored.folder_a, "/media/a");
    EXPECT_EQ(r->stored.armed.size(), 8u);
    EXPECT_EQ(recording_config_snapshot(f.state), r->stored);

    // The file form: pretty, fields in order, the list one value a line, no final newline.
    EXPECT_EQ(read_file(f.path), "{\n"
                                 "  \"format\": \"proResHQ\",\n"
                                 "  \"frameRate\": 30,\n"
                                 "  \"splitMinutes\": 15,\n"
                                 "  \"folderA\": \"/media/a\",\n"
                                 "  \"folderB\": \"\",\n"
                                 "  \"armed\": [\n"
                                 "    false,\n    true,\n    false,\n    false,\n"
                                 "    false,\n    false,\n    false,\n    false\n"
                                 "  ]\n"
                                 "}");
    // Reading the saved file back must give the stored config, so normalising a second time
    // changes nothing.
    EXPECT_EQ(read_recording_config_file(f.path), r->stored);
    // The path used during saving must not be left behind once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(saving_path(f.path)));

    auto events = f.events.events();
    // One change sends exactly two events, the config first and then the status that reflects it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "rec-config");
    // Parsing into the ordered type makes the order of the keys count in this comparison.
    EXPECT_EQ(nlohmann::ordered_json::parse(events[0].payload), recording_config_to_value(r->stored));
    EXPECT_EQ(events[1].name, "rec-status");
    EXPECT_EQ(nlohmann::json::parse(events[1].payload)["channels"][1]["armed"], true);
    EXPECT_EQ(f.notified, 1);
}

TEST(RecordingSettings, ArmingOneSlot)
{
    Fixture f;
    // Slot 7 is the last valid index. It is armed and disarmed around slot 2, so the final list
    // shows that each call alters its own flag and keeps the others.
    ASSERT_TRUE(set_recording_armed(f.state, 7, true));
    ASSERT_TRUE(set_recording_armed(f.state, 2, true));
    ASSERT_TRUE(set_recording_armed(f.state, 7, false));
    EXPECT_EQ(recording_config_snapshot(f.state).armed,
              (std::vector<bool>{false, false, true, false, false, false, false, false}));

    // Drops the events of the accepted calls, so the emptiness check below covers the refused one
    // alone.
    f.events.clear();
    auto r = set_recording_armed(f.state, 8, true);
    ASSERT_FALSE(r);
    // Slots count from 0 but the message counts from 1, so slot 8 is reported as channel 9.
    EXPECT_EQ(r.error(), "No channel 9.");
    EXPECT_TRUE(f.events.events().empty());
}

TEST(RecordingSettings, FrozenWhileARecordingRuns)
{
    Fixture f;
    ASSERT_TRUE(set_recording_armed(f.state, 1, true));
    // Armed, but its channel was disabled at the start: the recording does not hold it.
    ASSERT_TRUE(set_recording_armed(f.state, 2, true));
    // File and settings are captured after the arming calls and before the recording exists, to be
    // compared once the refused changes have run.
    const std::string file = read_file(f.path);
    const RecordingConfig before = recording_config_snapshot(f.state);
    f.events.clear();
    {
        auto rec = std::make_unique<ActiveRecording>();
        // The recording holds slot 1 alone, so slot 2 is armed in the settings but not part of the
        // recording.
        rec->add_camera(std::make_shared<CameraRecorder>(1));
        f.state.with_session([&](std::unique_ptr<ActiveRecording>& slot) { slot = std::move(rec); });
    }
    EXPECT_TRUE(is_recording_active(f.state));
    // The answer comes from the cameras the recording holds, not from the settings: slot 2 is
    // armed there and still gives false.
    EXPECT_TRUE(is_armed_for_running_recording(f.state, 1));
    EXPECT_FALSE(is_armed_for_running_recording(f.state, 0));
    EXPECT_FALSE(is_armed_for_running_recording(f.state, 2));

    RecordingConfig other;
    other.frame_rate = 60;
    // Both calls run while the list is built, before the first assertion, so the checks after the
    // loop cover the two refusals together.
    for (auto r : {set_recording_config(f.state, other), set_recording_armed(f.state, 3, true)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Stop recording before changing the recording settings.");
    }
    EXPECT_EQ(recording_config_snapshot(f.state), before);
    EXPECT_EQ(read_file(f.path), file);
    EXPECT_TRUE(f.events.events().empty());
    // Clearing the events does not reset this counter, so the two arming calls at the top are
    // still in it.
    EXPECT_EQ(f.notified, 2) << "the two changes before the recording, nothing after";
}

TEST(RecordingSettings, FailedSaveKeepsTheChangeAndSaysSo)
{
    TempDir dir;
    // A plain file stands where the parent folder should be, so neither the folder nor the
    // settings file can be created and the save must fail.
    write_file(dir.path() / "blocker", "a file where the folder should be");
    RecordingEventSink events;
    RecorderState state(events, nullptr, dir.path() / "blocker" / "recording.json", RecordingConfig{});
    RecordingConfig c;
    c.frame_rate = 50;
    auto r = set_recording_config(state, c);
    // A failed save still counts as a successful change: the result holds a value, and the write
    // error travels inside it as save_error.
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->save_error);
    EXPECT_NE(r->save_error->find("The recording settings could not be saved"), std::string::npos) << *r->save_error;
    EXPECT_EQ(recording_config_snapshot(state).frame_rate, 50u);
    // Listeners are told of the new settings even though they did not reach the disk.
    EXPECT_EQ(events.named("rec-config").size(), 1u);
    EXPECT_EQ(events.named("rec-status").size(), 1u);
}

// --- status ---------------------------------------------------------------------------

TEST(RecordingStatus, NotRecordingFollowsTheSettings)
{
    TempDir dir;
    RecordingEventSink events;
    RecordingConfig c;
    c.folder_a = dir.path().string();
    // Four flags are given, yet the status must list eight channels, with the slots beyond the
    // list unarmed.
    c.armed = {false, true, false, true};
    RecorderState state(events, nullptr, std::nullopt, c);
    state.set_start_error("No camera is armed. Click the red dot on a thumbnail to arm it.");

    auto st = recording_status_to_value(build_recording_status(state));
    std::vector<std::string> keys;
    for (auto& [k, v] : st.items()) keys.push_back(k);
    // The page depends on the key order, so the names are collected in iteration order and
    // compared as a list.
    EXPECT_EQ(keys, (std::vector<std::string>{"recording", "elapsedSecs", "activeSlot", "freeA", "freeB", "channels",
                                               "error"}));
    EXPECT_EQ(st["recording"], false);
    EXPECT_EQ(st["activeSlot"], "A");
    EXPECT_TRUE(st["freeA"].is_number_unsigned());
    // Folder B was left empty, so its free space is null and not 0, which would read as a full
    // disk.
    EXPECT_TRUE(st["freeB"].is_null());
    EXPECT_EQ(st["error"], "No camera is armed. Click the red dot on a thumbnail to arm it.");
    ASSERT_EQ(st["channels"].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(st["channels"][i]["state"], "off");
        EXPECT_EQ(st["channels"][i]["armed"], i == 1 || i == 3) << i;
    }
    EXPECT_EQ(st["channels"][0].dump(), R"({"armed":false,"state":"off","source":"","width":0,"height":0,"fps":0,)"
                                         R"("file":"","bytes":0,"part":0,"dropped":0,"audio":false,"error":""})");

    // The folders swap roles: A now names a folder that does not exist and B the real one, so the
    // missing value must follow the folder and not the slot.
    c.folder_a = (dir.path() / "missing").string();
    c.folder_b = dir.path().string();
    RecorderState missing(events, nullptr, std::nullopt, c);
    auto st2 = build_recording_status(missing);
    EXPECT_FALSE(st2.free_a);
    EXPECT_TRUE(st2.free_b);
    // The explicit length of 6 keeps the zero byte inside the string. Cut at that byte, the name
    // would be "/tmp" and could give a real figure, so such a name must give no value.
    EXPECT_FALSE(folder_free_bytes(std::string("/tmp\0x", 6)));
}

// The page reads "rec-status" by these keys in this order: the whole text is pinned.
TEST(RecordingStatus, WrittenTextKeepsEveryKeyAndItsOrder)
{
    // The fields are set by hand, without a recorder state, so the text depends on the conversion
    // and the writer alone.
    RecordingStatus st;
    st.recording = true;
    st.elapsed_secs = 75;
    st.active_slot = 'B';
    // Larger than 32 bits can hold, like the byte count below, so a narrowing anywhere on the way
    // to the text would show. The free space of B stays unset and must be written as null.
    st.free_a = 1234567890123ULL;
    st.error = "disk \"A\" full";
    RecorderChannelStatus& c = st.channels[2];
    c.armed = true;
    c.state = "recording";
    c.source = "CAM-3";
    c.width = 1920;
    c.height = 1080;
    c.fps = 50;
    c.file = "cam3_001.mov";
    c.bytes = 5000000000ULL;
    c.part = 2;
    c.dropped = 7;
    c.audio = true;
    c.error = "late frames";

    const std::string off = R"({"armed":false,"state":"off","source":"","width":0,"height":0,"fps":0,)"
                            R"("file":"","bytes":0,"part":0,"dropped":0,"audio":false,"error":""})";
    // The filled channel has index 2, so two idle channels come before it and five after it, eight
    // in all. The quotes in the error must come out escaped.
    const std::string expected =
        R"({"recording":true,"elapsedSecs":75,"activeSlot":"B","freeA":1234567890123,"freeB":null,"channels":[)" +
        off + "," + off +
        R"(,{"armed":true,"state":"recording","source":"CAM-3","width":1920,"height":1080,"fps":50,)"
        R"("file":"cam3_001.mov","bytes":5000000000,"part":2,"dropped":7,"audio":true,"error":"late frames"},)" +
        off + "," + off + "," + off + "," + off + "," + off + R"(],"error":"disk \"A\" full"})";
    EXPECT_EQ(write_json_compact(recording_status_to_value(st)), expected);
}

TEST(RecordingStatus, RecordedCamerasByTheirReadings)
{
    TempDir dir;
    RecordingEventSink events;
    RecordingConfig c;
    // All eight slots are armed in the settings but the recording gets cameras for slots 0 to 6,
    // so slot 7 shows which of the two the status follows.
    c.armed = std::vector<bool>(8, true);
    RecorderState state(events, nullptr, std::nullopt, c);

    RecordingPlan plan;
    // Frame times count from the epoch, so placing it 100 seconds back leaves room to subtract up
    // to 6000 ms from now without wrapping below zero. The start lies 5 seconds later, so an
    // elapsed time taken from the epoch by mistake would be 100 or more and fail the check below.
    plan.epoch = app_clock().now() - 100s;
    plan.started_at = app_clock().now() - 95s;
    plan.folder_a = dir.path();
    plan.folder_b = dir.path() / "missing";
    auto rec = std::make_unique<ActiveRecording>(std::make_shared<RecordingSession>(plan));
    rec->session()->set_folder_b_active(true);
    // Taken once, so the frame ages are exact here and can only grow until the status is built.
    // The case of 5900 ms against a window of 6000 therefore has 100 ms to spare.
    const std::uint64_t now = ndi_now_ms(plan.epoch);

    // slot: source, last frame (ms before now, or never), window, error
    struct Case {
        std::size_t slot;
        std::string source;
        std::optional<std::uint64_t> frame_ago;
        std::uint64_t window;
        std::string error;
        std::string want;
    };
    // Each camera is judged by its own window: 2600 ms is too old for 2500, while 5900 still
    // counts within 6000. An age that has reached the window, 6000 of 6000, is no signal. An error
    // outranks a fresh frame, as the last case shows, and an empty source name gives "no source".
    const Case cases[] = {
        {0, "", std::nullopt, 2500, "", "no source"},
        {1, "CAM (2)", std::nullopt, 2500, "", "no signal"},
        {2, "CAM (3)", 100, 2500, "", "recording"},
        {3, "CAM (4)", 2600, 2500, "", "no signal"},
        {4, "CAM (5)", 5900, 6000, "", "recording"},
        {5, "CAM (6)", 6000, 6000, "", "no signal"},
        {6, "CAM (7)", 100, 2500, "The NDI runtime would not start a receiver.", "error"},
    };
    for (const auto& k : cases) {
        auto r = std::make_shared<CameraRecorder>(k.slot, "", k.window);
        r->stats().set_source_name(k.source);
        // Without a frame age the reading keeps its initial value, which must be taken as no frame
        // yet.
        if (k.frame_ago) r->stats().last_frame_ms = now - *k.frame_ago;
        r->set_error(k.error);
        rec->add_camera(r);
    }
    // Slot 2 writes a file of 1234 bytes; its name is not valid UTF-8.
    const auto file = dir.path() / "CAM 3 \xff.mov";
    write_file(file, std::string(1234, 'x'));
    rec->camera(2)->set_file_path(file.string());
    rec->camera(2)->stats().width = 1920;
    rec->camera(2)->stats().height = 1080;
    rec->camera(2)->stats().fps = 50;
    rec->camera(2)->set_part(2);
    rec->camera(2)->set_dropped(3);
    rec->camera(2)->set_audio(true);
    // This file is never created, so its name must still be shown, with a size of 0.
    rec->camera(3)->set_file_path((dir.path() / "gone.mov").string());
    // The move empties rec, so everything set through it has to come before this line.
    state.with_session([&](std::unique_ptr<ActiveRecording>& slot) { slot = std::move(rec); });

    publish_recording_status(state);
    auto payloads = events.named("rec-status");
    ASSERT_EQ(payloads.size(), 1u);
    auto st = nlohmann::json::parse(payloads[0].payload);
    EXPECT_EQ(st["recording"], true);
    EXPECT_GE(st["elapsedSecs"].get<std::uint64_t>(), 95u);
    EXPECT_LT(st["elapsedSecs"].get<std::uint64_t>(), 100u);
    EXPECT_EQ(st["activeSlot"], "B");
    EXPECT_TRUE(st["freeA"].is_number());
    EXPECT_TRUE(st["freeB"].is_null());
    for (const auto& k : cases) {
        EXPECT_EQ(st["channels"][k.slot]["state"], k.want) << k.slot;
        EXPECT_EQ(st["channels"][k.slot]["armed"], true);
    }
    EXPECT_EQ(st["channels"][7]["state"], "off");
    // The settings arm this slot, but during a recording the flag tells whether the recording
    // holds the camera.
    EXPECT_EQ(st["channels"][7]["armed"], false);
    const auto& two = st["channels"][2];
    // The byte 0xff is replaced by U+FFFD, written here as its three UTF-8 bytes, because JSON
    // text must be valid UTF-8. The folder part of the path is left out.
    EXPECT_EQ(two["file"], "CAM 3 \xef\xbf\xbd.mov");
    // No byte count was set on the recorder; the figure is the size of the file on disk.
    EXPECT_EQ(two["bytes"], 1234);
    EXPECT_EQ(two["width"], 1920);
    EXPECT_EQ(two["fps"], 50);
    EXPECT_EQ(two["part"], 2);
    EXPECT_EQ(two["dropped"], 3);
    EXPECT_EQ(two["audio"], true);
    EXPECT_EQ(st["channels"][3]["file"], "gone.mov");
    EXPECT_EQ(st["channels"][3]["bytes"], 0);
    EXPECT_EQ(st["channels"][6]["error"], "The NDI runtime would not start a receiver.");
}

TEST(RecordingFormats, OnlyTheFormatsOfTheInstalledBackEnds)
{
    TempDir dir;
    const fs::path library = dir.path() / "libkelmarrecorder.so", program = dir.path() / "ndi-record";
    // The first candidate in each list does not exist, so the search has to go on to the second.
    const std::vector<std::string> libraries{(dir.path() / "missing.so").string(), library.string()};
    const std::vector<std::string> programs{(dir.path() / "Application.Mac.NDI.Recording").string(), program.string()};
    // Searches again on each call, so the files added and removed below take effect at once.
    auto formats = [&] {
        std::vector<std::string_view> out;
        for (auto f : recordable_formats(find_record_backends(libraries, programs))) out.push_back(record_format_name(f));
        return out;
    };
    EXPECT_TRUE(formats().empty());
    std::ofstream(program) << "#!/bin/sh\n";
    // A newly written file normally lacks the execute permission, so it is granted before the
    // program is expected to be found.
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ(formats(), (std::vector<std::string_view>{"ndiPassthrough"}));
    // Three characters are no loadable library, so finding this back end must not depend on
    // loading it.
    std::ofstream(library) << "ELF";
    EXPECT_EQ(formats(), (std::vector<std::string_view>{"proResProxy", "proResLT", "proRes422", "proResHQ", "proRes4444",
                                                        "h264", "h265", "ndiPassthrough"}));
    fs::remove(program);
    // Without the program its one format goes, and the seven that came with the library remain.
    EXPECT_EQ(formats().size(), 7u);
}

}  // namespace
}  // namespace kelmar
