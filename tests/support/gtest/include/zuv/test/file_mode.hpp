#pragma once
// A file's permission bits, as the tests of installed and replaced programs check them.

#include <filesystem>

namespace zuv_test {

// Permission bits of a file (type bits removed); fails the current test when the file cannot be read.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace zuv_test
