// The open show: names, the JSON form, when "show-state" is emitted, and timestamps.
#include "desk/show_state.hpp"
#include "recording_event_sink.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

TEST(ShowState, NamesAndJson)
{
    // Only the last extension is dropped, so a.b.kshw gives "a.b". Trailing slashes and a final
    // dot are skipped to reach the name before them, while "..", the root and an empty path have
    // no usable name and give "Untitled".
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "Untitled"},
        {"/shows/a.b.kshw", "a.b"},
        {"/shows/.show", ".show"},
        {"/shows/plain", "plain"},
        {"/shows/", "shows"},
        {"/shows/Gala.kshw//", "Gala"},
        {"/shows/.", "shows"},
        {"/shows/..", "Untitled"},
        {"/", "Untitled"},
        {"", "Untitled"},
        {"relative/Night Show.kshw", "Night Show"},
        {"/shows/bad\xff.kshw", "bad\xEF\xBF\xBD"},
    };
    for (const auto& [path, name] : cases) {
        OpenShow show;
        // Left unset for the first case, so that no path and an empty path are both covered.
        if (path) show.path = *path;
        EXPECT_EQ(show_state_of(show).name, name) << path.value_or("(none)");
    }
    // The invalid byte is replaced in the path as well as in the name, as JSON text must be valid
    // Unicode.
    OpenShow show{std::filesystem::path("/s/x\xff.kshw"), true};
    EXPECT_EQ(show_state_to_json(show_state_of(show)), "{\"name\":\"x\xEF\xBF\xBD\",\"path\":\"/s/x\xEF\xBF\xBD.kshw\",\"dirty\":true}");
    EXPECT_EQ(show_state_to_json(show_state_of(OpenShow{})), R"({"name":"Untitled","path":null,"dirty":false})");
}

TEST(ShowState, Utf8Lossy)
{
    EXPECT_EQ(utf8_lossy("ok é"), "ok é");
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");          // one replacement for a cut sequence
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte
    // This is the encoded form of a surrogate, U+D800. A0 may not follow ED, so no valid sequence
    // begins and the three bytes are replaced one by one.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The sink is declared before the store that is given it, so it is built first and destroyed last.
struct ShowStoreTest : ::testing::Test {
    Runtime rt{2, 1};
    RecordingEventSink events;
    ShowStore store{events};
};

TEST_F(ShowStoreTest, DirtyIsAnnouncedOncePerCleanState)
{
    auto saved = block_on(rt.executor(), set_show_path(store, std::filesystem::path("/shows/Gala.kshw")));
    EXPECT_EQ(saved, (ShowState{"Gala", "/shows/Gala.kshw", false}));
    block_on(rt.executor(), mark_show_dirty(store));
    block_on(rt.executor(), mark_show_dirty(store));
    auto states = events.named("show-state");
    // Three calls give two events: one for the path and one for the first mark. The second mark
    // finds the show already dirty and emits nothing.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload, R"({"name":"Gala","path":"/shows/Gala.kshw","dirty":false})");
    EXPECT_EQ(states[1].payload, R"({"name":"Gala","path":"/shows/Gala.kshw","dirty":true})");

    // Setting the same path again still emits and clears the flag.
    auto again = block_on(rt.executor(), set_show_path(store, std::filesystem::path("/shows/Gala.kshw")));
    EXPECT_FALSE(again.dirty);
    EXPECT_EQ(events.named("show-state").size(), 3u);
    EXPECT_EQ(block_on(rt.executor(), show_state_command(store)), again);

    // A new show: no path, clean.
    auto untitled = block_on(rt.executor(), set_show_path(store, std::nullopt));
    EXPECT_EQ(untitled, (ShowState{"Untitled", std::nullopt, false}));
}

TEST(UtcTimestamp, Format)
{
    using namespace std::chrono;
    EXPECT_EQ(utc_timestamp_at(system_clock::time_point(seconds(1741338302))), "2025-03-07T09:05:02Z");
    // A time before 1970 is held at the epoch and not written as a negative date.
    EXPECT_EQ(utc_timestamp_at(system_clock::time_point(seconds(-86400))), "1970-01-01T00:00:00Z");
    // Fractions of a second are cut off, not rounded up.
    EXPECT_EQ(utc_timestamp_at(system_clock::time_point(milliseconds(999))), "1970-01-01T00:00:00Z");
    // Ten characters of date, the T, eight of time and the Z make 20.
    EXPECT_EQ(utc_timestamp_now().size(), 20u);
}

}  // namespace
}  // namespace kelmar
