/*
 * Reads a file's stat mode masked to 07777; a failed stat records a test failure and yields 0.
 */
#include "zuv/test/file_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zuv_test {

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace zuv_test
