// A recording whose file goes away: removed with its folder or alone, a disk that is full at
// open or runs out while writing, or a process killed while recording. Every frame that does
// not end up in a file is counted as dropped before the caller closes the handle, no frame
// that is in the file is, and the log says why.
#include "recorder_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelmar::recorder::test {
namespace {

int video_dropped(void* handle)
{
    int32_t video = 0;
    kelmar_rec_dropped(handle, &video, nullptr);
    return video;
}

// The worker runs behind the caller: waits (a few seconds at most) for the count.
int dropped_reaching(void* handle, int expected)
{
    for (int i = 0; i < 1000 && video_dropped(handle) < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return video_dropped(handle);
}

TEST(RecorderFailure, RemovedFileOrFolderIsReportedWhileRecording)
{
    for (const bool whole_folder : {true, false}) {
        SCOPED_TRACE(whole_folder ? "folder removed" : "file removed");
        LogLines log;
        ScratchFolder scratch;
        const auto folder = scratch.path() / "A";
        fs::create_directory(folder);
        const auto path = (folder / "cam.mov").string();
        void* handle = kelmar_rec_open(path.c_str(), 0, 1);
        ASSERT_NE(handle, nullptr);
        send_frames(handle, 20);
        // The file exists from open; let the first frames reach it before it goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (whole_folder)
            fs::remove_all(folder);
        else
            fs::remove(path);
        send_frames(handle, 20, 20);
        EXPECT_EQ(dropped_reaching(handle, 40), 40) << "every frame of the lost file is counted";
        char why[128] = {};
        EXPECT_EQ(kelmar_rec_state(handle, why, sizeof why) & (KELMAR_REC_STATE_FAILED | KELMAR_REC_STATE_FULL),
                  KELMAR_REC_STATE_FAILED);
        EXPECT_STREQ(why, "the file or its folder was removed while recording");
        char cut[9] = {};
        kelmar_rec_state(handle, cut, sizeof cut);
        EXPECT_STREQ(cut, "the file") << "cut to the room given";
        kelmar_rec_close(handle);
        ASSERT_EQ(kelmar_rec_wait(10000), 1);
        EXPECT_NE(log.text().find("removed while recording"), std::string::npos) << log.text();
        EXPECT_FALSE(fs::exists(path));
    }
}

// A camera whose disk is missing retries the same file every second: the library says so
// once, again when the reason changes, and again after the file could be opened.
TEST(RecorderFailure, AFailedOpenIsLoggedOnceUntilItsTextChanges)
{
    LogLines log;
    ScratchFolder scratch;
    const auto folder = scratch.path() / "A";
    const auto path = (folder / "cam.mov").string();
    const auto count = [&](const std::string& what) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(what) != std::string::npos; });
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kelmar_rec_open(path.c_str(), 0, 1), nullptr);
    EXPECT_EQ(count("No such file or directory"), 1) << log.text();
    fs::create_directory(folder);
    std::ofstream(path) << "taken";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kelmar_rec_open(path.c_str(), 0, 1), nullptr);
    EXPECT_EQ(count("File exists"), 1) << log.text();
    fs::remove(path);
    void* handle = kelmar_rec_open(path.c_str(), 0, 1);
    ASSERT_NE(handle, nullptr);
    kelmar_rec_close(handle);
    ASSERT_EQ(kelmar_rec_wait(10000), 1);
    std::ofstream(path) << "taken";
    EXPECT_EQ(kelmar_rec_open(path.c_str(), 0, 1), nullptr);
    EXPECT_EQ(count("File exists"), 2) << "a failure after an open shows again\n" << log.text();
}

