#pragma once
// Fixtures of the video-tool manager's tests: the signing fixtures, zip archives built entry by entry, and
// small file helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/test/run_tool.hpp"
#include "zuv/test/sign/keys.hpp"

namespace zuv_ytdlp::test {

// The signing fixtures and the program runner, by the names the tool manager's tests use.
using zuv_sign::test::base64;
using zuv_sign::test::sha256_hex;
using zuv_sign::test::SigForm;
using zuv_sign::test::SigningKey;
using zuv_test::run_tool;

struct ZipEntry {
    std::string name;  // stored bytes, as given
    std::string data;
    std::optional<std::uint32_t> unix_mode;  // st_mode with type bits (S_IFREG | 0755, S_IFLNK | 0777 …)
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// True while some process of the group runs; a killed process that init has not reaped yet counts as gone.
bool group_alive(int group);

// How many descriptors of process `pid` are open on `path`.
int open_count(int pid, const std::filesystem::path& path);

}  // namespace zuv_ytdlp::test
