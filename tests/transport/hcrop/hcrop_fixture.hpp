// Shared set-up of the HC ROP tests: a run time, the telemetry socket on a loopback
// address with a free port, and the application clock back at normal speed afterwards.
#pragma once

#include "hcrop_camera/hcrop_camera.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "transport/hcrop.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelmar::test {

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

    // Polls `test` until it holds or `timeout` passes.
    template <class F>
    static bool eventually(F test, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!test()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

inline sim::HcRopCameraOptions camera_at(std::string address, bool telemetry = false)
{
    sim::HcRopCameraOptions o;
    o.address = std::move(address);
    o.telemetry = telemetry;
    return o;
}

}  // namespace kelmar::test
