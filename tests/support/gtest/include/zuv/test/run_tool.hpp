#pragma once
// A program a test runs for its fixtures or its checks.

#include <string>
#include <vector>

namespace zuv_test {

// Runs the program (`argv`, its path first) to its end and gives its standard output; fails the current
// test, with the program's error output, when it cannot start or does not succeed.
std::string run_tool(const std::vector<std::string>& argv);

}  // namespace zuv_test
