// sim-visca-camera: the simulated VISCA camera as a program of its own, for tests that
// start the application as a separate process.
//
//   sim-visca-camera [--address 127.0.0.N] [--udp-port P] [--tcp-port P] [--no-udp] [--no-tcp] [--trace]
//                    [--log-received]
//
// Prints "ready address=A udp=P tcp=P" on standard output once it listens; with
// --log-received it then prints "rx " and the VISCA bytes in hexadecimal (upper case,
// blank-separated) for every request it receives, in order of arrival. It runs
// until it gets SIGTERM or SIGINT, or, when its standard input is a pipe, until that
// pipe closes (so a parent that dies takes the camera with it).
//
// With --trace it also prints every request it receives, within about 10 ms, as
// "received MS HEX": MS the milliseconds since it started listening (when the request
// arrived), HEX the VISCA bytes (the payload over IP) as upper-case pairs.
#include "visca_camera.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    std::fprintf(stderr,
                 "usage: sim-visca-camera [--address 127.0.0.N] [--udp-port P] [--tcp-port P] [--no-udp] [--no-tcp] "
                 "[--trace] [--log-received]\n");
    return 2;
}

bool parse_port(const char* text, std::uint16_t& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || v < 0 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    kelmar::sim::ViscaCameraOptions options;
    bool trace = false;
    bool log_received = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        std::uint16_t port = 0;
        if (a == "--address" && has_value) options.address = argv[++i];
        else if (a == "--udp-port" && has_value && parse_port(argv[++i], port)) options.udp_port = port;
        else if (a == "--tcp-port" && has_value && parse_port(argv[++i], port)) options.tcp_port = port;
        else if (a == "--no-udp") options.udp_port.reset();
        else if (a == "--no-tcp") options.tcp_port.reset();
        else if (a == "--trace") trace = true;
        else if (a == "--log-received") log_received = true;
        else return usage();
    }

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        kelmar::sim::ViscaCamera camera(options);
        std::cout << "ready address=" << camera.address() << " udp=" << camera.udp_port()
                  << " tcp=" << camera.tcp_port() << std::endl;
        struct stat st {};
        const bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
        const auto started = std::chrono::steady_clock::now();
        std::size_t traced = 0;
        std::size_t logged = 0;
        while (!g_stop) {
            if (log_received && camera.received_count() > logged) {
                const auto all = camera.received();
                for (; logged < all.size(); ++logged) {
                    std::string line = "rx";
                    char hex[4];
                    for (const auto b : all[logged].packet) {
                        std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned>(b));
                        line += hex;
                    }
                    std::cout << line << std::endl;
                }
            }
            pollfd p{STDIN_FILENO, POLLIN, 0};
            const int r = ::poll(&p, watch_stdin ? 1 : 0, trace ? 10 : log_received ? 20 : 200);
            if (trace && camera.received_count() > traced) {
                const auto received = camera.received();
                for (; traced < received.size(); ++traced) {
                    const auto& q = received[traced];
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(q.at - started).count();
                    std::cout << "received " << ms << ' ' << kelmar::visca_hex(q.packet) << '\n';
                }
                std::cout << std::flush;
            }
            if (r > 0) {
                char buf[256];
                const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) break;  // standard input closed: the parent is gone
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-visca-camera: %s\n", e.what());
        return 1;
    }
    return 0;
}
