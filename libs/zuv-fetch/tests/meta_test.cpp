// The side file: its exact form, what reads as one, and when its bytes are the server's file.
#include <gtest/gtest.h>

#include "http.hpp"
#include "zuv/test/support.hpp"

using zuv_fetch::http::Meta;

// A side file holds four lines, each ending in a line feed: the marker "zuv-fetch 1", the URL, the
// validator and the size. An absent field is stored as an empty line. It is written next to the
// part under the part's name plus ".meta".
TEST(Meta, StoresFourLinesAndReadsThemBack) {
    zuv_test::TempDir dir;
    const auto part = dir / "v.mp4.part";
    const Meta meta{.size = 10000, .url = "http://127.0.0.1:8/v.mp4", .validator = "\"e1\""};
    ASSERT_TRUE(meta.store(part));
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"),
              "zuv-fetch 1\nhttp://127.0.0.1:8/v.mp4\n\"e1\"\n10000\n");
    EXPECT_EQ(Meta::load(part), meta);

    const Meta bare{.size = std::nullopt, .url = "http://h/", .validator = std::nullopt};
    ASSERT_TRUE(bare.store(part));  // replaces the longer content
    EXPECT_EQ(zuv_test::read_file(dir / "v.mp4.part.meta"), "zuv-fetch 1\nhttp://h/\n\n\n");
    EXPECT_EQ(Meta::load(part), bare);

    // Loading from a part that has no side file gives nullopt, not an error.
    EXPECT_EQ(Meta::load(dir / "missing.part"), std::nullopt);
    auto failed = meta.store(dir / "no-folder" / "v.part");
    ASSERT_FALSE(failed);
    // The error names the side file's path, not the part's.
    EXPECT_EQ(failed.error().text(),
              (dir / "no-folder" / "v.part.meta").string() + ": No such file or directory");
}

TEST(Meta, ParsesOnlyWellFormedSideFiles) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<Meta> meta;
    };
    // These cases show what parse accepts. The marker line must match exactly: a version other
    // than 1, or a carriage return in it, rejects the file. Fewer than four lines, or a byte that
    // is not UTF-8, also rejects it. Carriage returns on the other lines are dropped, and lines
    // after the fourth are ignored. A size with a leading '+' is read, but one with a trailing
    // space or a minus sign only becomes an absent size; the rest of the file still parses.
    const Case cases[] = {
        {.name = "full", .content = "zuv-fetch 1\nu\nv\n5\n", .meta = Meta{5, "u", "v"}},
        {.name = "no final line feed", .content = "zuv-fetch 1\nu\nv\n5", .meta = Meta{5, "u", "v"}},
        {.name = "carriage returns dropped",
         .content = "zuv-fetch 1\nu\r\nv\r\n5\r\n",
         .meta = Meta{5, "u", "v"}},
        {.name = "plus sign", .content = "zuv-fetch 1\nu\n\n+5\n", .meta = Meta{5, "u", std::nullopt}},
        {.name = "bad size is absent",
         .content = "zuv-fetch 1\nu\nv\n5 \n",
         .meta = Meta{std::nullopt, "u", "v"}},
        {.name = "negative size is absent",
         .content = "zuv-fetch 1\nu\nv\n-5\n",
         .meta = Meta{std::nullopt, "u", "v"}},
        {.name = "further lines ignored",
         .content = "zuv-fetch 1\nu\nv\n5\nmore\n",
         .meta = Meta{5, "u", "v"}},
        {.name = "only two lines", .content = "zuv-fetch 1\nu\nv\n", .meta = std::nullopt},
        {.name = "another version", .content = "zuv-fetch 2\nu\nv\n5\n", .meta = std::nullopt},
        {.name = "carriage return in the marker",
         .content = "zuv-fetch 1\r\nu\nv\n5\n",
         .meta = std::nullopt},
        {.name = "short", .content = "zuv-fetch 1", .meta = std::nullopt},
        {.name = "not UTF-8", .content = "zuv-fetch 1\nu\xFF\nv\n5\n", .meta = std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Meta::parse(c.content), c.meta) << c.name;
}

TEST(Meta, SameFileNeedsMatchingValidatorsOrSizes) {
    struct Case {
        const char* name;
        Meta stored;
        std::optional<std::string> validator;
        std::optional<std::uint64_t> total;
        bool same;
    };
    // The cases trace these rules. When both validators are present they must be equal, and a
    // stored size that is known must also equal the total. When either validator is absent, the
    // decision falls to the sizes, which must both be known and equal. Two absent validators with
    // an unknown total are never the same file.
    const Case cases[] = {
        {.name = "equal tags", .stored = {100, "u", "a"}, .validator = "a", .total = 100, .same = true},
        {.name = "equal tags, size unknown",
         .stored = {std::nullopt, "u", "a"},
         .validator = "a",
         .total = 9,
         .same = true},
        {.name = "equal tags, sizes differ",
         .stored = {100, "u", "a"},
         .validator = "a",
         .total = 101,
         .same = false},
        {.name = "different tags", .stored = {100, "u", "a"}, .validator = "b", .total = 100, .same = false},
        {.name = "no tags, equal sizes",
         .stored = {100, "u", std::nullopt},
         .validator = std::nullopt,
         .total = 100,
         .same = true},
        {.name = "one tag, equal sizes",
         .stored = {100, "u", "a"},
         .validator = std::nullopt,
         .total = 100,
         .same = true},
        {.name = "no tags, unknown total",
         .stored = {100, "u", std::nullopt},
         .validator = std::nullopt,
         .total = std::nullopt,
         .same = false},
        {.name = "no tags, different sizes",
         .stored = {100, "u", std::nullopt},
         .validator = std::nullopt,
         .total = 99,
         .same = false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stored.same_file(c.validator, c.total), c.same) << c.name;
}
