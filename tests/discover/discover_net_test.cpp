// The scan and WS-Discovery in a test network of their own. The program moves itself into
// a fresh network namespace before anything runs (main), and each test joins it to a
// second namespace by a veth pair, with simulated cameras and other hosts on the far
// side. Nothing here ever sees the machine's own interfaces.
#include "discover/discover.hpp"

#include "aw_camera/aw_camera.hpp"
#include "far_hosts.hpp"
#include "hcrop_camera/hcrop_camera.hpp"
#include "netns.hpp"
#include "http_server/http_server.hpp"
#include "visca_camera.hpp"
#include "wsd_device/wsd_device.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>

namespace kelmar {
namespace {

using namespace std::chrono_literals;
using test_support::FarHosts;
using test_support::FarSide;
using test_support::ip;

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test_support::network_ready()) GTEST_SKIP() << test_support::network_unavailable_reason();
        ASSERT_TRUE(test_support::in_private_network());
        // The run time's threads too: every socket of the scan is made on one of them.
        const bool private_threads = block_on(rt.executor(), []() -> Async<bool> { co_return test_support::in_private_network(); }());
        ASSERT_TRUE(private_threads) << "the run time is not in the test's namespace";
    }

    DiscoveryReport scan(std::vector<std::string> skip, std::chrono::milliseconds* took = nullptr)
    {
        const auto start = std::chrono::steady_clock::now();
        auto report = block_on(rt.executor(), discover_cameras(std::move(skip)));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (took) *took = elapsed;
        std::cout << "scan of " << report.scanned << " hosts took " << elapsed.count() << " ms\n";
        return report;
    }

    Runtime rt{3, 1};
};

// Links made in the test's own namespace, deleted when the test ends however it ends.
struct LinksMade {
    std::vector<std::string> names;
    ~LinksMade()
    {
        for (const auto& n : names) test_support::run_program({"ip", "link", "del", n});
    }
};

