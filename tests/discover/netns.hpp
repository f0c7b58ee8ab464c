// Network namespaces for the discovery tests, which enumerate interfaces, scan networks
// and multicast: none of that may touch the machine's own network.
//
// The test program moves itself into a fresh network namespace before anything else runs
// (enter_private_network, from main), so every interface, address and socket of the tests
// exists only there. FarSide makes a second namespace, joined to the first by a veth pair,
// where the simulated cameras live with addresses of their own. Both namespaces are
// anonymous: they vanish with the test process, also when it fails or crashes, and their
// names cannot collide with those of a parallel run.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelmar::test_support {

// Called first thing in main(). Afterwards network_ready() tells whether the process is
// in a namespace of its own (false where namespaces cannot be made, with the reason).
void enter_private_network();
bool network_ready();
const std::string& network_unavailable_reason();
// True when the calling thread's network namespace is not the one the program started in.
bool in_private_network();

// Runs a program (by name on PATH) and waits; the exit status, or -1. Its output goes to
// the test's own output. With `ns_fd` >= 0 it runs inside that network namespace.
int run_program(const std::vector<std::string>& argv, int ns_fd = -1);
// `ip` with these arguments; throws with the command line when it fails.
void ip(const std::vector<std::string>& args, int ns_fd = -1);
// `ip -batch` with one command per line.
void ip_batch(const std::vector<std::string>& lines, int ns_fd = -1);

// A second namespace with a veth pair: `near_link` stays in the test's namespace,
// `far_link` goes into the far one. Both ends and the far loopback are up; no addresses.
class FarSide {
public:
    FarSide(std::string near_link, std::string far_link);
    ~FarSide();
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

    int fd() const { return fd_; }
    const std::string& near_link() const { return near_; }
    const std::string& far_link() const { return far_; }

    // Runs `f` on the calling thread inside the far namespace: sockets made there (and
    // threads started there) belong to it.
    void inside(const std::function<void()>& f) const;

private:
    int fd_ = -1;
    std::string near_;
    std::string far_;
};

}  // namespace kelmar::test_support
