// A child process with piped standard input and output, for tests that drive a program
// (the simulated camera's program, oscdump). Everything is bounded in time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Passing it on gives the child the environment of
// the test.
extern char** environ;

namespace kelmar::test_support {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child; otherwise the child would
        // hold its own input open and never see its end. The copies made by dup2 below lose the
        // flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        // The pointers refer to the caller's strings, which outlive the spawn call. The first is
        // used as a path, without a PATH search.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    ~ChildProcess()
    {
        // Closing the input first gives a program that reads to the end the chance to leave by
        // itself. After half a second it is killed and reaped, so no zombie remains.
        close_stdin();
        if (pid_ > 0 && !wait_exit(std::chrono::milliseconds(500))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Turns false again once wait_exit has reaped the child.
    bool started() const { return pid_ > 0; }

    // The next line of its standard output, without the newline; nothing on timeout or end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout)
    {
        // One deadline for the whole call, so output without a newline can't extend it.
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Lines left from an earlier read are returned first, even with a zero timeout.
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void close_stdin()
    {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    void terminate()
    {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

    // True when it ended within the time; its exit status is then in exit_status().
    bool wait_exit(std::chrono::milliseconds timeout)
    {
        // Nothing left to wait for; repeated calls are fine.
        if (pid_ <= 0) return true;
        const auto until = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                pid_ = -1;
                return true;
            }
            ::usleep(5000);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // The raw value from waitpid, so an exit code of 3 reads as 768; use WIFEXITED and
    // WEXITSTATUS. It is -1 until the child is reaped.
    int exit_status() const { return status_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

}  // namespace kelmar::test_support
