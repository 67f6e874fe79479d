#pragma once
// A small tmpfs mounted on a folder, for writes that must meet a full disk. Mounting needs the right to
// (root, or CAP_SYS_ADMIN); `mounted` tells whether it was granted, and a test without it skips.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zuv_test {

class SmallDisk {
  public:
    // Creates the folder `at` and mounts a tmpfs of `size` ("1m", "256k") on it.
    explicit SmallDisk(std::filesystem::path at, std::string_view size = "1m");
    ~SmallDisk();  // unmounts (lazily, so a file still open does not keep it)
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool mounted() const noexcept { return mounted_; }
    // Why it could not be mounted.
    [[nodiscard]] std::string error() const;
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return at_; }

    // Fills the disk up but for `left` bytes, with one file that `empty` removes; fails the test when
    // the disk cannot be filled.
    void fill_but(off_t left) const;
    void empty() const;

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace zuv_test