// Runs `body` in a child of its own mount namespace with a small memory file system of
// `size` mounted on `folder`; its result is the child's exit status (77: cannot mount here).
int in_small_disk(const fs::path& folder, const char* size, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RecorderFailure, FullDiskRefusesTheFileAtOpen)
{
    ScratchFolder scratch;
    const auto path = scratch.file("cam.mov");
    const int result = in_small_disk(scratch.path(), "512k", [&] {
        if (kelmar_rec_open(path.c_str(), 2, 1) != nullptr) return 1;
        return fs::exists(path) ? 2 : 0;
    });
    if (result == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(result, 0) << "1: a handle on a full disk; 2: the refused file was left behind";
}

// Writes into `folder` until its disk takes no more.
void fill_disk(const fs::path& folder)
{
    std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
    if (!filler) return;
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
}

// The frames the file holds, once the handle has dealt with every frame sent to it: the
// frames in the file and the frames counted as dropped add up to those sent.
int settled_frames(void* handle, const std::string& path, int sent, int& counted)
{
    int kept = -1;
    for (int i = 0; i < 500; ++i) {
        counted = video_dropped(handle);
        kept = std::max(0, decoded_frames(path));
        if (counted > 0 && kept + counted == sent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kept;
}

// A disk that runs down to the reserve ends the file cleanly: the frames in it play, later
// frames are counted as dropped, and none that is in the file is counted. Filled by another
// writer past the reserve at once, the write fails: the frames already in written
// fragments stay playable and only the others are counted.
TEST(RecorderFailure, DiskRunningOutKeepsTheFramesWrittenAndCountsOnlyTheRest)
{
    struct Case {
        const char* name;
        const char* disk;
        bool filled_by_another;
    };
    for (const Case c : {Case{"down to the reserve", "76m", false}, Case{"filled by another writer", "80m", true}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const auto path = scratch.file("cam.mov");
        constexpr int sent = 200;
        const int result = in_small_disk(scratch.path(), c.disk, [&] {
            LogLines log;
            void* handle = kelmar_rec_open(path.c_str(), 4, 1);
            if (!handle) return 1;
            Noise noise;
            int on_disk = 10;  // frames known to be in written fragments
            for (int i = 0; i < sent; ++i) {
                if (c.filled_by_another && i == 40) {
                    // Once the first fragments are on disk, the disk is filled to the last byte.
                    for (int n = 0; n < 500 && (on_disk = decoded_frames(path)) <= 0; ++n)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (on_disk <= 0) return 2;
                    fill_disk(scratch.path());
                }
                noise.send(handle, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            int counted = 0;
            const int kept = settled_frames(handle, path, sent, counted);
            // The caller learns how the file ended: at the reserve, or given up.
            const int ended = kelmar_rec_state(handle, nullptr, 0) & (KELMAR_REC_STATE_FULL | KELMAR_REC_STATE_FAILED);
            if ((ended & (c.filled_by_another ? KELMAR_REC_STATE_FAILED : KELMAR_REC_STATE_FULL)) == 0) return 9;
            kelmar_rec_close(handle);
            if (kelmar_rec_wait(10000) != 1) return 3;
            std::fprintf(stderr, "%d frames kept, %d counted as dropped\n", kept, counted);
            if (kept + counted != sent) return 4;
            if (kept < on_disk || counted < 50) return 5;
            const auto probed = probe(path);
            const auto* video = stream_of(probed, "video");
            if (!video || number(*video, "nb_read_packets") != kept) return 6;
            if (std::fabs(number(probed["format"], "duration") - kept / 30.0) > 0.05 ||
                std::fabs(number(*video, "duration") - kept / 30.0) > 0.05)
                return 7;
            const bool logged = c.filled_by_another ? log.text().find("No space left on device") != std::string::npos
                                                    : log.text().find("it keeps in reserve") != std::string::npos;
            if (!logged) std::fprintf(stderr, "%s", log.text().c_str());
            return logged ? 0 : 8;
        });
        if (result == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
        EXPECT_EQ(result, 0) << "1: no handle; 2: no fragment written; 3: wait timed out; 4: frames lost "
                                "uncounted or counted twice; 5: too few kept or counted; 6: file does not "
                                "play its frames; 7: wrong duration; 8: no log line; 9: the state does not say how the file ended";
    }
}

// Cameras that fill one disk together all end their files at the reserve, each with the
// frames it wrote, and none runs into a full disk: each keeps room for the fragment it is
// gathering and for those of the others.
TEST(RecorderFailure, CamerasSharingADiskAllEndAtTheReserve)
{
    ScratchFolder scratch;
    constexpr int cameras = 4, sent = 150;
    const int result = in_small_disk(scratch.path(), "300m", [&] {
        LogLines log;
        std::vector<void*> handles;
        std::vector<std::string> paths;
        std::vector<Noise> noise;
        for (int c = 0; c < cameras; ++c) {
            // About 0.8 MB a frame in ProRes 4444: fragments of about 25 MB, a hundred
            // together, more than the fixed part of the reserve.
            paths.push_back(scratch.file("cam" + std::to_string(c) + ".mov"));
            handles.push_back(kelmar_rec_open(paths.back().c_str(), 4, 0));
            if (!handles.back()) return 1;
            noise.emplace_back(640, 360);
        }
        for (int i = 0; i < sent; ++i) {
            for (int c = 0; c < cameras; ++c) noise[c].send(handles[c], i);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Every file ends, and then every frame sent to it is either in it or counted.
        const auto packets = [](const std::string& path) {
            const auto probed = probe(path);
            const auto* video = stream_of(probed, "video");
            return video ? static_cast<int>(number(*video, "nb_read_packets")) : -1;
        };
        std::vector<int> kept(cameras, -1), counted(cameras, -1);
        for (int c = 0; c < cameras; ++c) {
            for (int n = 0; n < 500; ++n) {
                counted[c] = video_dropped(handles[c]);
                if (log.text().find(paths[c] + ": the disk has only") != std::string::npos &&
                    (kept[c] = packets(paths[c])) + counted[c] == sent)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        for (void* handle : handles) kelmar_rec_close(handle);
        if (kelmar_rec_wait(20000) != 1) return 2;
        std::fprintf(stderr, "%s", log.text().c_str());
        if (log.text().find("No space left") != std::string::npos) return 3;
        for (int c = 0; c < cameras; ++c) {
            std::fprintf(stderr, "camera %d: %d frames kept, %d counted as dropped\n", c, kept[c], counted[c]);
            if (kept[c] < 15) return 4;
            if (kept[c] + counted[c] != sent || packets(paths[c]) != kept[c]) return 5;
        }
        struct statvfs fs {};
        if (::statvfs(scratch.path().c_str(), &fs) != 0) return 6;
        const auto left = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
        std::fprintf(stderr, "%lld MiB left\n", static_cast<long long>(left >> 20));
        return left >= KELMAR_REC_RESERVE_BYTES ? 0 : 7;
    });
    if (result == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(result, 0) << "1: no handle; 2: wait timed out; 3: a file ran into the full disk; 4: a file "
                            "ended too early; 5: frames lost uncounted; 6: no free space reading; 7: the "
                            "disk went below the reserve";
}

// A power cut leaves of a file what the disk had stored, in whole pages: cut at any page
// after a fragment's header has begun, the file still opens and plays the fragments before.
TEST(RecorderFailure, AFileCutAtAPageBoundaryPlaysItsWholeFragments)
{
    ScratchFolder scratch;
    const auto path = scratch.file("cam.mov");
    void* handle = kelmar_rec_open(path.c_str(), 0, 1);
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < 4; ++i) {
        send_frames(handle, 30, 30 * i);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kelmar_rec_close(handle);
    ASSERT_EQ(kelmar_rec_wait(10000), 1);
    const auto found = boxes(path);
    ASSERT_GE(count_boxes(found, "moof"), 4);
    std::ifstream in(path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int fragment = 0;
    for (const auto& box : found) {
        if (box.type != "moof") continue;
        SCOPED_TRACE("fragment " + std::to_string(fragment));
        EXPECT_EQ(box.at % 4096, 0u) << "a fragment header starts a page";
        EXPECT_LE(box.size, 4096u) << "and ends in it";
        // Cut where the fragment begins, and one page into it.
        for (const std::uint64_t cut : {box.at, box.at + 4096}) {
            const auto copy = scratch.file("cut.mov");
            std::ofstream(copy, std::ios::binary | std::ios::trunc).write(whole.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(cut, whole.size())));
            const auto report = run_output("ffprobe -v error " + quoted(copy) + " 2>&1");
            EXPECT_EQ(report.find("error reading header"), std::string::npos) << cut << ": " << report;
            EXPECT_GE(decoded_frames(copy), 30 * fragment) << cut;
        }
        ++fragment;
    }
}

// A recording process killed before it closed its files leaves files that open and play
// every frame up to their last whole fragment, with their sound: killed while it waits for
// more frames, and killed while its encoder is busy and fragments are being written.
TEST(RecorderFailure, FilesOfAKilledRecordingPlayUpToTheirLastFragment)
{
    struct Case {
        const char* name;
        int format;
        bool busy;
    };
    for (const Case c : {Case{"cam.mov", 0, false}, Case{"cam.mp4", 5, false}, Case{"busy.mov", 3, true},
                         Case{"busy.mp4", 5, true}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const auto path = scratch.file(c.name);
        const pid_t child = ::fork();
        if (child == 0) {
            void* handle = kelmar_rec_open(path.c_str(), c.format, 1);
            if (!handle) ::_exit(1);
            if (!c.busy) {
                send_frames(handle, 50);
                for (;;) ::pause();
            }
            // More than the encoder takes. In ProRes, pictures that do not compress:
            // fragments of about 20 MB, which take a while to write.
            if (c.format >= 5)
                for (int i = 0;; i += 10) send_frames(handle, 10, i);
            Noise noise(640, 360);
            const auto sound = tone(2, 1600, 0);
            for (int i = 0;; ++i) {
                noise.send(handle, i);
                kelmar_rec_audio(handle, sound.data(), 2, 1600, 48000, i, 30);
            }
        }
        // Killed once the first fragment (a second of pictures) is on disk. A busy one is
        // watched without pause and killed while a fragment after the first is half
        // written, when that is seen, or else once four are on disk.
        const int fragments = c.busy ? 2 : 1;
        bool written = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!written && std::chrono::steady_clock::now() < until) {
            const auto found = boxes(path);
            const int moofs = count_boxes(found, "moof");
            std::error_code ec;
            const bool half_written = !found.empty() && found.back().at + found.back().size > fs::file_size(path, ec);
            written = c.busy ? (moofs >= fragments && half_written) || moofs >= 4 : moofs >= fragments;
            if (!written && !c.busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child ended on its own";
        ASSERT_TRUE(written) << "no fragment reached the disk";
        const auto report = run_output("ffprobe -v error " + quoted(path) + " 2>&1");
        EXPECT_EQ(report.find("moov atom not found"), std::string::npos) << report;
        EXPECT_EQ(report.find("error reading header"), std::string::npos) << report;
        const auto probed = probe(path);
        const auto* video = stream_of(probed, "video");
        ASSERT_NE(video, nullptr) << probed.dump();
        const int packets = static_cast<int>(number(*video, "nb_read_packets"));
        const auto* audio = stream_of(probed, "audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_GT(number(*audio, "nb_read_packets"), 0);
        if (!c.busy) {
            EXPECT_GE(packets, 25);
            EXPECT_EQ(decoded_frames(path), packets) << "every frame in the file decodes";
            continue;
        }
        // The pictures of the whole fragments: those of a copy that ends with the last
        // fragment the kill left whole (the one whose header was seen may be cut short).
        // Every one of them decodes from the file itself.
        std::uint64_t whole = 0;
        const auto size = fs::file_size(path);
        for (const auto& box : boxes(path))
            if (box.type == "mdat" && box.at + box.size <= size) whole = box.at + box.size;
        const auto copy = scratch.file(std::string("whole.") + (c.format < 5 ? "mov" : "mp4"));
        fs::copy_file(path, copy);
        fs::resize_file(copy, whole);
        const int in_whole = decoded_frames(copy);
        std::fprintf(stderr, "%d frames in whole fragments, %d packets in the file\n", in_whole, packets);
        EXPECT_GE(in_whole, 25 * (fragments - 1));
        EXPECT_GE(decoded_frames(path), in_whole);
    }
}

}  // namespace
}  // namespace kelmar::recorder::test
