#pragma once
// Making sure a working yt-dlp is installed: the signed manifest is fetched and checked on every call, its
// build installed unless it already is, and the path of the executable to run returned.
//
// Layout of the tool folder (<data_dir>/tools/yt-dlp): `.lock` (locked for the whole call, so concurrent
// calls of any process take turns), `.newest` (the version installed last; an older manifest is refused)
// and one folder per build, named by its version, holding the executable and the marker `installed.json`
// that makes it count. The release downloads into an unnamed file in the tool folder, so nothing of it
// remains unless it was checked and installed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "zuv/base/cancel.hpp"
#include "zuv/base/clock.hpp"
#include "zuv/ytdlp/types.hpp"

namespace zuv_ytdlp::install {

// The platform key of the release in the manifest's assets.
inline constexpr std::string_view kPlatform = "linux-x64";

// The fixed time-outs of an update; tests shrink them or drive `clock`.
struct Options {
    // The HTTP client's.
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};   // longest wait for the next bytes
    std::chrono::milliseconds small_timeout{15'000};  // the whole manifest or signature request
    // The release's largest size: the largest builds (the standalone binaries) are about 35 MB, so this
    // leaves near four times room while a body without end cannot fill the data folder's file system.
    std::uint64_t max_release = 128 * 1024 * 1024;
    // Its lowest average rate (256 kbit/s), judged from `min_rate_grace` after the request on: a server
    // that drips cannot hold the tool folder's lock, and every tool job waiting for it, for hours.
    std::uint64_t min_rate = 32 * 1024;
    std::chrono::milliseconds min_rate_grace{60'000};
    // The installer's own, waited through `clock`.
    std::chrono::milliseconds lock_retry{100};         // pause between attempts at the folder lock
    std::chrono::milliseconds smoke_timeout{120'000};  // the trial run of a new build
    // Receives the line (with its line break) telling that a failed update fell back to an installed
    // build; empty writes it to standard error.
    std::function<void(std::string_view)> warn;
    zuv_base::Clock clock = zuv_base::Clock::system();
};

// The path of the yt-dlp executable to run, or the update's error when no installed build can stand in.
//
// Blocks the calling thread. When `token` fires during a wait (the lock, a request, the trial run) the call
// gives error::Cancelled at once, with no fallback; an archive extraction already under way runs to its end
// first, holding the lock. A result that is ready wins over a token that fires at the same moment.
[[nodiscard]] std::expected<std::filesystem::path, Error> ensure(const std::filesystem::path& data_dir,
                                                                 std::string_view manifest_url,
                                                                 std::string_view pubkey,
                                                                 const zuv_base::CancelToken& token,
                                                                 const Options& options = {});

}  // namespace zuv_ytdlp::install
