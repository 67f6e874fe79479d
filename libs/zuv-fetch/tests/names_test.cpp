// Safe file names, output paths, numbering and publication.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "zuv/base/utf8.hpp"
#include "zuv/fetch/paths.hpp"
#include "zuv/test/support.hpp"

namespace fs = std::filesystem;
using zuv_fetch::paths::numbered;
using zuv_fetch::paths::sanitize_filename;

namespace {

// Joins the pieces (appending, which keeps the optimiser's string warnings away).
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) out.append(p);
    return out;
}

}  // namespace

// Characters are mapped before trimming, so a leading tab or line feed becomes "_" and stays
// instead of being trimmed away. Spaces and dots are trimmed only at the ends, and a name left
// empty becomes "download". Device names get a leading underscore when the part before the first
// dot, ignoring trailing spaces, is such a name in any letter case.
TEST(SanitizeFilename, MapsTrimsAndRenamesDevices) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {.name = "reserved characters", .in = "a/b:c?.mp4", .out = "a_b_c_.mp4"},
        {.name = "all nine reserved", .in = "\"*/:<>?\\|x", .out = "_________x"},
        {.name = "tab inside", .in = "a\tb.mp4", .out = "a_b.mp4"},
        {.name = "C1 control",
         .in = "a\xC2\x85"
               "b",
         .out = "a_b"},
        {.name = "DEL",
         .in = "a\x7F"
               "b",
         .out = "a_b"},
        {.name = "non-ASCII stays", .in = "Café – 日本語 🎬.mp4", .out = "Café – 日本語 🎬.mp4"},
        {.name = "map before trim: leading tab", .in = "\tclip.mp4", .out = "_clip.mp4"},
        {.name = "map before trim: leading line feed", .in = "\nclip", .out = "_clip"},
        {.name = "leading spaces removed", .in = "   clip.mp4", .out = "clip.mp4"},
        {.name = "unicode white space trimmed", .in = "\u3000clip\u00A0", .out = "clip"},
        {.name = "only spaces and dots", .in = " . . ", .out = "download"},
        {.name = "empty", .in = "", .out = "download"},
        {.name = "trailing dots and spaces", .in = "name. . .", .out = "name"},
        {.name = "inner dot and space stay", .in = "a. b.c", .out = "a. b.c"},
        {.name = "CON.mp4", .in = "CON.mp4", .out = "_CON.mp4"},
        {.name = "com1", .in = "com1", .out = "_com1"},
        {.name = "lpt9.txt", .in = "lpt9.txt", .out = "_lpt9.txt"},
        {.name = "nul.tar.gz", .in = "nul.tar.gz", .out = "_nul.tar.gz"},
        {.name = "COM0 is no device", .in = "COM0.mp4", .out = "COM0.mp4"},
        {.name = "CONSOLE is no device", .in = "CONSOLE.mp4", .out = "CONSOLE.mp4"},
        {.name = "space before the dot", .in = "aux .txt", .out = "_aux .txt"},
        {.name = "malformed UTF-8 replaced",
         .in = "a\xFF"
               "b",
         .out = "a\uFFFD"
                "b"},
    };
    // Each failure is labelled with its case name, so one bad case does not hide the others.
    for (const Case& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.name;
}

