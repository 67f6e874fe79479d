#pragma once
// Versions of downloaded programs (the video tool's builds, the program's own releases): dot-separated
// unsigned numbers (2024.10.22), compared piece by piece from the left; when one is the beginning of the
// other, the shorter is lower (1.2 < 1.2.0). 1.2 and 01.2 are equal.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zuv_sign {

class Version {
  public:
    // The text read untrimmed: every piece non-empty, ASCII digits only, at most 2^64 - 1.
    [[nodiscard]] static std::optional<Version> parse(std::string_view text);

    friend auto operator<=>(const Version&, const Version&) = default;
    friend bool operator==(const Version&, const Version&) = default;

  private:
    explicit Version(std::vector<std::uint64_t> pieces) : pieces_(std::move(pieces)) {}
    std::vector<std::uint64_t> pieces_;
};

}  // namespace zuv_sign
