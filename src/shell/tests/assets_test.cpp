// The page as the program serves it: every file decodes to the bytes of the page's build, with its type
// and the content-security policy; anything else is a 404 that carries the policy too.

#include "zuv/desktop/shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "embed.hpp"
#include "zuv/desktop/config.hpp"
#include "zuv/test/support.hpp"

namespace {

using namespace zuv_desktop::shell;
namespace config = zuv_desktop::config;
namespace fs = std::filesystem;

const fs::path kFixture = ZUV_FIXTURE_PAGE;

// Every response carries the program's policy (what it lets the page do is the window's page test).
void expect_policy(const Response& response, std::string_view what) {
    ASSERT_EQ(response.headers.size(), 1u) << what;
    EXPECT_EQ(response.headers[0].first, "Content-Security-Policy") << what;
    EXPECT_EQ(response.headers[0].second, config::kContentSecurityPolicy) << what;
}

TEST(PageFiles, EveryFileDecodesToTheBuildsBytes) {
    PageFiles page(kPageFiles);
    ASSERT_TRUE(page.check());
    struct Case {
        std::string path;
        fs::path file;
        std::string_view mime;
    } cases[] = {
        {"/index.html", "index.html", "text/html"},
        {"/", "index.html", "text/html"},
        {"/assets/index-fixture.js", "assets/index-fixture.js", "text/javascript"},
        {"/assets/index-fixture.css", "assets/index-fixture.css", "text/css"},
        {"/mascot.png", "mascot.png", "image/png"},
    };
    for (const Case& c : cases) {
        const Response response = page.get(c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.mime, c.mime) << c.path;
        EXPECT_EQ(response.body, zuv_test::read_file(kFixture / c.file)) << c.path;
        expect_policy(response, c.path);
        // Decoded once, then served from the same bytes.
        EXPECT_EQ(page.get(c.path).body.data(), response.body.data()) << c.path;
    }
    EXPECT_EQ(kPageFiles.size(), 4u);
    for (const Asset& asset : kPageFiles) EXPECT_LT(asset.brotli.size(), asset.size + 16) << asset.path;
}

TEST(PageFiles, AnythingElseIsNotFound) {
    PageFiles page(kPageFiles);
    for (const std::string path :
         {"", "/index.htm", "/INDEX.HTML", "/assets/", "/assets", "/assets/other.js", "/mascot.png/",
          "//index.html", "/assets/../index.html", "/favicon.ico", "index.html"}) {
        const Response response = page.get(path);
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(response.reason, "Not Found") << path;
        EXPECT_EQ(response.body, "Not Found") << path;
        expect_policy(response, path);
    }
    expect_policy(PageFiles::not_found(), "not_found");
}

TEST(PageFiles, ManyThreadsDecodeOnce) {
    PageFiles page(kPageFiles);
    std::vector<const char*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (auto& slot : seen)
            threads.emplace_back([&page, &slot] { slot = page.get("/assets/index-fixture.js").body.data(); });
    }
    for (const char* data : seen) EXPECT_EQ(data, seen[0]);
}

TEST(PageFiles, BrokenTablesAreRefused) {
    static const unsigned char kGarbage[] = {1, 2, 3, 4};
    const Asset no_index[] = {{"/mascot.png", "image/png", kGarbage, 4}};
    EXPECT_EQ(PageFiles(no_index).check(), std::unexpected(std::string("the page has no index.html")));
    const Asset twice[] = {{"/index.html", "text/html", kGarbage, 4},
                           {"/index.html", "text/html", kGarbage, 4}};
    EXPECT_EQ(PageFiles(twice).check(), std::unexpected(std::string("the page holds /index.html twice")));
    // A file that does not decode is never served as if it did.
    const Asset corrupt[] = {{"/index.html", "text/html", kGarbage, 4}};
    PageFiles page(corrupt);
    ASSERT_TRUE(page.check());
    const Response response = page.get("/index.html");
    EXPECT_EQ(response.status, 500);
    expect_policy(response, "corrupt");
}

TEST(PageFiles, CompressionRoundTrips) {
    // What zuv-embed writes is what the table decodes, for text and for binary bytes alike.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "function f" + std::to_string(i) + "() { return " + std::to_string(i * 7) + "; }\n";
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 2654435761u) >> 24);
    for (const auto& [bytes, is_text] :
         {std::pair{text, true}, std::pair{binary, false}, std::pair{std::string(), true}}) {
        auto packed = embed::compress(bytes, is_text);
        ASSERT_TRUE(packed) << packed.error();
        const auto* data = reinterpret_cast<const unsigned char*>(packed->data());
        const Asset table[] = {{"/index.html", "text/html", {data, packed->size()}, bytes.size()}};
        PageFiles page(table);
        EXPECT_EQ(page.get("/").body, bytes);
        EXPECT_EQ(page.get("/").status, 200);
    }
}

}  // namespace