TEST_F(NetTest, CamerasOfEveryKindAreFound)
{
    FarSide far("kd0", "kd1");
    LinksMade links;
    ip({"addr", "add", "10.77.0.1/28", "dev", "kd0"});
    // Neither scanned nor used for WS-Discovery: link-local, public, and a tunnel.
    ip({"addr", "add", "169.254.77.1/16", "dev", "kd0"});
    ip({"link", "add", "kp0", "type", "veth", "peer", "name", "kp1"});
    links.names.push_back("kp0");
    ip({"addr", "add", "198.51.100.1/24", "dev", "kp0"});
    ip({"link", "set", "kp0", "up"});
    ip({"link", "set", "kp1", "up"});
    const bool tunnel = test_support::run_program({"ip", "tuntap", "add", "dev", "kt0", "mode", "tun"}) == 0;
    if (tunnel) {
        links.names.push_back("kt0");
        ip({"addr", "add", "10.66.0.1/24", "dev", "kt0"});
        ip({"link", "set", "kt0", "up"});
    } else {
        std::cout << "no tun device here: the tunnel interface is left out\n";
    }
    for (int host = 2; host <= 8; ++host) ip({"addr", "add", fmt::format("10.77.0.{}/28", host), "dev", "kd1"}, far.fd());

    std::unique_ptr<sim::ViscaCamera> visca, obsbot_visca;
    std::unique_ptr<sim::AwCamera> aw;
    std::unique_ptr<sim::HcRopCamera> hcrop;
    std::unique_ptr<sim::WsdDevice> onvif;
    std::unique_ptr<sim::HttpServer> obsbot, web;
    std::unique_ptr<FarHosts> silent;
    far.inside([&] {
        visca = std::make_unique<sim::ViscaCamera>(sim::ViscaCameraOptions{.address = "10.77.0.2"});
        aw = std::make_unique<sim::AwCamera>(sim::AwCameraOptions{.address = "10.77.0.3"});
        hcrop = std::make_unique<sim::HcRopCamera>(
            sim::HcRopCameraOptions{.address = "10.77.0.4", .control_port = 49152, .telemetry = false});
        onvif = std::make_unique<sim::WsdDevice>(sim::WsdDeviceOptions{
            .address = "10.77.0.5",
            .scopes = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door "
                      "onvif://www.onvif.org/hardware/X1",
            .xaddrs = "https://10.77.0.5/onvif/device_service http://10.77.0.99:8080/onvif/device_service"});
        obsbot = std::make_unique<sim::HttpServer>("10.77.0.6", 80, [](const sim::HttpServerRequest& r) {
            if (r.target == "/camera/sdk/setting_info")
                return sim::HttpServerAnswer::text(200, R"({"dev_name":" Stage Left ","mode":1})", "application/json");
            return sim::HttpServerAnswer::text(404, "not found");
        });
        obsbot_visca = std::make_unique<sim::ViscaCamera>(
            sim::ViscaCameraOptions{.address = "10.77.0.6", .tcp_port = std::nullopt});
        obsbot_visca->update_settings([](sim::ViscaCameraSettings& s) { s.vendor_id = 0x0020; });
        silent = std::make_unique<FarHosts>(test_support::FarHostsOptions{.address = "10.77.0.7", .hold = true, .answer_udp = false});
        web = std::make_unique<sim::HttpServer>("10.77.0.8", 80, [](const sim::HttpServerRequest&) {
            return sim::HttpServerAnswer::text(200, "<!doctype html><html><body>It works</body></html>", "text/html");
        });
    });

    std::chrono::milliseconds took{};
    const auto report = scan({"  10.77.0.14 ", "cam.local", "10.77.0.013"}, &took);

    EXPECT_EQ(discovery_report_to_json(report),
              R"({"found":[)"
              R"({"host":"10.77.0.2","name":"","matches":[)"
              R"({"kind":"genericVisca","port":52381,"viscaTransport":"encapsulatedUDP","detail":"Sony-compatible VISCA"},)"
              R"({"kind":"genericVisca","port":5678,"viscaTransport":"rawTCP","detail":"Sony-compatible VISCA over TCP"}]},)"
              R"({"host":"10.77.0.3","name":"","matches":[)"
              R"({"kind":"panasonicAW","port":80,"viscaTransport":"encapsulatedUDP","detail":"Panasonic AW"}]},)"
              R"({"host":"10.77.0.4","name":"","matches":[)"
              R"j({"kind":"panasonicHcRop","port":49152,"viscaTransport":"encapsulatedUDP","detail":"Panasonic camcorder (HC ROP)"}]},)j"
              R"({"host":"10.77.0.5","name":"Front Door","matches":[)"
              R"({"kind":"onvif","port":8080,"viscaTransport":"encapsulatedUDP","detail":"ONVIF"}]},)"
              R"({"host":"10.77.0.6","name":"Stage Left","matches":[)"
              R"({"kind":"obsbotTail2","port":52381,"viscaTransport":"encapsulatedUDP","detail":"OBSBOT Tail 2"},)"
              R"({"kind":"genericVisca","port":52381,"viscaTransport":"encapsulatedUDP","detail":"VISCA"}]}],)"
              R"("scanned":12,"networks":["10.77.0.0/28"]})");

    // WS-Discovery went out twice from the one eligible address, and both answers
    // collapsed into one match.
    const auto probes = onvif->received();
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(onvif->answers_sent(), 2u);
    for (const auto& p : probes) {
        EXPECT_TRUE(p.from.starts_with("10.77.0.1:")) << p.from;
        EXPECT_EQ(p.from, probes[0].from);
        EXPECT_EQ(p.text.size(), 630u);
        EXPECT_EQ(p.text, probes[0].text);
    }
    // The silent host and the web server were asked and said nothing of use.
    EXPECT_EQ(silent->targets(5678), std::set<std::string>{"10.77.0.7"});
    EXPECT_EQ(silent->targets(49152), std::set<std::string>{"10.77.0.7"});
    EXPECT_EQ(silent->targets(52381), std::set<std::string>{"10.77.0.7"});
    EXPECT_EQ(web->requests().size(), 2u);
    // The probes changed nothing: the HC ROP camcorder saw one login request, the AW
    // camera one power query.
    EXPECT_EQ(hcrop->record().messages, std::vector<std::string>{"<P2Control><Login>kelmar-search</Login></P2Control>"});
    EXPECT_EQ(aw->command_texts(), (std::vector<std::string>{"", "#O"}));
    // Bounded by the slowest probe (a silent HTTP host: two requests of 1.5 s), the
    // WS-Discovery wait and some slack for a busy machine.
    EXPECT_LT(took, 10s);
}

// Far-side hosts on many addresses without one neighbour entry each: the scanned networks
// are routed through one gateway on the veth pair (the neighbour table is shared by every
// namespace of the machine, so a test must not fill it).
struct RoutedNetwork {
    std::unique_ptr<FarSide> far;

