// sim-camera: the simulated ONVIF, Panasonic AW, HC ROP and OBSBOT cameras as a program of
// their own, for tests that start the application as a separate process.
//
//   sim-camera --kind onvif|aw|hcrop|obsbot [--address 127.0.0.N] [--port P]
//              [--clips N] [--clip-bytes B] [--extra-clip PATH]...
//
// The OBSBOT camera listens on port 80 unless --port is given; its card holds N clips
// (none by default), "100/KLM00001.MP4" the newest, each B bytes (64 KiB by default) in
// full quality and a quarter of that in its 720p copy, started one minute apart. Each
// --extra-clip lists one more clip after them, empty and without a start time; a path
// given twice, or one of the numbered clips, is listed twice, as cameras were seen to do.
// It reports every HTTP request it gets as a line "rx METHOD TARGET".
//
// Listens on the address (any free port unless --port is given) and prints
// "ready address=A port=P" on standard output. The HC ROP camera takes the user "admin"
// with an empty password and sends no telemetry. It runs until it gets SIGTERM or
// SIGINT, or, when its standard input is a pipe, until that pipe closes (so a parent
// that dies takes the camera with it).
#include "aw_camera/aw_camera.hpp"
#include "hcrop_camera/hcrop_camera.hpp"
#include "obsbot_camera/obsbot_camera.hpp"
#include "onvif_camera/onvif_camera.hpp"

#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    std::fprintf(stderr, "usage: sim-camera --kind onvif|aw|hcrop|obsbot [--address 127.0.0.N] [--port P] [--clips N] [--clip-bytes B] [--extra-clip PATH]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string kind;
    std::string address = "127.0.0.1";
    long port = 0;
    bool port_given = false;
    long clips = 0;
    long clip_bytes = 64 * 1024;
    std::vector<std::string> extra_clips;
    auto number = [](const char* text, long top, long& out) {
        char* end = nullptr;
        out = std::strtol(text, &end, 10);
        return end && *end == '\0' && out >= 0 && out <= top;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--kind" && has_value) kind = argv[++i];
        else if (a == "--clips" && has_value) {
            if (!number(argv[++i], 9999, clips)) return usage();
        } else if (a == "--clip-bytes" && has_value) {
            if (!number(argv[++i], 256L * 1024 * 1024, clip_bytes)) return usage();
        }
        else if (a == "--extra-clip" && has_value) extra_clips.emplace_back(argv[++i]);
        else if (a == "--address" && has_value) address = argv[++i];
        else if (a == "--port" && has_value) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || port < 0 || port > 65535) return usage();
            port_given = true;
        } else return usage();
    }
    if (kind != "onvif" && kind != "aw" && kind != "hcrop" && kind != "obsbot") return usage();

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        std::unique_ptr<kelmar::sim::OnvifCamera> onvif;
        std::unique_ptr<kelmar::sim::AwCamera> aw;
        std::unique_ptr<kelmar::sim::HcRopCamera> hcrop;
        std::unique_ptr<kelmar::sim::ObsbotCamera> obsbot;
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
        } else if (kind == "obsbot") {
            obsbot = std::make_unique<kelmar::sim::ObsbotCamera>(
                kelmar::sim::ObsbotCameraOptions{.address = address, .port = port_given ? p : std::uint16_t{80}});
            std::vector<std::string> entries;
            const std::uint64_t newest = 1741010709;  // 2025-03-03 14:05:09 UTC
            for (long n = 1; n <= clips; ++n) {
                char name[32];
                std::snprintf(name, sizeof name, "100/KLM%05ld.MP4", n);
                const auto bytes = static_cast<std::size_t>(clip_bytes);
                entries.push_back(nlohmann::json{{"path", name}, {"duration", 60000 + n * 1000},
                                                 {"ctime", newest - static_cast<std::uint64_t>(n - 1) * 60},
                                                 {"size", bytes}, {"lrv_size", bytes / 4}, {"width", 1920},
                                                 {"height", 1080}, {"framerate", 30}, {"codec", "h264"}}
                                      .dump());
                obsbot->set_clip_file(name, std::string(bytes, static_cast<char>('a' + n % 26)));
                obsbot->set_clip_file(std::string("LRV/") + name, std::string(bytes / 4, static_cast<char>('A' + n % 26)));
            }
            for (const auto& path : extra_clips) {
                entries.push_back(nlohmann::json{{"path", path}, {"duration", 5000}, {"ctime", 0}, {"size", 0},
                                                 {"lrv_size", 0}, {"width", 1920}, {"height", 1080},
                                                 {"framerate", 30}, {"codec", "h264"}}
                                      .dump());
            }
            obsbot->set_album_entries(std::move(entries));
            obsbot->set_album_counts(static_cast<std::uint64_t>(clips) + extra_clips.size(), 0);
            bound = obsbot->port();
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
        std::size_t reported = 0;
        while (!g_stop) {
            if (obsbot) {
                // Every HTTP request the camera got, as "rx METHOD TARGET".
                const auto requests = obsbot->requests();
                for (; reported < requests.size(); ++reported)
                    std::cout << "rx " << requests[reported].method << ' ' << requests[reported].target << '\n';
                std::cout.flush();
            }
            pollfd pfd{STDIN_FILENO, POLLIN, 0};
            const int r = ::poll(&pfd, watch_stdin ? 1 : 0, 100);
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
