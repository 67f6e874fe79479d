// The process-wide reservation of partial-file names.
#include <mutex>
#include <set>

#include "io.hpp"
#include "text.hpp"
#include "zuv/base/try.hpp"
#include "zuv/fetch/paths.hpp"

namespace zuv_fetch::paths {
namespace {

// Reserved part names: canonical folder joined with the part's name, as lower-cased text.
struct Registry {
    std::mutex mutex;
    std::set<std::string> keys;
};

Registry& claimed() {
    // Created on first use and never destroyed, so a claim released during exit still finds it.
    static Registry* registry = new Registry;
    return *registry;
}

std::string key_of(const std::filesystem::path& folder, const std::filesystem::path& part) {
    return text::to_lower(text::path_text(folder / part.filename()));
}

// Whether either part of a candidate is left by somebody else.
std::expected<bool, Error> parts_foreign(const std::filesystem::path& media,
                                         const std::filesystem::path& audio) {
    auto media_foreign = is_foreign(media);
    if (!media_foreign || *media_foreign) return media_foreign;
    return is_foreign(audio);
}

}  // namespace

Claim::Claim(std::filesystem::path path, std::array<std::string, 2> keys)
    : path_(std::move(path)), keys_(std::move(keys)), held_(true) {}

Claim::Claim(Claim&& other) noexcept
    : path_(std::move(other.path_)),
      keys_(std::move(other.keys_)),
      held_(std::exchange(other.held_, false)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        keys_ = std::move(other.keys_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

Claim::~Claim() {
    release();
}

void Claim::release() noexcept {
    if (!held_) return;
    held_ = false;
    Registry& registry = claimed();
    std::lock_guard lock(registry.mutex);
    for (const std::string& key : keys_) registry.keys.erase(key);
}

std::expected<Claim, Error> claim(const std::filesystem::path& out) {
    std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : out;
    std::error_code ec;
    folder = std::filesystem::canonical(folder, ec);
    if (ec) return std::unexpected(Error::io(out.has_parent_path() ? out.parent_path() : out, ec));

    Registry& registry = claimed();
    // Held for the whole search, the side-file reads included: concurrent claims run one after the other.
    std::lock_guard lock(registry.mutex);
    for (std::uint32_t n = 0; n < UINT32_MAX; ++n) {
        const std::filesystem::path candidate = numbered(out, n);
        const std::filesystem::path media = suffixed(candidate, kMediaPartSuffix);
        const std::filesystem::path audio = suffixed(candidate, kAudioPartSuffix);
        if (ZUV_TRY(parts_foreign(media, audio))) continue;
        std::array<std::string, 2> keys = {key_of(folder, media), key_of(folder, audio)};
        if (registry.keys.contains(keys[0]) || registry.keys.contains(keys[1])) continue;
        registry.keys.insert(keys.begin(), keys.end());
        return Claim(candidate, std::move(keys));
    }
    return std::unexpected(Error::io(out, std::make_error_code(std::errc::file_exists)));
}

std::expected<bool, Error> is_foreign(const std::filesystem::path& part) {
    const std::filesystem::path side = meta_path(part);
    if (!ZUV_TRY(paths::exists(side))) return paths::exists(part);
    auto head = zuv_base::read_prefix(side, kMetaMarker.size());
    if (!head) return std::unexpected(Error::io(side, head.error()));
    return !kMetaMarker.starts_with(*head);
}

}  // namespace zuv_fetch::paths
