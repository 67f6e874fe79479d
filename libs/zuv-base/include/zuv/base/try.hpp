#pragma once
// Early return for `std::expected`.
//
// `ZUV_TRY(expr)` evaluates `expr`, which gives a `std::expected<T, E>`. When it holds an error, the
// enclosing function returns `std::unexpected(error)` at once; otherwise the whole expression is the value
// (moved out of a temporary result, copied from a named one), or nothing for `std::expected<void, E>`:
//
//     auto fd = ZUV_TRY(open_cloexec(path, O_RDONLY));  // UniqueFd
//     ZUV_TRY(write_all(fd.get(), data));               // std::expected<void, std::error_code>
//
// The error is passed on unchanged, so the enclosing function's error type must be `E` or one that `E`
// converts to implicitly. Where the error is to become something else, write the check out by hand.
//
// The macro is a GCC statement expression (also understood by Clang), marked `__extension__` so that
// `-Wpedantic` accepts it. Each use names its result after `__COUNTER__`, so a `ZUV_TRY` inside another's
// argument shadows nothing. Keep it out of a braced initialiser after members that need destroying
// (`Pair{std::move(name), ZUV_TRY(...)}`): G++ does not destroy the members already built when the
// statement expression returns. Take the value into a variable first.

#include <expected>
#include <utility>

#define ZUV_TRY(...) ZUV_TRY_NAMED_(ZUV_TRY_CAT_(zuv_try_result_, __COUNTER__), __VA_ARGS__)

#define ZUV_TRY_CAT_(a, b) ZUV_TRY_CAT2_(a, b)
#define ZUV_TRY_CAT2_(a, b) a##b
#define ZUV_TRY_NAMED_(result, ...)                                                 \
    __extension__({                                                                 \
        auto&& result = (__VA_ARGS__);                                              \
        if (!result) [[unlikely]]                                                   \
            return std::unexpected(std::forward<decltype(result)>(result).error()); \
        *std::forward<decltype(result)>(result);                                    \
    })
