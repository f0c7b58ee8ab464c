// The server open to the network, in a network namespace of the test's own: the address
// list, peers outside the local networks refused, and closing it to the network again.
#include "control/control_server.hpp"
#include "line_client.hpp"
#include "netns.hpp"
#include "recording_event_sink.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelmar {
namespace {

using test_support::LineClient;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

TEST(ControlAddresses, KeepListableIPv4AddressesOnceInTextOrder)
{
    auto v4 = [](const char* t) { return ip::make_address_v4(t); };
    EXPECT_EQ(listable_ipv4_addresses({v4("192.168.1.2"), v4("127.0.0.1"), v4("9.1.1.1"), v4("10.0.0.9"),
                                       v4("169.254.3.3"), v4("192.168.1.2"), v4("127.9.9.9")}),
              (std::vector<std::string>{"10.0.0.9", "192.168.1.2", "9.1.1.1"}));
    EXPECT_TRUE(listable_ipv4_addresses({v4("127.0.0.1"), v4("169.254.0.1")}).empty());
}

TEST(ControlAddresses, PeersOnTheLocalNetworksOnly)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},    {"127.200.1.1", true},  {"10.1.2.3", true},     {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false}, {"192.168.7.7", true},
        {"192.169.0.1", false}, {"169.254.10.1", true}, {"8.8.8.8", false},     {"203.0.113.7", false},
        {"::1", true},          {"fe80::1", true},      {"2001:db8::1", false}, {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
    };
    for (auto [text, local] : cases) EXPECT_EQ(is_local_network_peer(ip::make_address(text)), local) << text;
}

class ControlNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test_support::network_ready()) GTEST_SKIP() << test_support::network_unavailable_reason();
        // The same private address on two interfaces, a public one and a link-local one.
        test_support::ip({"link", "add", "kc0", "type", "veth", "peer", "name", "kc1"});
        test_support::ip_batch({"addr add 192.168.1.5/24 dev kc0", "addr add 203.0.113.7/24 dev kc0",
                                "addr add 192.168.1.5/24 dev kc1", "addr add 169.254.3.3/16 dev kc1",
                                "link set kc0 up", "link set kc1 up"});
        server = std::make_shared<ControlServer>(rt.executor(), events, std::make_shared<DeskChangeMarks>());
        server->set_handlers([]() -> Async<std::vector<std::string>> { co_return std::vector<std::string>{"hello"}; },
                             [](std::string line) -> Async<std::string> { co_return "re:" + line; });
    }
    void TearDown() override
    {
        if (test_support::network_ready()) test_support::run_program({"ip", "link", "del", "kc0"});
    }
    void apply(ControlConfig c) { test_support::run_task(rt, server->apply(c)); }

    // The sink outlives the runtime's threads, which may still emit as clients close.
    RecordingEventSink events;
    Runtime rt{2, 1};
    std::shared_ptr<ControlServer> server;
};

TEST_F(ControlNetTest, OpenToTheNetworkItServesLocalPeersOnly)
{
    apply({true, 0, false});
    const auto local_only = server->status();
    EXPECT_TRUE(local_only.addresses.empty()) << "this computer only: no addresses to give";
    EXPECT_FALSE(LineClient(local_only.port, {.address = "192.168.1.5"}).connected());

    apply({true, 0, true});
    const auto open = server->status();
    EXPECT_TRUE(open.listening);
    EXPECT_TRUE(open.network);
    EXPECT_EQ(open.addresses, (std::vector<std::string>{"192.168.1.5", "203.0.113.7"}));

    LineClient from_public(open.port, {.address = "203.0.113.7", .from = "203.0.113.7"});
    ASSERT_TRUE(from_public.connected());
    EXPECT_FALSE(from_public.read_line(1000ms)) << "closed before any greeting";
    EXPECT_TRUE(from_public.closed_by_server(100ms));

    LineClient from_lan(open.port, {.address = "192.168.1.5", .from = "192.168.1.5"});
    LineClient from_here(open.port);
    EXPECT_EQ(from_lan.read_line(), "hello");
    EXPECT_EQ(from_here.read_line(), "hello");

    // Closed to the network again: the client from the network goes, this computer's stays.
    apply({true, open.port, false});
    EXPECT_TRUE(from_lan.closed_by_server());
    from_here.send_line("still");
    EXPECT_EQ(from_here.read_line(), "re:still");
    EXPECT_TRUE(server->status().addresses.empty());
}

}  // namespace
}  // namespace kelmar

int main(int argc, char** argv)
{
    // Before anything else, and before any thread: every later thread inherits it.
    kelmar::test_support::enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
