#pragma once
// The settings the program reads from the store, by key, and the limit of downloads at the same time, which
// the store's import, the engine and its stand-ins share with the page (contract/limits.json).

#include <cstdint>
#include <string_view>

#include "zuv/contract/limits.hpp"

namespace zuv_store {

// Keys of the settings the program reads, as the legacy import writes them too.
inline constexpr std::string_view kOutputDirKey = "defaultOutputDir";
inline constexpr std::string_view kMaxConcurrentKey = "maxConcurrentDownloads";

// The limit of downloads at the same time: its default, and the range every stored or chosen value is
// kept within.
inline constexpr std::uint64_t kDefaultConcurrent = zuv_contract::max_concurrent::kDefault;
inline constexpr std::uint64_t kMinConcurrent = zuv_contract::max_concurrent::kMin;
inline constexpr std::uint64_t kMaxConcurrent = zuv_contract::max_concurrent::kMax;

}  // namespace zuv_store
