// The library as the application uses it: loaded with the dynamic loader from beside the
// application's folder, with only the eight C functions to see.
#include "recorder_files.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <set>
#include <sstream>

namespace kelmar::recorder::test {
namespace {

const std::string library = KELMAR_APP_DIR "/../lib/libkelmarrecorder.so";

TEST(RecorderLoading, ExportsExactlyTheEightFunctions)
{
    ASSERT_TRUE(fs::exists(library)) << "the application looks for the library at " << library;
    std::istringstream listed(run_output("nm -D --defined-only " + quoted(library)));
    std::set<std::string> names;
    std::string address, type, name;
    while (listed >> address >> type >> name) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"kelmar_rec_open", "kelmar_rec_video", "kelmar_rec_audio",
                                            "kelmar_rec_origin", "kelmar_rec_dropped", "kelmar_rec_close",
                                            "kelmar_rec_wait", "kelmar_rec_state"}));
}

// The application closes the library after a wait that timed out; the files still being
// finished must go on to complete, not crash in unloaded code.
TEST(RecorderLoading, FilesFinishAfterTheLibraryIsClosed)
{
    ScratchFolder folder;
    const auto path = folder.file("cam.mov");
    void* lib = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto open = reinterpret_cast<kelmar_rec_open_fn>(dlsym(lib, "kelmar_rec_open"));
    auto video = reinterpret_cast<kelmar_rec_video_fn>(dlsym(lib, "kelmar_rec_video"));
    auto close = reinterpret_cast<kelmar_rec_close_fn>(dlsym(lib, "kelmar_rec_close"));
    auto wait = reinterpret_cast<kelmar_rec_wait_fn>(dlsym(lib, "kelmar_rec_wait"));
    ASSERT_TRUE(open && video && close && wait);
    void* handle = open(path.c_str(), 4, 0);
    ASSERT_NE(handle, nullptr);
    // Enough ProRes 4444 at 360p that the file is normally still being finished when the
    // library is closed (the test holds either way).
    constexpr int sent = 60;
    for (int i = 0; i < sent; ++i) {
        const auto p = picture(640, 360, i);
        video(handle, p.data(), 640, 360, 640 * 4, i, 30);
    }
    close(handle);
    EXPECT_EQ(dlclose(lib), 0);

    void* again = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(again, nullptr);
    wait = reinterpret_cast<kelmar_rec_wait_fn>(dlsym(again, "kelmar_rec_wait"));
    EXPECT_EQ(wait(20000), 1) << "the same library, still counting the file it is finishing";
    dlclose(again);
    const auto probed = probe(path);
    const auto* stream = stream_of(probed, "video");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(number(*stream, "nb_read_packets"), sent);
    EXPECT_EQ(decoded_frames(path), sent);
}

}  // namespace
}  // namespace kelmar::recorder::test
