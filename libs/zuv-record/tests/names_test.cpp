// Base names, numbering, segment names, the back-off schedule, stream rotation and absolute paths.
#include <gtest/gtest.h>

#include <string>

#include "recorder.hpp"

using namespace std::chrono_literals;
using zuv_record::safe_name;

TEST(SafeName, MapsCollapsesTrimsAndGuardsDeviceNames) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The last three cases fix the 150-byte cut. 149 a's plus the two-byte é make 151, so é is
    // dropped whole. 148 a's plus é make exactly 150 and stay. 149 a's plus ':' make 150 once ':'
    // is a space, and that space is then trimmed, so the cut comes before the trim; "nul."
    // likewise shows the trim coming before the device guard.
    const Case cases[] = {
        {"\tmy   channel \n", "my channel"},
        {"a:b?c", "a b c"},
        {"one/two", "one two"},
        {"q\"*<>|\\x", "q x"},
        {"a\x01"
         "b\x7f"
         "c\xc2\x85"
         "d\xc2\x9f"
         "e",
         "a b c d e"},  // C0, DEL, NEL and C1 controls
        {std::string("a\0b", 3), "a b"},
        {"caf\xc3\xa9 \xe2\x80\x83 ok", "caf\xc3\xa9 ok"},  // an em space is white space too
        {"..  .name. ..", "name"},
        {" . . ", ""},
        {"...", ""},
        {"???", ""},
        {"", ""},
        {"con", "_con"},
        {"CON.txt", "_CON.txt"},
        {"Com1", "_Com1"},
        {"com1.stream", "_com1.stream"},
        {"COM10", "COM10"},
        {"lpt0", "_lpt0"},
        {"LPT", "LPT"},
        {"aux", "_aux"},
        {"nul.", "_nul"},
        {"prn x", "prn x"},
        {"CONSOLE", "CONSOLE"},
        {"COMA", "COMA"},
        {std::string(200, 'a'), std::string(150, 'a')},
        {std::string(149, 'a') + "\xc3\xa9" + "bbb",
         std::string(149, 'a')},  // the two-byte letter does not fit
        {std::string(148, 'a') + "\xc3\xa9" + "bbb", std::string(148, 'a') + "\xc3\xa9"},
        {std::string(149, 'a') + ":" + "b", std::string(149, 'a')},  // a mapped space fits, then trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.want) << '"' << c.in << '"';
}

// A count of 0 leaves the base as it is; any other count appends " (n)", even to an empty base.
// Segment numbers are padded to four digits and widen past 9999.
TEST(Numbering, BaseNamesAndSegments) {
    EXPECT_EQ(zuv_record::numbered("live", 0), "live");
    EXPECT_EQ(zuv_record::numbered("live", 3), "live (3)");
    EXPECT_EQ(zuv_record::numbered("", 1), " (1)");
    EXPECT_EQ(zuv_record::segment_name(1), "seg_0001.ts");
    EXPECT_EQ(zuv_record::segment_name(42), "seg_0042.ts");
    EXPECT_EQ(zuv_record::segment_name(9999), "seg_9999.ts");
    EXPECT_EQ(zuv_record::segment_name(10000), "seg_10000.ts");
}

// The expected delays follow base × 2^(larger count − 1), with a count of 0 treated as 1, capped
// at the maximum. Failures 5 gives 2 s × 16 = 32 s, cut to 30 s; counts 3 and 1 give 2 s × 4 = 8 s
// in either order.
TEST(Backoff, DoublesFromTheLargerCountUpToTheMaximum) {
    struct Case {
        std::uint32_t failures;
        std::uint32_t not_live;
        zuv_record::Duration want;
    };
    const Case cases[] = {
        {0, 0, 2s},   {1, 0, 2s}, {2, 0, 4s}, {3, 0, 8s}, {4, 0, 16s}, {5, 0, 30s},
        {19, 0, 30s}, {0, 1, 2s}, {0, 2, 4s}, {3, 1, 8s}, {1, 3, 8s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zuv_record::backoff(2s, 30s, c.failures, c.not_live), c.want)
            << c.failures << "/" << c.not_live;

    // The exponent stops at 16; a product beyond the duration's range gives the maximum.
    EXPECT_EQ(zuv_record::backoff(1ns, 24h, 40, 0), 65536ns);
    // A count near the top of uint32 gives the same 65536 ns as 40, so the exponent is capped
    // before it is applied.
    EXPECT_EQ(zuv_record::backoff(1ns, 24h, 4'000'000'000U, 0), 65536ns);
    EXPECT_EQ(zuv_record::backoff(zuv_record::Duration::max() / 2, 1h, 3, 0), 1h);
    // 2500 ms × 2 = 5 s: a base that is not a whole number of seconds is kept exactly.
    EXPECT_EQ(zuv_record::backoff(2500ms, 1h, 2, 0), 5s);
}

TEST(Rotation, MovesTheStreamAtTheShortCountToTheFront) {
    using zuv_record::Stream;
    auto stream = [](std::string url) { return Stream{.url = std::move(url), .type = {}, .headers = {}}; };
    const std::vector<Stream> three{stream("a"), stream("b"), stream("c")};
    auto urls = [](const std::vector<Stream>& streams) {
        std::string out;
        for (const auto& s : streams) out += s.url;
        return out;
    };
    EXPECT_EQ(urls(zuv_record::rotated(three, 0)), "abc");
    // Count 2 on three streams puts the third first; count 4 wraps to 4 mod 3 = 1.
    EXPECT_EQ(urls(zuv_record::rotated(three, 2)), "cab");
    EXPECT_EQ(urls(zuv_record::rotated(three, 4)), "bca");
    // An empty list gives an empty list whatever the count.
    EXPECT_TRUE(zuv_record::rotated({}, 5).empty());
}

TEST(AbsolutePath, LexicalOnly) {
    const auto cwd = std::filesystem::current_path();
    // Only "." parts, doubled separators and a trailing separator are removed; ".." is kept, since
    // dropping it without asking the file system could name another place when a part is a
    // symbolic link. Relative paths are joined to the current directory.
    EXPECT_EQ(*zuv_record::absolute_lexically("/a/./b//c/"), "/a/b/c");
    EXPECT_EQ(*zuv_record::absolute_lexically("/a/../b"), "/a/../b");
    EXPECT_EQ(*zuv_record::absolute_lexically("x/./y"), cwd / "x/y");
    EXPECT_EQ(*zuv_record::absolute_lexically("no-such-link/.."), cwd / "no-such-link/..");
}
