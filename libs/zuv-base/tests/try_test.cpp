// The early return for std::expected: values come out, errors leave the function unchanged.
#include "zuv/base/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

// Negative input fails with a text that names the value, so -4 gives "negative -4"; the tests
// below compare against these exact texts.
std::expected<int, std::string> number(int n) {
    if (n < 0) return std::unexpected("negative " + std::to_string(n));
    return n;
}

// A void result: ZUV_TRY on it stands alone as a statement and yields nothing, as in the checked
// lambda.
std::expected<void, std::string> check(bool ok) {
    if (!ok) return std::unexpected(std::string("not ok"));
    return {};
}

// The value of ZUV_TRY goes straight into make_unique, and the unique_ptr result is move-only.
std::expected<std::unique_ptr<int>, std::string> boxed(int n) {
    return std::make_unique<int>(ZUV_TRY(number(n)));
}

// reached counts calls that get past the first ZUV_TRY: sum(2,3) gives 1; sum(-1,3) returns before
// the increment, so it stays 1; sum(1,-4) increments to 2, then fails in the second ZUV_TRY.
TEST(Try, GivesTheValueOrReturnsTheErrorAtOnce) {
    int reached = 0;
    auto sum = [&](int a, int b) -> std::expected<int, std::string> {
        const int first = ZUV_TRY(number(a));
        ++reached;
        return first + ZUV_TRY(number(b));
    };
    EXPECT_EQ(sum(2, 3), 5);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(sum(-1, 3), std::unexpected("negative -1"));
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(sum(1, -4), std::unexpected("negative -4"));
    EXPECT_EQ(reached, 2);

    auto checked = [&](bool ok) -> std::expected<int, std::string> {
        ZUV_TRY(check(ok));
        return 7;
    };
    EXPECT_EQ(checked(true), 7);
    EXPECT_EQ(checked(false), std::unexpected("not ok"));
}

// unboxed dereferences a unique_ptr taken from a temporary result, which compiles only if the
// value is moved out; named is a const lvalue, so it is copied, and it still holds its 64
// characters afterwards.
TEST(Try, MovesATemporaryAndCopiesANamedResult) {
    auto unboxed = [](int n) -> std::expected<int, std::string> { return *ZUV_TRY(boxed(n)); };
    EXPECT_EQ(unboxed(4), 4);
    EXPECT_EQ(unboxed(-4), std::unexpected("negative -4"));

    const std::expected<std::string, std::string> named = std::string(64, 'x');
    auto copy = [&]() -> std::expected<std::string, std::string> { return ZUV_TRY(named); };
    EXPECT_EQ(copy(), named);
    EXPECT_EQ(*named, std::string(64, 'x'));
}

// twice(3) trace: the inner value is 3, and number(2) gives 2. twice(0): the inner value is 0,
// then number(-1) fails. twice(-2): the inner call fails first, so the outer number is never
// called.
TEST(Try, NestsAndConvertsTheErrorToTheCallersType) {
    auto twice = [](int n) -> std::expected<int, std::string> {
        return ZUV_TRY(number(ZUV_TRY(number(n)) - 1));
    };
    EXPECT_EQ(twice(3), 2);
    EXPECT_EQ(twice(0), std::unexpected("negative -1"));
    EXPECT_EQ(twice(-2), std::unexpected("negative -2"));

    // A text literal becomes the caller's std::string.
    auto literal = [](bool ok) -> std::expected<int, const char*> {
        if (!ok) return std::unexpected("refused");
        return 1;
    };
    // The callee's error type is const char* and the caller's is std::string, so the returned
    // error is converted on the way out.
    auto as_string = [&](bool ok) -> std::expected<int, std::string> { return ZUV_TRY(literal(ok)) + 1; };
    EXPECT_EQ(as_string(true), 2);
    EXPECT_EQ(as_string(false), std::unexpected(std::string("refused")));
}

}  // namespace
