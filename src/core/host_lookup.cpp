#include "core/host_lookup.hpp"

#include "core/sync.hpp"
#include "core/worker_thread.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <netdb.h>
#include <sys/socket.h>

namespace kelmar {

namespace {

using Addresses = Result<std::vector<asio::ip::address>>;

// Shared by the waiting task and the lookup's thread: whichever leaves last frees it, so
// an abandoned lookup finishes into it unread.
struct PendingLookup {
    std::mutex m;
    std::optional<Addresses> answer;
    Notify done;

    void deliver(Addresses r)
    {
        {
            std::lock_guard lk(m);
            answer = std::move(r);
        }
        done.notify_one();
    }
};

}  // namespace

Result<std::vector<asio::ip::address>> system_resolve_host(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return make_error(::gai_strerror(rc));
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

Async<Result<std::vector<asio::ip::address>>> look_up_host(std::string host, HostResolver resolver)
{
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    if (!resolver) resolver = system_resolve_host;

    // A thread per lookup rather than a shared pool: a resolver that hangs holds only its
    // own thread, never the lookups of other cameras or the file work of the pool.
    auto st = std::make_shared<PendingLookup>();
    auto started = start_worker_thread("host-lookup", [st, resolver = std::move(resolver), host](std::stop_token) {
        try {
            st->deliver(resolver(host));
        } catch (const std::exception& e) {
            st->deliver(make_error(e.what()));
        }
    });
    if (!started) co_return make_error(started.error());
    // Never joined: a lookup that hangs is left to end on its own.
    started->let_go();
    co_await st->done.wait();
    std::lock_guard lk(st->m);
    co_return std::move(*st->answer);
}

}  // namespace kelmar
