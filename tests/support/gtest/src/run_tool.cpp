/*
 * Turns the result of run_program into a test check.
 */
#include "zuv/test/run_tool.hpp"

#include <gtest/gtest.h>

#include "zuv/test/support.hpp"

namespace zuv_test {

std::string run_tool(const std::vector<std::string>& argv) {
    auto out = run_program(argv);
    // The failure is non-fatal, so the caller then gets an empty string.
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(std::string());
}

}  // namespace zuv_test
