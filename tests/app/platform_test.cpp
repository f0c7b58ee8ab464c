// The window-system-free parts of the shell.
#include "platform/shell.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace kelmar {
namespace {

TEST(LinkOpener, OnlyMailtoTelHttpAndHttps)
{
    const std::vector<std::string> schemes{"mailto", "tel", "http", "https"};
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/manual", true}, {"HTTP://example.org", true}, {"mailto:ops@example.org", true},
        {"tel:+4930123", true},               {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"kelmar://localhost/", false},       {"https:", false},              {"http:/x", false},
        {"", false},                          {":http", false},               {"ftp://example.org", false},
        {" https://example.org", false},
    };
    for (auto [url, ok] : cases) EXPECT_EQ(link_allowed(url, schemes), ok) << url;
}

TEST(PageFiles, ContentTypeByExtension)
{
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/index-BGJ3hz6P.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/index-CfuP68GH.CSS"), "text/css");
    EXPECT_EQ(content_type_for("/icons/32x32.png"), "image/png");
    EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(PageFiles, LookupAndDecompression)
{
    std::string body = "<!doctype html><div id=\"app\"></div>";
    std::vector<std::uint8_t> packed(256);
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                                      reinterpret_cast<const std::uint8_t*>(body.data()), &size, packed.data()));
    const PageAsset assets[] = {{"/index.html", packed.data(), size, body.size()},
                                {"/broken.js", packed.data(), size / 2, body.size()}};
    EXPECT_EQ(find_page_asset(assets, "/"), &assets[0]);
    EXPECT_EQ(find_page_asset(assets, "/index.html?x=1"), &assets[0]);
    EXPECT_EQ(find_page_asset(assets, "/missing.js"), nullptr);
    EXPECT_EQ(decompress_page_asset(assets[0]).value(), body);
    EXPECT_FALSE(decompress_page_asset(assets[1]).ok());
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesTheCallOpen)
{
    std::vector<std::pair<bool, std::string>> sent;
    auto sink = [&](bool ok, std::string text) { sent.emplace_back(ok, std::move(text)); };
    {
        CommandResponder r(sink);
        r.resolve("{\"a\":1}");
        r.reject("late");
        EXPECT_TRUE(r.answered());
    }
    { CommandResponder dropped(sink); }
    {
        CommandResponder r(sink);
        r.reject("Folder \"A\" is not there.");
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::make_pair(true, std::string("{\"a\":1}")));
    EXPECT_FALSE(sent[1].first);
    EXPECT_EQ(sent[2], std::make_pair(false, std::string(R"("Folder \"A\" is not there.")")));
}

// Texts and file names that are not UTF-8 (a camera's reply, a Linux file name): written
// with U+FFFD in place of the bad bytes, and the page's call is answered all the same.
TEST(Responder, TextsThatAreNotUtf8StillAnswerThePage)
{
    std::vector<std::pair<bool, std::string>> sent;
    {
        CommandResponder r([&](bool ok, std::string text) { sent.emplace_back(ok, std::move(text)); });
        EXPECT_NO_THROW(r.reject("Cannot open /shows/caf\xe9.kshw"));
        EXPECT_TRUE(r.answered());
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(false, std::string("\"Cannot open /shows/caf\xEF\xBF\xBD.kshw\"")));
}

TEST(FileDialogAnswer, NothingOneOrAllAndNamesThatAreNotUtf8)
{
    const std::vector<std::string> two{"/shows/Gala.kshw", "/shows/caf\xe9.kshw"};
    EXPECT_EQ(file_dialog_answer(std::nullopt, false), "null");
    EXPECT_EQ(file_dialog_answer(std::nullopt, true), "null");
    EXPECT_EQ(file_dialog_answer(std::vector<std::string>{}, false), "null");
    EXPECT_EQ(file_dialog_answer(std::vector<std::string>{}, true), "[]");
    EXPECT_EQ(file_dialog_answer(two, false), "\"/shows/Gala.kshw\"");
    EXPECT_EQ(file_dialog_answer(two, true), "[\"/shows/Gala.kshw\",\"/shows/caf\xEF\xBF\xBD.kshw\"]");
    EXPECT_EQ(file_dialog_answer(std::vector<std::string>{"/\xff"}, false), "\"/\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kelmar
