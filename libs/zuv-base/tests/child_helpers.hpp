#pragma once
// Running the test helper program (zuv-proc-helper, built next to the test binary) from the tests.

#include <string>
#include <vector>

#include "zuv/base/process.hpp"
#include "zuv/test/support.hpp"

namespace zuv_base_test {

inline std::string helper_path() {
    return (zuv_test::exe_dir() / "zuv-proc-helper").string();
}

// Spawn options that run the helper with these words: its mode, then the arguments of that mode.
inline zuv_base::SpawnOpts helper(std::vector<std::string> words) {
    zuv_base::SpawnOpts opts;
    opts.argv.push_back(helper_path());
    opts.argv.insert(opts.argv.end(), words.begin(), words.end());
    return opts;
}

// Reads the child's stdout until its first line is complete and returns it without the line feed; what
// follows the line is dropped. Empty when the output ends first.
inline std::string read_line(zuv_base::Child& child) {
    std::string text;
    zuv_base::CancelToken got_line;
    child.read_output(
        [&](std::span<const char> chunk) {
            text.append(chunk.data(), chunk.size());
            if (text.find('\n') != std::string::npos) got_line.cancel();
        },
        nullptr, got_line);
    const auto end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace zuv_base_test
