/*
 * Keeps the discovery tests off the machine's network by moving threads between network namespaces
 * and running `ip` in child processes. enter_private_network notes the namespace the program
 * started in, leaves it, and sets the flag and reason that tests read later. It has to come before
 * any thread is started, since unshare moves only the caller. FarSide makes a second namespace and
 * holds it by a descriptor, which the `ip` helpers hand to a child and inside() uses to switch the
 * calling thread there and back.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelmar::test_support {

namespace {

ino_t machine_namespace = 0;
bool ready = false;
std::string reason = "the program has not tried to make a network namespace";

// The inode number of the namespace file identifies the namespace. It is read through thread-self
// because threads of one process can be in different ones; 0 means it could not be read.
ino_t thread_namespace()
{
    struct stat st {};
    if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
    return st.st_ino;
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

}  // namespace

void enter_private_network()
{
    machine_namespace = thread_namespace();
    if (::unshare(CLONE_NEWNET) != 0) {
        reason = std::string("cannot make a network namespace (unshare: ") + std::strerror(errno) +
                 "); the discovery tests need root or CAP_SYS_ADMIN";
        return;
    }
    if (machine_namespace == 0 || thread_namespace() == machine_namespace) {
        reason = "the network namespace did not change";
        return;
    }
    ready = true;
    reason.clear();
    // A new namespace starts with its loopback down. This first command also shows whether `ip`
    // can be run at all, so its failure takes `ready` back.
    if (run_program({"ip", "link", "set", "lo", "up"}) != 0) {
        ready = false;
        reason = "cannot run ip (iproute2) in the test's network namespace";
    }
}

bool network_ready() { return ready; }
const std::string& network_unavailable_reason() { return reason; }
bool in_private_network() { return machine_namespace != 0 && thread_namespace() != machine_namespace; }

// The argument array is built before the fork, so the child only makes system calls until exec.
// Exit status 126 means the namespace could not be entered, 127 that the program could not be
// started; death by a signal gives -1.
int run_program(const std::vector<std::string>& argv, int ns_fd)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only the child changes namespace; the calling thread stays where it is.
        if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ip(const std::vector<std::string>& args, int ns_fd)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (run_program(argv, ns_fd) != 0) throw std::runtime_error("failed: " + joined(argv));
}

void ip_batch(const std::vector<std::string>& lines, int ns_fd)
{
    // mkstemp writes the final name into this array, so it cannot be a string constant.
    char path[] = "/tmp/kelmar-discover-ip-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // A short write counts as failure, so a truncated batch is not run.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const int rc = written ? run_program({"ip", "-batch", path}, ns_fd) : -1;
    ::unlink(path);
    if (rc != 0) throw std::runtime_error("ip -batch failed");
}

FarSide::FarSide(std::string near_link, std::string far_link) : near_(std::move(near_link)), far_(std::move(far_link))
{
    // The far namespace: made on this thread, its handle kept, then back to the near one.
    const int near_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (near_fd < 0) throw std::runtime_error("cannot open the test's namespace");
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(near_fd);
        throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
    }
    fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const bool back = ::setns(near_fd, CLONE_NEWNET) == 0;
    ::close(near_fd);
    if (!back) std::abort();  // the thread would stay in the wrong namespace
    // Checked only after the switch back, so the exception leaves the thread in the near
    // namespace.
    if (fd_ < 0) throw std::runtime_error("cannot open the far namespace");

    // Names the namespace through this process's descriptor table: the descriptor is
    // close-on-exec, so `ip` does not inherit it and needs a path.
    const std::string far_ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    ip({"link", "add", near_, "type", "veth", "peer", "name", far_, "netns", far_ns});
    ip({"link", "set", near_, "up"});
    ip({"link", "set", far_, "up"}, fd_);
    ip({"link", "set", "lo", "up"}, fd_);
}

FarSide::~FarSide()
{
    // Deleting one end deletes both; the namespace goes with its last handle.
    run_program({"ip", "link", "del", near_});
    if (fd_ >= 0) ::close(fd_);
}

void FarSide::inside(const std::function<void()>& f) const
{
    const int near_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (near_fd < 0 || ::setns(fd_, CLONE_NEWNET) != 0) {
        if (near_fd >= 0) ::close(near_fd);
        throw std::runtime_error("cannot enter the far namespace");
    }
    // Returns to the near namespace even when `f` throws. If that fails it aborts, since a
    // destructor cannot report it and later tests would run on the wrong side.
    struct Back {
        int fd;
        ~Back()
        {
            if (::setns(fd, CLONE_NEWNET) != 0) std::abort();
            ::close(fd);
        }
    } back{near_fd};
    f();
}

}  // namespace kelmar::test_support
