/*
 * Tests Version::parse and the ordering of its results. Versions are dot-separated decimal numbers
 * compared piece by piece as integers, and leading zeros are ignored. A version is lower than a
 * longer one with the same prefix, even when the extra piece is 0. Empty pieces, signs, spaces,
 * letters and pieces beyond the 64-bit unsigned range are refused.
 */
#include "zuv/sign/version.hpp"

#include <gtest/gtest.h>

namespace {

using zuv_sign::Version;

TEST(Version, OrdersPieceByPieceAsNumbers) {
    struct Case {
        const char* low;
        const char* high;
    };
    const Case cases[] = {
        {.low = "1.9", .high = "1.10"},
        {.low = "1.2", .high = "1.2.3"},
        {.low = "1.2", .high = "1.2.0"},
        {.low = "2024.10.1", .high = "2024.10.2"},
        {.low = "2023.12.31", .high = "2024.1.1"},
    };
    for (const auto& c : cases) {
        const auto low = Version::parse(c.low);
        const auto high = Version::parse(c.high);
        EXPECT_TRUE(low && high) << c.low << " " << c.high;
        if (!low || !high) continue;
        EXPECT_LT(*low, *high) << c.low << " < " << c.high;
        // "1.2" and "1.2.0" must differ, so equality counts the pieces as well as their values.
        EXPECT_NE(*low, *high) << c.low << " != " << c.high;
    }
    EXPECT_EQ(Version::parse("2024.01.02"), Version::parse("2024.1.2"));
    EXPECT_EQ(Version::parse("01.2"), Version::parse("1.2"));
}

TEST(Version, RefusesTextsThatAreNotVersions) {
    // "18446744073709551616" is one above the largest 64-bit unsigned value and must be refused
    // rather than wrap around.
    const char* not_versions[] = {
        "", ".1", "1.", "1..2", "1.a", "+1", "-1", "1 .2", " 1", "1\n", "18446744073709551616", "1.0x10",
    };
    for (const char* text : not_versions)
        EXPECT_FALSE(Version::parse(text).has_value()) << '"' << text << '"';
    // The largest 64-bit unsigned value is accepted as a piece; "0007" must equal 7.
    const auto largest = Version::parse("18446744073709551615.0007");
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest, Version::parse("18446744073709551615.7"));
    EXPECT_LT(Version::parse("18446744073709551614.7"), largest);
}

}  // namespace
