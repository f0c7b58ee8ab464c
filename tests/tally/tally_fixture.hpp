// What the tally tests share: a run time, a hub whose notify records every snapshot, and
// waiting for a snapshot that passes a test.
#pragma once

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/tcp_keepalive.hpp"
#include "tally/hub.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelmar::test_support {

class SnapshotLog {
public:
    void add(TallySnapshot s)
    {
        {
            std::lock_guard lk(m_);
            all_.push_back(std::move(s));
        }
        cv_.notify_all();
    }
    std::vector<TallySnapshot> all() const
    {
        std::lock_guard lk(m_);
        return all_;
    }
    std::size_t size() const { return all().size(); }
    // True once a snapshot from index `from` on passes `test`.
    bool wait_for(const std::function<bool(const TallySnapshot&)>& test, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] {
            for (std::size_t i = from; i < all_.size(); ++i)
                if (test(all_[i])) return true;
            return false;
        });
    }
    bool wait_status(const std::string& status, std::size_t from = 0) const
    {
        return wait_for([&](const TallySnapshot& s) { return s.status == status; }, from);
    }
    // The client's status texts in order, repeats folded. The hub's own "Connecting…" is
    // left out: a client's first text can overtake it, and then it is never told.
    std::vector<std::string> client_statuses() const
    {
        std::vector<std::string> out;
        for (const auto& s : all())
            if (s.status != "Connecting\u2026" && (out.empty() || out.back() != s.status)) out.push_back(s.status);
        return out;
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<TallySnapshot> all_;
};

// A hub with the real clients on a run time of its own, the clock 20 times faster (the
// 3-second pause takes 150 ms, the 5-second limits 250 ms).
class TallyClientTest : public ::testing::Test {
protected:
    explicit TallyClientTest(TallyClientFactory clients = default_tally_client) : clients_(std::move(clients)) {}
    void SetUp() override { app_clock().set_speed(20); }
    void TearDown() override
    {
        apply_tally_config(*hub, TallyConfig{});  // stops the client
        hub.reset();
        app_clock().set_speed(1);
    }
    void apply(TallyKind kind, std::string host, std::uint16_t port)
    {
        apply_tally_config(*hub, TallyConfig{kind, std::move(host), port, ""});
    }
    // True once a snapshot from index `from` on holds exactly these states.
    bool wait_states(const TallyStates& want, std::size_t from = 0)
    {
        return log.wait_for([&](const TallySnapshot& s) { return s.states == want; }, from);
    }

    TallyClientFactory clients_;
    SnapshotLog log;
    // After what the client tasks touch, so that it ends (joining its threads) first.
    Runtime rt{2, 1};
    std::shared_ptr<TallyHub> hub = TallyHub::create(rt.executor(), [this](TallySnapshot s) { log.add(std::move(s)); }, clients_);
};

// How many of this process's connections to `address`:`port` (a simulated switcher) have
// the keep-alive that notices a switcher gone quiet for good; -1 when none is connected.
inline int keepalive_connections_to(const std::string& address, std::uint16_t port)
{
    int total = 0, kept = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (auto* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        char text[INET_ADDRSTRLEN] = {};
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port || !::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) || text != address)
            continue;
        int on = 0, idle = 0;
        len = sizeof on;
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        len = sizeof idle;
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        ++total;
        if (on == 1 && idle == kTcpKeepAliveIdleSeconds) ++kept;
    }
    ::closedir(dir);
    return total == 0 ? -1 : kept == total ? total : 0;
}

inline TallyStates states(std::initializer_list<std::pair<const char*, TallyState>> entries)
{
    TallyStates out;
    for (const auto& [k, v] : entries) out[k] = v;
    return out;
}

}  // namespace kelmar::test_support
