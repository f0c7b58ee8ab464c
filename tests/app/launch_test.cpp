// Show files named by a launch, and the hand-over of a later launch.
#include "app/app_state.hpp"
#include "app/second_launch.hpp"
#include "app/setup.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelmar {
namespace {

using test_support::FakeAppHandle;

// The "show-error" texts that have arrived within a few seconds, once `count` have.
std::vector<std::string> show_errors(FakeAppHandle& app, std::size_t count)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto errors = app.events.named("show-error");
        if (errors.size() >= count || std::chrono::steady_clock::now() > until) {
            std::vector<std::string> out;
            for (auto& e : errors) out.push_back(e.payload);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

const std::string kMissing = "\"Could not open the show: No such file or directory\"";

TEST(LaunchShow, WhichArgumentsNameAShowFile)
{
    const std::pair<const char*, bool> cases[] = {
        {"/Shows/Gala.KSHW", true},
        {"/shows/Concert.Kshw", true},
        {"Show.kshw", true},
        {"relative/dir/show.kshw", true},
        {"/shows/show.kshw/", true},   // trailing slash
        {"/shows/show.kshw/.", true},  // trailing "." component
        {".hidden.kshw", true},
        {"/Shows/.kshw", false},  // the dot is the first character
        {"show.kshw.saving", false},
        {"show.kshw.bak", false},
        {"show.kshwx", false},
        {"show.", false},
        {"kshw", false},
        {"/shows/..", false},
        {"/", false},
        {"", false},
        {"--flag", false},
    };
    for (auto [arg, names] : cases) EXPECT_EQ(names_show_file(arg), names) << arg;
}

TEST(LaunchShow, OnlyTheFirstShowAfterTheProgramPath)
{
    std::vector<std::string> args{"/usr/bin/kelmar.kshw", "--flag", "/tmp/a.txt", "/Shows/Gala.KSHW", "/Shows/Other.kshw"};
    EXPECT_EQ(first_show_argument(args).value_or(""), "/Shows/Gala.KSHW");
    std::vector<std::string> none{"/usr/bin/kelmar"};
    EXPECT_FALSE(first_show_argument(none));
}

TEST(SecondLaunch, BringsMainForwardAndOpensTheShow)
{
    FakeAppHandle app;
    app.windows["main"] = WindowSpec{};
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    auto state = app.try_state<AppState>();
    ASSERT_TRUE(state);

    handle_second_launch(app, {"/usr/bin/kelmar"}, "/home/op");
    EXPECT_EQ(app.unminimized["main"], 1);
    EXPECT_EQ(app.focused["main"], 1);

    handle_second_launch(app, {"/usr/bin/kelmar", "/no/such/a.kshw", "b.kshw"}, "/home/op");
    EXPECT_EQ(app.focused["main"], 2);
    // Only the first show is opened; it does not exist, which the page is told.
    EXPECT_EQ(show_errors(app, 1), std::vector<std::string>{kMissing});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(show_errors(app, 1).size(), 1u);
}

TEST(SecondLaunch, WithoutMainWindowTheShowIsStillHandled)
{
    FakeAppHandle app;
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    handle_second_launch(app, {"kelmar", "/s/x.kshw"}, "/");
    EXPECT_EQ(show_errors(app, 1), std::vector<std::string>{kMissing});
}

TEST(SecondLaunch, DuringStartUpTheShowWaitsForTheState)
{
    FakeAppHandle app;
    app.windows["main"] = WindowSpec{};
    // The hand-over arrives before the setup hook has registered the shared state.
    handle_second_launch(app, {"kelmar", "/s/early.kshw"}, "/");
    EXPECT_EQ(app.focused["main"], 1);
    EXPECT_TRUE(show_errors(app, 0).empty());
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    EXPECT_EQ(show_errors(app, 1), std::vector<std::string>{kMissing});
}

}  // namespace
}  // namespace kelmar
