// The camera host lookup in the desk: which slots have the camera HTTP interface.
#include "app/app_state.hpp"
#include "app/camera_host.hpp"
#include "fake_app.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

// Fills six slots with different mixes of kind, enabled flag and host, then asks the lookup for
// every index in turn and compares the host or the empty answer. The desk is filled under its
// lock, which is let go before the lookups run, because they need it themselves.
TEST(CameraHostLookup, OnlyEnabledObsbotTail2SlotsWithAHostAnswer)
{
    test_support::FakeAppHandle app;
    ASSERT_TRUE(test_support::setup_for_test(app).ok());
    auto state = app.try_state<AppState>();
    ASSERT_TRUE(state);
    {
        auto desk = state->desk().try_lock();
        ASSERT_TRUE(desk);
        auto set = [&](std::size_t i, ProtocolKind kind, bool enabled, std::string host) {
            (*desk)->channels[i].protocol_kind = kind;
            (*desk)->channels[i].is_enabled = enabled;
            (*desk)->channels[i].host = std::move(host);
        };
        set(0, ProtocolKind::obsbotTail2, true, " 10.0.0.5 ");
        set(1, ProtocolKind::obsbotTail2, false, "10.0.0.6");
        set(2, ProtocolKind::obsbotTailAir, true, "10.0.0.7");
        set(3, ProtocolKind::genericVisca, true, "10.0.0.8");
        set(4, ProtocolKind::obsbotTail2, true, "  ");
        set(5, ProtocolKind::obsbotTail2, true, "cam-6.local:8080");
    }
    // There are ten entries for eight slots: 8 and 9 are past the end and must answer nothing.
    // Slot 0 loses its spaces, slot 4 has only spaces and counts as having no host, and slot 5
    // keeps its port.
    const std::optional<std::string> expected[] = {"10.0.0.5", std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, "cam-6.local:8080", std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(block_on(app.runtime().executor(), http_camera_host(*state, i)), expected[i]) << i;
    // The lock is free again afterwards.
    EXPECT_TRUE(state->desk().try_lock());
}

}  // namespace
}  // namespace kelmar
