// The page compiled into the application: "/" serves the document with its app element,
// and every file unpacks.
#include "platform/page_assets.hpp"
#include "platform/shell.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

TEST(CompiledPage, ServesTheDocumentAndEveryFileUnpacks)
{
    const auto assets = compiled_page_assets();
    const PageAsset* index = find_page_asset(assets, "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "/index.html");
    auto html = decompress_page_asset(*index);
    ASSERT_TRUE(html.ok());
    EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_NE(html->find("<title>Kelmar</title>"), std::string::npos);
    EXPECT_EQ(find_page_asset(assets, "/index.html#recording"), index);
    for (const auto& a : assets) EXPECT_TRUE(decompress_page_asset(a).ok()) << a.path;
}

}  // namespace
}  // namespace kelmar
