// The Avahi browser and the Tarvo client against a real avahi-daemon. Runs only inside
// the private network namespace that avahi_test.sh makes (with its own system bus and
// daemon); started any other way it does nothing, so that it never browses the
// machine's own network.
#include "switchers/tarvo_switcher.hpp"
#include "tally/mdns.hpp"
#include "tally/tarvo.hpp"
#include "tally_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace kelmar {
namespace {

using test_support::states;

// avahi-publish announcing one service until it is stopped.
class Publisher {
public:
    Publisher(const std::string& name, std::uint16_t port)
    {
        const std::string port_text = std::to_string(port);
        const char* argv[] = {"avahi-publish", "-s", name.c_str(), "_tarvotally._tcp", port_text.c_str(), nullptr};
        if (posix_spawnp(&pid_, "avahi-publish", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~Publisher() { stop(); }
    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct EventLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MdnsEvent> events;
    bool wait(const std::function<bool(const MdnsEvent&)>& test)
    {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(15), [&] {
            for (const auto& e : events)
                if (test(e)) return true;
            return false;
        });
    }
};

// Whether this process's network is another than the one avahi_test.sh was started in
// (it names that one in KELMAR_TALLY_AVAHI_NETNS): the browser must never see the
// machine's own networks.
bool in_a_network_namespace_of_its_own()
{
    const char* outer = std::getenv("KELMAR_TALLY_AVAHI_NETNS");
    std::error_code error;
    const auto mine = std::filesystem::read_symlink("/proc/self/ns/net", error);
    return outer && !error && mine.string() != outer;
}

class Avahi : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("KELMAR_TALLY_AVAHI_NETNS")) GTEST_SKIP() << "runs only inside avahi_test.sh's network namespace";
        ASSERT_TRUE(in_a_network_namespace_of_its_own()) << "browses only inside a network namespace of its own";
    }
};

TEST_F(Avahi, BrowsesResolvesAndSeesRemovals)
{
    EventLog log;
    auto browser = avahi_browse(std::string(kTarvoServiceType), MdnsCallbacks{[&log](MdnsEvent e) {
                                                                                   {
                                                                                       std::lock_guard lk(log.m);
                                                                                       log.events.push_back(std::move(e));
                                                                                   }
                                                                                   log.cv.notify_all();
                                                                               },
                                                                               [] {}});
    ASSERT_TRUE(browser) << browser.error();
    Publisher studio("Studio A", 4000);
    const std::string full = "Studio A._tarvotally._tcp.local.";
    EXPECT_TRUE(log.wait([&](const MdnsEvent& e) { return e.kind == MdnsEvent::Kind::found && e.full_name == full; }));
    EXPECT_TRUE(log.wait([&](const MdnsEvent& e) {
        return e.kind == MdnsEvent::Kind::resolved && e.full_name == full && e.port == 4000 && !e.addresses.empty() &&
               e.addresses[0] == boost::asio::ip::make_address("10.77.0.1");
    }));
    studio.stop();
    EXPECT_TRUE(log.wait([&](const MdnsEvent& e) { return e.kind == MdnsEvent::Kind::removed && e.full_name == full; }));
}

TEST_F(Avahi, TheTarvoClientFindsAndReadsASwitcher)
{
    sim::TarvoSwitcher sw("10.77.0.1", R"({"program":["Cam 1"],"preview":[],"inputs":["Cam 1","Cam 2"]})");
    Publisher studio("Studio B", sw.port());
    Runtime rt{2, 1};
    test_support::SnapshotLog log;
    auto hub = TallyHub::create(rt.executor(), [&log](TallySnapshot s) { log.add(std::move(s)); });
    apply_tally_config(*hub, TallyConfig{TallyKind::tarvo, "", 0, ""});
    EXPECT_TRUE(log.wait_for([](const TallySnapshot& s) {
        return s.states == states({{"Cam 1", TallyState::program}, {"Cam 2", TallyState::off}});
    }));
    EXPECT_EQ(tally_snapshot(*hub).status, "Tarvo connected");
    EXPECT_EQ(tally_snapshot(*hub).discovered_tarvo, std::vector<std::string>{"Studio B"});
    apply_tally_config(*hub, TallyConfig{});  // stops the client
    hub.reset();
}

}  // namespace
}  // namespace kelmar