// Long names are held to a 220-byte budget. An extension of up to 16 bytes is kept after the cut
// stem; a longer one is cut away with the rest.
TEST(SanitizeFilename, CutsLongNamesOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string in;
        std::string ending;     // the result ends with this
        std::size_t max_bytes;  // and is at most this long
        std::size_t min_bytes;
    };
    // A name of exactly the budget, 220 bytes, is the largest one that comes back unchanged.
    const std::string a220(220, 'a');
    const Case cases[] = {
        {.name = "exactly 220 stays", .in = a220, .ending = a220, .max_bytes = 220, .min_bytes = 220},
        {.name = "221 is cut", .in = cat({a220, "b"}), .ending = "a", .max_bytes = 220, .min_bytes = 220},
        {.name = "extension kept",
         .in = cat({std::string(296, 'v'), ".mp4"}),
         .ending = "v.mp4",
         .max_bytes = 220,
         .min_bytes = 220},
        {.name = "extension over 16 bytes is not kept",
         .in = cat({std::string(279, 'v'), ".", std::string(20, 'e')}),
         .ending = "v",
         .max_bytes = 220,
         .min_bytes = 220},
        {.name = "only dot first",
         .in = cat({".", std::string(299, 'x')}),
         .ending = "x",
         .max_bytes = 220,
         .min_bytes = 220},
        {.name = "cut stem loses trailing spaces and dots",
         .in = cat({std::string(210, 's'), " . .", std::string(90, ' '), "z.mp4"}),
         .ending = cat({std::string(210, 's'), ".mp4"}),
         .max_bytes = 214,
         .min_bytes = 214},
    };
    // Cut outputs are checked by ending and size bounds rather than exact text, so only the cut
    // rules are pinned. In the trailing-space case, 210 's' + " . ." + 90 spaces + "z.mp4" is 309
    // bytes. The stem gets 220 - 4 = 216 bytes: the 210 's', " . .", and two spaces. Trimming
    // leaves 210 's', and adding ".mp4" gives 214.
    for (const Case& c : cases) {
        const std::string out = sanitize_filename(c.in);
        EXPECT_TRUE(out.ends_with(c.ending)) << c.name << ": " << out;
        EXPECT_LE(out.size(), c.max_bytes) << c.name;
        EXPECT_GE(out.size(), c.min_bytes) << c.name;
    }

    // Multi-byte characters across the cut: always whole, at most 3 bytes short of the budget.
    for (const std::string ch : {"é", "日", "🎬"}) {
        // Padding of 0 to 3 bytes shifts where the multi-byte characters sit against the cut, so
        // the cut falls at each byte position inside a character.
        for (std::size_t pad = 0; pad < 4; ++pad) {
            std::string in(pad, 'p');
            while (in.size() < 300) in += ch;
            in += ".mp4";
            const std::string out = sanitize_filename(in);
            EXPECT_TRUE(zuv_base::utf8::valid(out)) << ch << " pad " << pad;
            EXPECT_TRUE(out.ends_with(".mp4")) << ch << " pad " << pad;
            EXPECT_LE(out.size(), 220u) << ch << " pad " << pad;
            // 217 is 220 minus 3, the most a dropped 4-byte character can leave unused when only
            // whole characters are kept.
            EXPECT_GE(out.size(), 217u) << ch << " pad " << pad;
        }
    }

    // The device underscore comes after the cut.
    const std::string device = sanitize_filename(cat({"CON.", std::string(300, 'x')}));
    // "CON." plus 300 'x' has a 300-byte extension, too long to keep. The name is cut to 220 bytes
    // and the underscore is added afterwards, giving 221. A device name can therefore exceed the
    // budget by one byte.
    EXPECT_EQ(device.size(), 221u);
    EXPECT_TRUE(device.starts_with("_CON.")) << device;
}

// The number goes before the last extension as std::filesystem splits it, so "a.tar.gz" numbers
// its ".tar" part. ".cfg" counts as a stem with no extension, and "a." has the extension ".". With
// n of 0 the path comes back unchanged.
TEST(Numbered, PutsTheNumberBeforeTheExtension) {
    struct Case {
        fs::path in;
        std::uint32_t n;
        fs::path out;
    };
    const Case cases[] = {
        {"/d/v.mp4", 0, "/d/v.mp4"},       {"/d/v.mp4", 2, "/d/v (2).mp4"},
        {"/d/.cfg", 2, "/d/.cfg (2)"},     {"/d/a.tar.gz", 2, "/d/a.tar (2).gz"},
        {"/d/README", 2, "/d/README (2)"}, {"/d/a.", 1, "/d/a (1)."},
        {"v.mp4", 1, "v (1).mp4"},
    };
    for (const Case& c : cases) EXPECT_EQ(numbered(c.in, c.n), c.out) << c.in << " " << c.n;
}

// Suffixes are appended to the whole last component, extension included, rather than replacing it.
// meta_path adds ".meta" the same way.
TEST(Suffixed, AppendsToTheLastComponent) {
    EXPECT_EQ(zuv_fetch::paths::suffixed("/d/video.mp4", ".part"), fs::path("/d/video.mp4.part"));
    EXPECT_EQ(zuv_fetch::paths::meta_path("/d/video.mp4.part"), fs::path("/d/video.mp4.part.meta"));
}