    RoutedNetwork(const std::string& near, const std::string& far_link, const std::vector<std::string>& local_addresses,
                  const std::string& routed, const std::vector<std::string>& far_hosts)
    {
        far = std::make_unique<FarSide>(near, far_link);
        ip({"addr", "add", "192.0.2.2/24", "dev", near});
        for (const auto& a : local_addresses) ip({"addr", "add", a, "dev", near, "noprefixroute"});
        ip({"route", "add", routed, "via", "192.0.2.1", "dev", near});
        std::vector<std::string> lines{"addr add 192.0.2.1/24 dev " + far_link};
        for (const auto& h : far_hosts) lines.push_back("addr add " + h + "/32 dev " + far_link);
        lines.push_back("route add " + routed + " via 192.0.2.2 dev " + far_link);
        test_support::ip_batch(lines, far->fd());
    }
};

TEST_F(NetTest, OnlyTheLowestCandidatesAreProbed)
{
    // Three /22 networks: 3063 candidates, of which the 2048 lowest are kept before the
    // skip list is applied. Every candidate exists on the far side and ends each probe at
    // once, so any probe beyond the cap would be seen.
    std::vector<std::string> hosts;
    std::vector<std::string> expected;
    for (unsigned block : {0u, 4u, 8u}) {
        for (unsigned i = 1; i < 1023; ++i) {
            const unsigned third = block + i / 256, fourth = i % 256;
            if (fourth == 1 && third == block) continue;  // the scanner's own address
            const auto a = fmt::format("10.78.{}.{}", third, fourth);
            hosts.push_back(a);
            if (expected.size() < 2048) expected.push_back(a);
        }
    }
    ASSERT_EQ(hosts.size(), 3063u);
    ASSERT_EQ(expected.back(), "10.78.8.7");
    RoutedNetwork net("kc0", "kc1", {"10.78.0.1/22", "10.78.4.1/22", "10.78.8.1/22"}, "10.78.0.0/20", hosts);
    std::unique_ptr<FarHosts> far_hosts;
    net.far->inside([&] { far_hosts = std::make_unique<FarHosts>(test_support::FarHostsOptions{}); });

    const auto report = scan({"10.78.0.2", "10.78.8.3", "10.78.9.1"});
    std::set<std::string> probed(expected.begin(), expected.end());
    probed.erase("10.78.0.2");
    probed.erase("10.78.8.3");
    EXPECT_EQ(report.scanned, 2046u);
    EXPECT_EQ(report.networks, (std::vector<std::string>{"10.78.0.0/22", "10.78.4.0/22", "10.78.8.0/22"}));
    EXPECT_TRUE(report.found.empty());
    EXPECT_EQ(far_hosts->targets(5678), probed);
    EXPECT_EQ(far_hosts->targets(49152), probed);
    EXPECT_EQ(far_hosts->targets(52381), probed);
    EXPECT_EQ(far_hosts->targets(80), probed);
}

TEST_F(NetTest, AtMostNinetySixProbesAtOnce)
{
    // 61 hosts, 244 probes; every TCP probe is held open until its own deadline, every
    // datagram answered at once, so the permits end up held by open connections.
    std::vector<std::string> hosts;
    for (int i = 2; i <= 62; ++i) hosts.push_back(fmt::format("10.79.0.{}", i));
    RoutedNetwork net("kq0", "kq1", {"10.79.0.1/26"}, "10.79.0.0/26", hosts);
    std::unique_ptr<FarHosts> far_hosts;
    net.far->inside([&] {
        far_hosts = std::make_unique<FarHosts>(test_support::FarHostsOptions{.hold = true, .answer_udp = true});
    });

    const auto report = scan({});
    EXPECT_EQ(report.scanned, 61u);
    EXPECT_TRUE(report.found.empty());
    EXPECT_EQ(far_hosts->targets(5678).size(), 61u);
    EXPECT_EQ(far_hosts->targets(49152).size(), 61u);
    EXPECT_EQ(far_hosts->targets(80).size(), 61u);
    std::cout << "most connections open at once: " << far_hosts->peak_open() << "\n";
    EXPECT_LE(far_hosts->peak_open(), kDiscoveryMaxProbes);
    EXPECT_GE(far_hosts->peak_open(), kDiscoveryMaxProbes * 3 / 4);
}

TEST_F(NetTest, NoInterfaceButLoopback)
{
    const auto report = scan({"10.0.0.1"});
    EXPECT_EQ(discovery_report_to_json(report), R"({"found":[],"scanned":0,"networks":[]})");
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
