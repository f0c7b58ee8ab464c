// The kind features the page receives with the desk: exactly the page's test fixture (so
// the page's own tests run against what the back end sends), and only in the page's desk.
#include "desk/desk_json.hpp"
#include "desk/kind_features.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelmar {
namespace {

TEST(KindFeatures, AreThePagesFixtureKindByKind)
{
    std::ifstream in(KELMAR_PAGE_KINDS_FIXTURE, std::ios::binary);
    ASSERT_TRUE(in) << KELMAR_PAGE_KINDS_FIXTURE;
    std::stringstream text;
    text << in.rdbuf();
    const auto fixture = nlohmann::ordered_json::parse(text.str());
    const auto sent = kind_features_value();
    ASSERT_EQ(sent.size(), fixture.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], fixture[i]) << fixture[i]["kind"];
}

TEST(KindFeatures, TravelWithThePagesDeskOnly)
{
    const Desk desk = default_desk();
    auto page = nlohmann::ordered_json::parse(desk_for_page_json(desk));
    EXPECT_EQ(page["kinds"], kind_features_value());
    page.erase("kinds");
    EXPECT_EQ(page.dump(), nlohmann::ordered_json::parse(desk_to_json(desk)).dump());
    EXPECT_EQ(write_desk_json(desk).find("kinds"), std::string::npos);
}

}  // namespace
}  // namespace kelmar