TEST(Sanitized, GivesAnAbsolutePathWithASafeName) {
    // Read once before the table, since the relative case's expectation is built from it.
    const fs::path cwd = fs::current_path();
    struct Case {
        const char* name;
        fs::path in;
        fs::path out;
    };
    // Only the last component is sanitised. Folder components, ".." included, pass through
    // untouched, and a trailing slash is dropped so the name before it is used.
    const Case cases[] = {
        {.name = "absolute", .in = "/d/a:b.mp4", .out = "/d/a_b.mp4"},
        {.name = "relative joins the working folder", .in = "sub/v.mp4", .out = cwd / "sub/v.mp4"},
        {.name = "dot-dot in the folder stays", .in = "/d/../e/v.mp4", .out = "/d/../e/v.mp4"},
        {.name = "trailing slash", .in = "/d/v.mp4/", .out = "/d/v.mp4"},
        {.name = "invalid UTF-8 name", .in = "/d/\xFFv", .out = "/d/\uFFFDv"},
        {.name = "name sanitised to download", .in = "/d/ .", .out = "/d/download"},
    };
    for (const Case& c : cases) {
        auto out = zuv_fetch::paths::sanitized(c.in);
        ASSERT_TRUE(out) << c.name << ": " << out.error().text();
        EXPECT_EQ(*out, c.out) << c.name;
    }
    // Each of these paths has an empty, "..", or root-only last component, so none of them yields
    // a file name to sanitise.
    for (const fs::path no_name : {"/", "/d/..", "", "..", "/d/v/.."}) {
        auto out = zuv_fetch::paths::sanitized(no_name);
        ASSERT_FALSE(out) << no_name;
        EXPECT_EQ(out.error().text(), "invalid request: output has no file name") << no_name;
    }
}

// A dangling link counts as existing, so the link itself is looked at and not its target. Only a
// missing entry gives false. Other failures, here a path through a regular file, come back as
// errors that name the path.
TEST(Exists, SeesDanglingLinksAndReportsOtherFailures) {
    zuv_test::TempDir dir;
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(zuv_fetch::paths::exists(dir / "dangling"), true);
    EXPECT_EQ(zuv_fetch::paths::exists(dir / "missing"), false);
    zuv_test::write_file(dir / "file", "x");
    auto through_file = zuv_fetch::paths::exists(dir / "file" / "below");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().text(), (dir / "file" / "below").string() + ": Not a directory");
}

// Each test starts with the part file holding "media".
class Publish : public ::testing::Test {
  protected:
    zuv_test::TempDir dir;
    fs::path src = dir / "v.mp4.part";
    void SetUp() override { zuv_test::write_file(src, "media"); }
};

// A regular file, a folder and a link each take a numbered name, so publishing moves on to "v
// (3).mp4". The planted link's target must still be absent afterwards, which shows the candidate
// was never opened through the link.
TEST_F(Publish, TakesTheFirstFreeName) {
    zuv_test::write_file(dir / "v.mp4", "old");
    fs::create_directory(dir / "v (1).mp4");
    fs::create_symlink(dir / "planted-target", dir / "v (2).mp4");
    auto out = zuv_fetch::paths::publish(src, dir / "v.mp4");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, dir / "v (3).mp4");
    EXPECT_EQ(zuv_test::read_file(*out), "media");
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4"), "old");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dir / "planted-target")) << "the planted link was followed";
}

// A missing source makes publish fail with an error naming the destination. The destination must
// not be left behind, and the fixture's own part must be unaffected.
TEST_F(Publish, FailedRenameRemovesTheEmptyCandidate) {
    auto out = zuv_fetch::paths::publish(dir / "missing.part", dir / "v.mp4");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), (dir / "v.mp4").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "v.mp4"));
    EXPECT_TRUE(fs::exists(src));
}

// Here the candidate cannot be created, because its parent is a regular file. The error names the
// candidate and the source part stays in place.
TEST_F(Publish, CreationFailureNamesTheCandidate) {
    zuv_test::write_file(dir / "file", "not a folder");
    auto out = zuv_fetch::paths::publish(src, dir / "file" / "v.mp4");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), (dir / "file" / "v.mp4").string() + ": Not a directory");
    EXPECT_TRUE(fs::exists(src));
}

// Deleting a part also deletes its ".meta" side file, and a second call on files already gone must
// not fail.
TEST(RemovePart, DeletesPartAndSideFileAndIgnoresMissingOnes) {
    zuv_test::TempDir dir;
    zuv_test::write_file(dir / "v.part", "x");
    zuv_test::write_file(dir / "v.part.meta", "y");
    zuv_fetch::paths::remove_part(dir / "v.part");
    EXPECT_FALSE(fs::exists(dir / "v.part"));
    EXPECT_FALSE(fs::exists(dir / "v.part.meta"));
    zuv_fetch::paths::remove_part(dir / "v.part");  // nothing left: no failure
}
