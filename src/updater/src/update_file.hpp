#pragma once
// The downloaded update: an unnamed file in the AppImage's own folder (O_TMPFILE), so that a download
// that is never installed leaves nothing behind, not even after a crash, and the install is one rename
// within the folder.

#include <sodium.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zuv/base/files.hpp"
#include "zuv/desktop/updater/updater.hpp"

namespace zuv_desktop::updater::detail {

class UpdateFile {
  public:
    // An empty unnamed file beside `target`.
    [[nodiscard]] static std::expected<UpdateFile, Error> create(const std::filesystem::path& target);

    // Appends and hashes.
    [[nodiscard]] std::expected<void, Error> write(std::span<const char> bytes);
    // The SHA-256 of everything written, in lower-case hexadecimal; call once, after the last write.
    [[nodiscard]] std::string digest();
    // Checks the whole file against a wrapped minisign signature.
    [[nodiscard]] std::expected<void, std::string> verify(std::string_view signature,
                                                          std::string_view pubkey) const;
    // Marks the file executable (0755) and syncs it to the disk.
    [[nodiscard]] std::expected<void, Error> seal();
    // Gives the file a temporary name in the folder, renames it over `target` and syncs the folder. On a
    // failure `target` is untouched.
    [[nodiscard]] std::expected<void, Error> replace(const std::filesystem::path& target);

  private:
    explicit UpdateFile(zuv_base::UniqueFd fd) : fd_(std::move(fd)) { crypto_hash_sha256_init(&hash_); }

    zuv_base::UniqueFd fd_;
    crypto_hash_sha256_state hash_{};
};

}  // namespace zuv_desktop::updater::detail
