// What the HC ROP implementation files share and nothing else includes.
#pragma once

#include "transport/hcrop.hpp"

#include "core/clock.hpp"
#include "core/host_lookup.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kelmar {

using HcRopTcp = asio::ip::tcp;

struct HcRopLink {
    std::string auth;        // the digest value; empty until the login is done
    std::string session_id;  // empty until the session opens
    std::shared_ptr<HcRopTcp::socket> writer;  // the sending half of the connection
};

// The telemetry state and the readings, shared by the session, its reader and its
// telemetry task, so they outlive any of them.
struct HcRopTelemetryShared {
    mutable std::mutex m;
    HcRopTelemetry telemetry;
    HcRopReadings readings;  // model_name is kept by the session
};

struct HcRopSession::Internals {
    Executor ex;
    std::string host;
    std::string user_name;
    std::string password;
    std::uint16_t port = kHcRopDefaultPort;
    std::weak_ptr<HcRopSession> self;
    // Looks names up in place of the system's resolver (tests); empty in the application.
    HostResolver lookup;

    BroadcastQueue<std::string> replies{256};

    AsyncMutex link_lock;
    std::optional<HcRopLink> link;  // guarded by link_lock

    mutable std::mutex ranges_m;
    std::map<std::string, HcRopRange, std::less<>> ranges;

    mutable std::mutex model_m;
    std::string model_name;

    std::mutex tasks_m;
    std::vector<TaskHandle> tasks;

    // The camera's address as the TCP connection reached it; telemetry is taken only
    // from there.
    std::mutex address_m;
    std::optional<asio::ip::address> camera_address;

    std::shared_ptr<HcRopTelemetryShared> telemetry = std::make_shared<HcRopTelemetryShared>();

    void add_task(TaskHandle h)
    {
        std::lock_guard lk(tasks_m);
        tasks.push_back(std::move(h));
    }
};

// Protocol waits of seconds follow the application clock, so tests can run them faster;
// at the normal speed they are real time.
inline std::chrono::steady_clock::duration hcrop_deadline(std::chrono::steady_clock::duration d)
{
    return app_clock().real(d);
}

// Takes messages from `rx` until one passes `test`, the deadline passes, the receiver
// falls behind or the queue closes (the last three answer nothing).
Async<std::optional<std::string>> hcrop_wait_for(BroadcastQueue<std::string>::Receiver& rx,
                                                std::function<bool(std::string_view)> test,
                                                std::chrono::steady_clock::duration deadline);

// Cuts the received stream into messages and hands each to every waiter.
Async<void> hcrop_reader_task(std::shared_ptr<HcRopTcp::socket> read_half, BroadcastQueue<std::string> sender,
                              std::shared_ptr<HcRopTelemetryShared> readings);
// Picks the red gain, blue gain and pedestal answers out of one camera message.
void hcrop_note_answers(std::string_view message, HcRopTelemetryShared& shared);
Async<void> hcrop_keepalive_task(std::weak_ptr<HcRopSession> session);
// Learns the ranges of "Irs", "RGain", "BGain" and "MPed".
Async<void> hcrop_learn_ranges(HcRopSessionPtr session);
// Registers the session with the shared telemetry socket (opening it when needed) and
// spawns its telemetry task; on failure records the error and goes on.
Async<void> hcrop_start_telemetry(HcRopSessionPtr session);

// A signed 32-bit decimal number with white space around it, or nothing.
std::optional<std::int32_t> hcrop_parse_i32(std::string_view text);

}  // namespace kelmar
