#pragma once
// The installer's requests: the capped small download of the manifest and its signature, and the release
// download hashed on its way to disk.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zuv/base/cancel.hpp"
#include "zuv/net/http.hpp"
#include "zuv/ytdlp/install.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::detail {

inline constexpr std::size_t kSmallLimit = 1024 * 1024;

// The two clients of one update, made per call: both https only with at most five redirects; the small
// one limits each whole request.
struct UpdateClient {
    zuv_net::Client small;
    zuv_net::Client asset;

    [[nodiscard]] static std::expected<UpdateClient, Error> create(const install::Options& options);
};

// The whole body, at most 1 MiB ("manifest too large" beyond), or Http.
[[nodiscard]] std::expected<std::string, Error> fetch_small(UpdateClient& client, const std::string& url,
                                                            const zuv_base::CancelToken& token);

// Downloads `url` into `file` while hashing it; Checksum when the digest differs from `sha256`.
[[nodiscard]] std::expected<void, Error> fetch_asset(UpdateClient& client, const std::string& url,
                                                     const std::filesystem::path& file,
                                                     std::string_view sha256,
                                                     const zuv_base::CancelToken& token);

}  // namespace zuv_ytdlp::detail
