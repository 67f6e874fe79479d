/*
 * Mounts a size-limited tmpfs on a folder, keeping errno when refused, and lazily detaches it on
 * destruction; fill_but fills the disk with one filler file, then truncates it to free the
 * requested room.
 */
#include "zuv/test/small_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zuv_test {

SmallDisk::SmallDisk(std::filesystem::path at, std::string_view size) : at_(std::move(at)) {
    std::filesystem::create_directory(at_);
    const std::string options = "size=" + std::string(size);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = errno;
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

std::string SmallDisk::error() const {
    return std::strerror(error_);
}

void SmallDisk::fill_but(off_t left) const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    off_t size = 0;
    for (ssize_t n = 0; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    // Saved here because ftruncate and close can overwrite errno.
    const int error = errno;
    // E.g. 1048576 bytes written with left 256 are cut to 1048320; a left above what was written
    // empties the file.
    const bool cut = ::ftruncate(fd, size > left ? size - left : 0) == 0;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    ASSERT_TRUE(cut);
}

void SmallDisk::empty() const {
    std::filesystem::remove(at_ / "filler");
}

}  // namespace zuv_test
