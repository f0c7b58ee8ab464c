// sim-switcher: the simulated ATEM or vMix switcher as a program of its own, for tests
// that start the application as a separate process.
//
//   sim-switcher --kind atem|vmix [--address 127.0.0.N] [--port P]
//
// Listens on the address (any free port unless --port is given) and prints
// "ready address=A port=P" on standard output. The ATEM starts with program 1 and 3 and
// preview 2 and 4 on its two M/Es and sends its tally every second; the vMix starts with
// "0120". Lines on standard input change the tally:
//   ATEM: "program ME SOURCE", "preview ME SOURCE"      vMix: "tally STATES"
// It runs until it gets SIGTERM or SIGINT, or, when its standard input is a pipe, until
// that pipe closes (so a parent that dies takes the switcher with it).
#include "switchers/atem_switcher.hpp"
#include "switchers/vmix_switcher.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    std::fprintf(stderr, "usage: sim-switcher --kind atem|vmix [--address 127.0.0.N] [--port P]\n");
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
    if (kind != "atem" && kind != "vmix") return usage();

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        std::unique_ptr<kelmar::sim::AtemSwitcher> atem;
        std::unique_ptr<kelmar::sim::VmixSwitcher> vmix;
        const auto p = static_cast<std::uint16_t>(port);
        if (kind == "atem") atem = std::make_unique<kelmar::sim::AtemSwitcher>(kelmar::sim::AtemSwitcherOptions{.address = address, .port = p});
        else vmix = std::make_unique<kelmar::sim::VmixSwitcher>(kelmar::sim::VmixSwitcherOptions{.address = address, .port = p});
        std::cout << "ready address=" << address << " port=" << (atem ? atem->port() : vmix->port()) << std::endl;

        struct stat st {};
        // A pipe, or the socket pair that Node.js gives its children as a pipe.
        const bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
        std::string pending;
        while (!g_stop) {
            pollfd pfd{STDIN_FILENO, POLLIN, 0};
            if (::poll(&pfd, watch_stdin ? 1 : 0, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                std::istringstream line(pending.substr(0, nl));
                std::string verb;
                line >> verb;
                if (vmix && verb == "tally") {
                    std::string states;
                    line >> states;
                    vmix->set_tally(states);
                } else if (atem && (verb == "program" || verb == "preview")) {
                    unsigned me = 0, source = 0;
                    if (!(line >> me >> source) || me > 255 || source > 65535) continue;
                    if (verb == "program") atem->set_program(static_cast<std::uint8_t>(me), static_cast<std::uint16_t>(source));
                    else atem->set_preview(static_cast<std::uint8_t>(me), static_cast<std::uint16_t>(source));
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-switcher: %s\n", e.what());
        return 1;
    }
    return 0;
}
