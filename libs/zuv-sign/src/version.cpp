/*
 * Reads dotted version text into unsigned 64-bit pieces, one per dot-separated part; ordering is
 * the defaulted comparison of the piece vectors.
 */
#include "zuv/sign/version.hpp"

#include <charconv>

namespace zuv_sign {
namespace {

std::optional<std::uint64_t> read_piece(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    // The digit loop refuses signs and spaces, so from_chars can then fail only on a value above
    // 2^64 - 1, such as 18446744073709551616.
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    std::vector<std::uint64_t> pieces;
    while (true) {
        // The text before the first dot, or all of it: "" fails at once, and "1.2." fails on its
        // empty last piece.
        const auto dot = text.find('.');
        const auto piece = read_piece(text.substr(0, dot));
        if (!piece) return std::nullopt;
        pieces.push_back(*piece);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return Version(std::move(pieces));
}

}  // namespace zuv_sign
