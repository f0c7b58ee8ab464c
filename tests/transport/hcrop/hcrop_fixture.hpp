// Shared set-up of the HC ROP tests: a run time, the telemetry socket on a loopback
// address with a free port, and the application clock back at normal speed afterwards.
#pragma once

#include "hcrop_camera/hcrop_camera.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "transport/hcrop.hpp"
#include "transport/hcrop_internal.hpp"
#include "eventually.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kelmar::test {

using test_support::eventually;

struct HcRopFixture : ::testing::Test {
    Runtime rt{2, 1};

    void SetUp() override { hcrop_set_telemetry_bind("127.0.0.1", 0); }
    void TearDown() override { app_clock().set_speed(1.0); }

    HcRopSessionPtr session_for(const sim::HcRopCamera& cam, std::string user = "admin",
                                std::string password = "secret")
    {
        return HcRopSession::create(rt.executor(), cam.address(), cam.control_port(), user, std::move(password));
    }

    // Runs an operation to its end from the test's thread.
    template <class T>
    T run(Async<T> op)
    {
        return test_support::run_task(rt, std::move(op));
    }

    Result<void> connect(const HcRopSessionPtr& s) { return run(hcrop_connect(s)); }
    void disconnect(const HcRopSessionPtr& s) { run(hcrop_disconnect(s)); }
};

// A name lookup in place of the system's: answers `address` at once, or, while `hold` is
// set, waits until `release` (at most 10 s) and fails. Its state is shared, so a lookup
// the session abandoned never outlives what it reads.
struct SlowLookup {
    struct State {
        std::string address = "127.0.0.1";
        std::atomic<bool> hold{false};
        std::atomic<bool> release{false};
        std::atomic<int> waiting{0};
    };
    std::shared_ptr<State> st = std::make_shared<State>();

    HostResolver fn() const
    {
        return [st = st](const std::string&) -> Result<std::vector<asio::ip::address>> {
            if (!st->hold.load()) return std::vector{asio::ip::make_address(st->address)};
            ++st->waiting;
            for (int i = 0; i < 5000 && !st->release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --st->waiting;
            return make_error("Temporary failure in name resolution");
        };
    }
    ~SlowLookup() { st->release = true; }
};

inline sim::HcRopCameraOptions camera_at(std::string address, bool telemetry = false)
{
    sim::HcRopCameraOptions o;
    o.address = std::move(address);
    o.telemetry = telemetry;
    return o;
}

}  // namespace kelmar::test
