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
#include <functional>
#include <sched.h>
#include <sys/mount.h>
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

// Frames of noise, which does not compress: about a quarter of a megabyte each in ProRes 4444.
class Noise {
public:
    static constexpr int width = 320, height = 180;
    Noise() : pixels_(std::size_t{width} * height * 4)
    {
        std::uint32_t seed = 1;
        for (auto& b : pixels_) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    }
    void send(void* handle, int tick)
    {
        pixels_[static_cast<std::size_t>(tick) % pixels_.size()] ^= 0xff;
        kelmar_rec_video(handle, pixels_.data(), width, height, width * 4, tick, 30);
    }

private:
    std::vector<std::uint8_t> pixels_;
};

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

// A recording process killed before it closed its files leaves files that open and play
// every frame up to their last fragment, with their sound.
TEST(RecorderFailure, FilesOfAKilledRecordingPlayUpToTheirLastFragment)
{
    for (const char* name : {"cam.mov", "cam.mp4"}) {
        SCOPED_TRACE(name);
        ScratchFolder scratch;
        const auto path = scratch.file(name);
        const pid_t child = ::fork();
        if (child == 0) {
            void* handle = kelmar_rec_open(path.c_str(), std::string(name).ends_with("mov") ? 0 : 5, 1);
            if (!handle) ::_exit(1);
            send_frames(handle, 50);
            for (;;) ::pause();
        }
        // Killed once the first fragment (a second of pictures) is on disk.
        bool written = false;
        for (int i = 0; i < 500 && !written; ++i) {
            written = decoded_frames(path) >= 25;
            if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child ended on its own";
        ASSERT_TRUE(written) << "no fragment reached the disk";
        const auto report = run_output("ffprobe -v error " + quoted(path) + " 2>&1");
        EXPECT_EQ(report.find("moov atom not found"), std::string::npos) << report;
        const auto probed = probe(path);
        const auto* video = stream_of(probed, "video");
        ASSERT_NE(video, nullptr) << probed.dump();
        const int packets = static_cast<int>(number(*video, "nb_read_packets"));
        EXPECT_GE(packets, 25);
        EXPECT_EQ(decoded_frames(path), packets) << "every frame in the file decodes";
        const auto* audio = stream_of(probed, "audio");
        ASSERT_NE(audio, nullptr);
        EXPECT_GT(number(*audio, "nb_read_packets"), 0);
    }
}

}  // namespace
}  // namespace kelmar::recorder::test
