// A JACK server of the test's own (dummy driver, no real-time), under a name of its own so
// that runs side by side never meet; the clients of this process reach it through
// JACK_DEFAULT_SERVER. Started and stopped by the test, bounded in time. Long periods
// (43 ms) keep a loaded machine from missing cycles, which loses the messages of a cycle.
#pragma once

#include <jack/jack.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kelmar::test_support {

class JackServer {
public:
    JackServer() : name_("kelmar-test-" + std::to_string(getpid()))
    {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
            execlp("jackd", "jackd", "-n", name_.c_str(), "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "2048",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        // Ready once a client can join it (at most 10 s).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            jack_status_t status;
            if (jack_client_t* c = jack_client_open("kelmar-probe", JackNoStartServer, &status)) {
                jack_client_close(c);
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~JackServer()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace kelmar::test_support
