// The simulated camera as a program of its own, as the application's end-to-end tests
// start it.
#include "child_process.hpp"
#include "run_task.hpp"
#include "transport/visca_link.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace kelmar;
using namespace std::chrono_literals;

// Port 0 leaves the choice to the system, so the line the program prints is the only way to learn
// the ports.
TEST(SimViscaCameraProgram, AnnouncesItsPortsAnswersAndEndsWithItsInput)
{
    test_support::ChildProcess p({SIM_VISCA_CAMERA_PROGRAM, "--address", "127.0.0.26", "--udp-port", "0", "--tcp-port", "0"});
    ASSERT_TRUE(p.started());
    const auto line = p.read_line(5s);
    ASSERT_TRUE(line);
    std::smatch m;
    // The whole line must match. The matches point into the string they came from, so it has to
    // stay alive until both ports are read.
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(ready address=127\.0\.0\.26 udp=(\d+) tcp=(\d+))"))) << *line;
    const auto udp = static_cast<std::uint16_t>(std::stoi(m[1]));
    const auto tcp = static_cast<std::uint16_t>(std::stoi(m[2]));

    Runtime rt{2, 1};
    const auto addr = asio::ip::make_address("127.0.0.26");
    for (auto [t, port] : {std::pair{ViscaCarrierKind::encapsulatedUDP, udp}, std::pair{ViscaCarrierKind::rawTCP, tcp}}) {
        auto link = test_support::run_task(rt, visca_connect(SocketAddress{addr, port}, t));
        ASSERT_TRUE(link) << link.error();
        const auto r = test_support::run_task(rt, visca_transport_send(**link, build_visca_inquiry(ViscaInquiry::Shutter)));
        ASSERT_TRUE(r) << r.error().text();
        // One hex digit per byte: 00 00 01 0E is 0x1E, the shutter code of a freshly started
        // camera.
        EXPECT_EQ(r->payload(), (ViscaBytes{0x00, 0x00, 0x01, 0x0E}));
    }

    // End of input is the program's signal to stop; no signal is sent to it.
    p.close_stdin();
    ASSERT_TRUE(p.wait_exit(3s));
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a crash
    // fails here too.
    EXPECT_TRUE(WIFEXITED(p.exit_status()) && WEXITSTATUS(p.exit_status()) == 0);
}

// The input stays open here: the program has to end by itself, with status 2 to tell a usage error
// from a normal end.
TEST(SimViscaCameraProgram, RefusesUnknownArguments)
{
    test_support::ChildProcess p({SIM_VISCA_CAMERA_PROGRAM, "--bogus"});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_exit(3s));
    EXPECT_TRUE(WIFEXITED(p.exit_status()) && WEXITSTATUS(p.exit_status()) == 2);
}
