// A recording whose file goes away: removed with its folder or alone, or a disk that is
// full at open or fills up while writing. Every frame that does not end up in a file is
// counted as dropped before the caller closes the handle, and the log says why.
#include "recorder_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

TEST(RecorderFailure, DiskFillingUpWhileRecordingCountsEveryLostFrame)
{
    ScratchFolder scratch;
    const auto path = scratch.file("cam.mov");
    constexpr int sent = 200;
    const int result = in_small_disk(scratch.path(), "2m", [&] {
        LogLines log;
        void* handle = kelmar_rec_open(path.c_str(), 4, 1);
        if (!handle) return 1;
        // Noise does not compress: 200 frames of ProRes 4444 outgrow the disk.
        std::vector<std::uint8_t> noise(320 * 180 * 4);
        std::uint32_t seed = 1;
        for (auto& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        for (int i = 0; i < sent; ++i) {
            noise[static_cast<std::size_t>(i)] ^= 0xff;
            kelmar_rec_video(handle, noise.data(), 320, 180, 320 * 4, i, 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int counted = dropped_reaching(handle, sent);
        kelmar_rec_close(handle);
        if (kelmar_rec_wait(10000) != 1) return 2;
        if (counted != sent) {
            std::fprintf(stderr, "dropped %d of %d\n", counted, sent);
            return 3;
        }
        return log.text().find("No space left on device") == std::string::npos ? 4 : 0;
    });
    if (result == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(result, 0) << "1: no handle; 2: wait timed out; 3: frames lost uncounted; 4: no log line";
}

// A recording process killed before it closed its file leaves a file that the checker
// reports as unfinished, not one that passes for a short recording.
TEST(RecorderFailure, FileOfAKilledRecordingIsReportedUnfinished)
{
    ScratchFolder scratch;
    const auto path = scratch.file("cam.mov");
    const pid_t child = ::fork();
    if (child == 0) {
        void* handle = kelmar_rec_open(path.c_str(), 0, 1);
        if (!handle) ::_exit(1);
        send_frames(handle, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recording child ended on its own";
    ASSERT_TRUE(fs::exists(path));
    EXPECT_GT(fs::file_size(path), 0u) << "what was written before the kill stays";
    const auto report = run_output("ffprobe -v error " + quoted(path) + " 2>&1");
    EXPECT_NE(report.find("moov atom not found"), std::string::npos) << report;
    EXPECT_EQ(stream_of(probe(path), "video"), nullptr);
}

}  // namespace
}  // namespace kelmar::recorder::test
