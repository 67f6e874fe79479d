#pragma once
// The installer's requests: the capped small download of the manifest and its signature, and the release
// download, hashed on its way into an unnamed file in the tool folder.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zuv/base/cancel.hpp"
#include "zuv/sign/download.hpp"
#include "zuv/ytdlp/install.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::detail {

inline constexpr std::size_t kSmallLimit = 1024 * 1024;

// The requests of one update, made per call: https only with at most five redirects, the installer's
// connect and read time-outs, and a limit on each whole small request.
class UpdateClient {
  public:
    [[nodiscard]] static std::expected<UpdateClient, Error> create(const install::Options& options);

    // The whole body, at most 1 MiB ("manifest too large" beyond), or Http.
    [[nodiscard]] std::expected<std::string, Error> fetch_small(const std::string& url,
                                                                const zuv_base::CancelToken& token);
    // The release in an unnamed file in `folder`; Checksum when its digest differs from `sha256`.
    [[nodiscard]] std::expected<zuv_sign::Download, Error> fetch_asset(const std::string& url,
                                                                       const std::filesystem::path& folder,
                                                                       std::string_view sha256,
                                                                       const zuv_base::CancelToken& token);

  private:
    UpdateClient(zuv_sign::Fetcher fetcher, std::chrono::milliseconds small_timeout)
        : fetcher_(std::move(fetcher)), small_timeout_(small_timeout) {}

    zuv_sign::Fetcher fetcher_;
    std::chrono::milliseconds small_timeout_;
};

// A failure of a signed download in the installer's words.
[[nodiscard]] Error from_download(zuv_sign::Error error);

}  // namespace zuv_ytdlp::detail
