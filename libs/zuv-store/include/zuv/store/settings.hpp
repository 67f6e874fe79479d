#pragma once
// The settings the program reads from the store, by key, and the one definition of the limit of downloads
// at the same time, which the store's import, the engine and its stand-ins share.

#include <cstdint>
#include <string_view>

namespace zuv_store {

// Keys of the settings the program reads, as the legacy import writes them too.
inline constexpr std::string_view kOutputDirKey = "defaultOutputDir";
inline constexpr std::string_view kMaxConcurrentKey = "maxConcurrentDownloads";

// The limit of downloads at the same time: its default, and the range every stored or chosen value is
// kept within.
inline constexpr std::uint64_t kDefaultConcurrent = 3;
inline constexpr std::uint64_t kMinConcurrent = 1;
inline constexpr std::uint64_t kMaxConcurrent = 10;

}  // namespace zuv_store
