#pragma once
// The updater's requests and its downloaded file, on the signed-download library, in the updater's words.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zuv/desktop/updater/updater.hpp"
#include "zuv/sign/download.hpp"

namespace zuv_desktop::updater::detail {

// The manifest and its signature are small; anything longer is refused.
inline constexpr std::size_t kSmallLimit = 1024 * 1024;

// https only, at most five redirects, only a 200 answer counts. With `file`, the update file's limits
// (its stall time-out, size and rate) apply; without, each request has no limit of its own.
[[nodiscard]] std::expected<zuv_sign::Fetcher, Error> make_fetcher(const zuv_base::Clock& clock,
                                                                   const Options* file);

// A failure of a signed download; `folder` is where the update file was to be made.
[[nodiscard]] Error from_download(zuv_sign::Error error, const std::filesystem::path& folder);

}  // namespace zuv_desktop::updater::detail
