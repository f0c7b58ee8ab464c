// The libsecret credential store against a real Secret Service (run through
// with-keyring.sh), and the in-memory store the other tests use.
#include "core/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelmar {
namespace {

TEST(SecretServiceStore, StoresReadsReplacesAndRemoves)
{
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("KELMAR_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "needs a D-Bus session (run through with-keyring.sh)";
    auto store = make_secret_service_store("com.orvaneworks.kelmar2.test");
    auto other = make_secret_service_store("com.orvaneworks.kelmar2.other");

    auto absent = store->get("camera-1");
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(*absent);

    ASSERT_TRUE(store->set("camera-1", "pä55 wörd"));
    ASSERT_TRUE(store->set("tally", "t"));
    auto got = store->get("camera-1");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "pä55 wörd");

    ASSERT_TRUE(store->set("camera-1", "second"));  // replaces, no second item
    EXPECT_EQ(*store->get("camera-1"), "second");

    // Entries are kept apart by service and by account.
    EXPECT_FALSE(*other->get("camera-1"));
    EXPECT_EQ(*store->get("tally"), "t");

    ASSERT_TRUE(store->remove("camera-1"));
    EXPECT_FALSE(*store->get("camera-1"));
    EXPECT_TRUE(store->remove("camera-1"));  // removing an absent entry succeeds
    EXPECT_EQ(*store->get("tally"), "t");
}

// Run by a second CTest entry with a bus address that leads nowhere.
TEST(SecretServiceStore, FailsAsAValueWithoutASecretService)
{
    if (!std::getenv("KELMAR_NO_SECRET_SERVICE")) GTEST_SKIP() << "run without a Secret Service";
    auto store = make_secret_service_store("com.orvaneworks.kelmar2.test");
    auto got = store->get("camera-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("The credential store failed: ", 0), 0u) << got.error();
    auto set = store->set("camera-1", "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().rfind("The credential store failed: ", 0), 0u) << set.error();
    EXPECT_FALSE(store->remove("camera-1"));
}

TEST(MemoryCredentialStore, FailingMode)
{
    MemoryCredentialStore m;
    ASSERT_TRUE(m.set("a", "1"));
    m.set_failing(true);
    EXPECT_FALSE(m.get("a"));
    EXPECT_FALSE(m.set("a", "2"));
    EXPECT_FALSE(m.remove("a"));
    m.set_failing(false);
    EXPECT_EQ(*m.get("a"), "1");
}

}  // namespace
}  // namespace kelmar
