// The embedder's check of a page build: exactly the four files of the page, or the build fails.

#include "embed.hpp"

#include <gtest/gtest.h>

#include "zuv/test/support.hpp"

namespace {

using namespace zuv_desktop::shell;
namespace fs = std::filesystem;

// A page build in a temporary folder, made of the listed files (a name ending in '/' is a folder).
struct Build {
    // The root that every listed name is resolved against; the tests hand its path to page_files.
    zuv_test::TempDir dir{"zuv-embed"};
    explicit Build(std::initializer_list<std::string_view> names) {
        for (const auto name : names) {
            // A trailing '/' makes an empty folder, as in the "a folder" case; nothing is written
            // into it.
            if (name.ends_with('/')) {
                fs::create_directories(dir / name);
            } else {
                // Parents are created first, so a nested name such as assets/x/b.js can be
                // written; that also creates the assets/x/ folder that the nested case expects to
                // see reported.
                fs::create_directories((dir / name).parent_path());
                // Each file's content is its own name, so assets/index-Bx9_a-1.js holds 23 bytes,
                // the size its generated table entry is checked for.
                zuv_test::write_file(dir / name, name);
            }
        }
    }
};

TEST(Embed, ThePagesFourFilesAreAccepted) {
    Build build{"index.html", "mascot.png", "assets/index-Bx9_a-1.js", "assets/index-C3d.css"};
    auto files = embed::page_files(build.dir.path());
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> paths;
    // The paths come back rooted at '/', and the expected list is in lexicographic order of those
    // paths.
    for (const auto& file : *files) paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/assets/index-Bx9_a-1.js", "/assets/index-C3d.css",
                                               "/index.html", "/mascot.png"}));

    // page_source turns the accepted list into source text; the checks look for one entry (path,
    // MIME type, data symbol, byte count) and for the kPageFiles constructor call over kTable.
    auto source = embed::page_source(*files);
    ASSERT_TRUE(source) << source.error();
    EXPECT_NE(source->find("{\"/assets/index-Bx9_a-1.js\", \"text/javascript\", kFile0, 23}"),
              std::string::npos)
        << *source;
    EXPECT_NE(source->find("zuv_desktop::shell::kPageFiles(kTable)"), std::string::npos);
}

TEST(Embed, AnyOtherSetFailsTheBuild) {
    // Every refusal must state the whole rule; the says text adds the part that broke.
    const std::string must = "must hold exactly index.html, one assets/*.js, one assets/*.css and mascot.png";
    struct Case {
        std::string_view name;
        std::initializer_list<std::string_view> files;
        std::string_view says;
    } cases[] = {
        {"no mascot", {"index.html", "assets/a.js", "assets/a.css"}, "missing: mascot.png"},
        {"no script", {"index.html", "mascot.png", "assets/a.css"}, "missing: one assets/*.js"},
        {"no style", {"index.html", "mascot.png", "assets/a.js"}, "missing: one assets/*.css"},
        {"no index", {"mascot.png", "assets/a.js", "assets/a.css"}, "missing: index.html"},
        {"two scripts",
         {"index.html", "mascot.png", "assets/a.js", "assets/b.js", "assets/a.css"},
         "not allowed: 2 files assets/*.js"},
        {"a source map",
         {"index.html", "mascot.png", "assets/a.js", "assets/a.js.map", "assets/a.css"},
         "not allowed: assets/a.js.map"},
        {"an icon",
         {"index.html", "mascot.png", "assets/a.js", "assets/a.css", "favicon.ico"},
         "not allowed: favicon.ico"},
        {"a folder",
         {"index.html", "mascot.png", "assets/a.js", "assets/a.css", "fonts/"},
         "not allowed: fonts/"},
        {"a nested script",
         {"index.html", "mascot.png", "assets/a.js", "assets/a.css", "assets/x/b.js"},
         "not allowed: assets/x/, assets/x/b.js"},
        {"an image in assets",
         {"index.html", "mascot.png", "assets/a.js", "assets/a.css", "assets/logo.png"},
         "not allowed: assets/logo.png"},
        {"a hidden file",
         {"index.html", "mascot.png", "assets/a.js", "assets/a.css", "assets/.b.js"},
         "not allowed: assets/.b.js"},
        {"a name with a space",
         {"index.html", "mascot.png", "assets/a b.js", "assets/a.css"},
         "not allowed: assets/a b.js"},
        {"the script at the top", {"index.html", "mascot.png", "a.js", "assets/a.css"}, "not allowed: a.js"},
    };
    // Each case gets a fresh Build, so each error comes from that case's tree alone.
    for (const Case& c : cases) {
        Build build(c.files);
        const auto files = embed::page_files(build.dir.path());
        ASSERT_FALSE(files) << c.name;
        EXPECT_NE(files.error().find(must), std::string::npos) << c.name << ": " << files.error();
        // A nested file reports its folder as well, joined by ", ".
        EXPECT_NE(files.error().find(c.says), std::string::npos) << c.name << ": " << files.error();
    }
    Build linked{"index.html", "mascot.png", "assets/a.js", "assets/a.css"};
    // A symlink named like a stylesheet adds a second *.css entry, and the build must be refused;
    // the error text is not checked here.
    fs::create_symlink("index.html", linked.dir / "assets" / "b.css");
    EXPECT_FALSE(embed::page_files(linked.dir.path()));
    // A root that does not exist fails too.
    EXPECT_FALSE(embed::page_files(linked.dir / "missing"));
}

}  // namespace
