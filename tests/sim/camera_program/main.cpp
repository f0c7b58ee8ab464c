// sim-camera: the simulated ONVIF, Panasonic AW and HC ROP cameras as a program of their
// own, for tests that start the application as a separate process.
//
//   sim-camera --kind onvif|aw|hcrop [--address 127.0.0.N] [--port P]
//
// Listens on the address (any free port unless --port is given) and prints
// "ready address=A port=P" on standard output. The HC ROP camera takes the user "admin"
// with an empty password and sends no telemetry. It runs until it gets SIGTERM or
// SIGINT, or, when its standard input is a pipe, until that pipe closes (so a parent
// that dies takes the camera with it).
#include "aw_camera/aw_camera.hpp"
#include "hcrop_camera/hcrop_camera.hpp"
#include "onvif_camera/onvif_camera.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    std::fprintf(stderr, "usage: sim-camera --kind onvif|aw|hcrop [--address 127.0.0.N] [--port P]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string kind;
    std::string address = "127.0.0.1";
    long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--kind" && has_value) kind = argv[++i];
        else if (a == "--address" && has_value) address = argv[++i];
        else if (a == "--port" && has_value) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || port < 0 || port > 65535) return usage();
        } else return usage();
    }
    if (kind != "onvif" && kind != "aw" && kind != "hcrop") return usage();

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        std::unique_ptr<kelmar::sim::OnvifCamera> onvif;
        std::unique_ptr<kelmar::sim::AwCamera> aw;
        std::unique_ptr<kelmar::sim::HcRopCamera> hcrop;
        std::uint16_t bound = 0;
        const auto p = static_cast<std::uint16_t>(port);
        if (kind == "onvif") {
            kelmar::sim::OnvifCameraOptions o;
            o.address = address;
            o.port = p;
            o.pan = 0.5;
            o.tilt = -0.25;
            onvif = std::make_unique<kelmar::sim::OnvifCamera>(o);
            bound = onvif->port();
        } else if (kind == "aw") {
            aw = std::make_unique<kelmar::sim::AwCamera>(kelmar::sim::AwCameraOptions{.address = address, .port = p});
            aw->set_lens(0xFFF, 0x555, 0x555);
            bound = aw->port();
        } else {
            kelmar::sim::HcRopCameraOptions o;
            o.address = address;
            o.control_port = p;
            o.telemetry = false;
            o.password = "";
            o.values = {{"Irs", "2048"}, {"AIrsSw", "Off"}, {"WBalSel", "P5600K"}, {"AFcSw", "On"}, {"NdFil", "1/4"}};
            hcrop = std::make_unique<kelmar::sim::HcRopCamera>(o);
            bound = hcrop->control_port();
        }
        std::cout << "ready address=" << address << " port=" << bound << std::endl;

        struct stat st {};
        const bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
        while (!g_stop) {
            pollfd pfd{STDIN_FILENO, POLLIN, 0};
            const int r = ::poll(&pfd, watch_stdin ? 1 : 0, 200);
            if (r > 0) {
                char buf[256];
                const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-camera: %s\n", e.what());
        return 1;
    }
    return 0;
}
