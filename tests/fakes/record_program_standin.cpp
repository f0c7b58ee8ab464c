// A stand-in for NDI's recording program: takes the same command line, writes a small
// file at the "-o" path plus ".mov", prints the program's elements on its standard output
// and finishes when "<quit/>" or the end of its input arrives.
//
// It is steered by "<its own path>.json", read at every start (so a test runs it under a
// name of its choosing, as a link in a folder of its own), and it appends one JSON line
// with its arguments to "<its own path>.log". Keys, all optional:
//   startDelayMs   wait this long before "record_started" (default 0)
//   noStart        never print "record_started"
//   exitAfterMs    exit on its own this long after starting, with exitCode (default 3)
//   ignoreQuit     go on after the quit line and the end of the input
//   splitWrites    write the output one byte at a time, a millisecond apart
//   invalidUtf8    print a "record_warning" holding bytes that are not UTF-8
//   error          print a "record_error" with this text after starting
//   filename       the filename to report (default: the file it writes)
//   progressMs     a "recording" element this often (default 100)
//   runs           a list of objects; the n-th start (from 0) uses runs[n]'s keys over
//                  the others ("runs" beyond the list use the last entry)
//   startWhenExists  print "record_started" only once this file exists
// Each log line also holds the descriptors it found open when it began ("fds") and its
// process group ("pgid").
// Whatever happens, it exits after 60 s, so a test that fails leaves nothing behind.
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kelmar::xml_escape;

namespace {

using Clock = std::chrono::steady_clock;

nlohmann::json g_script = nlohmann::json::object();

template <class T>
T knob(const char* key, T fallback)
{
    return g_script.contains(key) ? g_script[key].get<T>() : fallback;
}

void say(const std::string& line)
{
    const std::string text = line + "\n";
    if (knob("splitWrites", false)) {
        for (char c : text) {
            if (::write(1, &c, 1) != 1) std::exit(4);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) std::exit(4);
        done += static_cast<std::size_t>(n);
    }
}

// The descriptors open in this process, the directory's own left out.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Appends this start's arguments to the log; answers how many starts came before it.
std::size_t log_start(const std::string& self, const std::vector<std::string>& args, const std::vector<int>& fds)
{
    const std::string path = self + ".log";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    std::size_t before = 0;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) ++before;
    }
    const std::string line =
        nlohmann::json{{"args", args}, {"fds", fds}, {"pgid", static_cast<long>(::getpgrp())}}.dump() + "\n";
    if (::write(fd, line.data(), line.size()) < 0) std::perror("log");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return before;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);
    // Before anything of its own is opened.
    const std::vector<int> fds = open_descriptors();
    const std::size_t run = log_start(self, args, fds);
    {
        std::ifstream in(self + ".json");
        if (in) g_script = nlohmann::json::parse(in, nullptr, false);
        if (!g_script.is_object()) g_script = nlohmann::json::object();
        if (g_script.contains("runs") && g_script["runs"].is_array() && !g_script["runs"].empty()) {
            const auto& runs = g_script["runs"];
            const auto over = runs[std::min(run, runs.size() - 1)];
            for (const auto& [k, v] : over.items()) g_script[k] = v;
        }
    }

    std::string name, output;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-i") name = args[i + 1];
        if (args[i] == "-o") output = args[i + 1];
    }
    if (name.empty() || output.empty()) {
        say("<record_error error=\"no source or no output given\"/>");
        return 2;
    }
    const std::string file = output + ".mov";
    std::ofstream(file) << "stand-in recording of " << name << "\n";

    const auto began = Clock::now();
    auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    };
    const long start_delay = knob("startDelayMs", 0L);
    const bool no_start = knob("noStart", false);
    const long exit_after = knob("exitAfterMs", -1L);
    const long progress_every = knob("progressMs", 100L);
    const bool ignore_quit = knob("ignoreQuit", false);
    bool started = false, input_open = true;
    long last_progress = 0;
    std::string input;

    for (;;) {
        const long now = since();
        if (now > 60'000) return 5;
        if (exit_after >= 0 && now >= exit_after) return knob("exitCode", 3);
        const bool gate_open = !g_script.contains("startWhenExists") ||
                               ::access(g_script["startWhenExists"].get<std::string>().c_str(), F_OK) == 0;
        if (!started && !no_start && now >= start_delay && gate_open) {
            started = true;
            const std::string reported = knob("filename", file);
            say("<record_started filename=\"" + xml_escape(reported) +
                "\" frame_rate_n=\"30000\" frame_rate_d=\"1001\" xres=\"1920\" yres=\"1080\"/>");
            if (g_script.contains("error")) say("<record_error error=\"" + xml_escape(g_script["error"].get<std::string>()) + "\"/>");
            if (knob("invalidUtf8", false)) say("<record_warning warning=\"bad \xC3\x28 byte \xFF\"/>");
        }
        if (started && now - last_progress >= progress_every) {
            last_progress = now;
            say("<recording no_frames=\"" + std::to_string(now * 30 / 1000) + "\" vu_dB=\"-20.5\"/>");
        }
        if (input_open) {
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[256];
                const ssize_t n = ::read(0, buf, sizeof buf);
                if (n > 0) input.append(buf, static_cast<std::size_t>(n));
                const bool quit = n <= 0 || input.find("<quit/>") != std::string::npos;
                if (n <= 0) input_open = false;
                if (quit && !ignore_quit) {
                    say("<record_stopped no_frames=\"" + std::to_string(since() * 30 / 1000) + "\"/>");
                    std::ofstream(file, std::ios::app) << "finished\n";
                    return 0;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}
