#pragma once
// Fixtures of the video-tool manager's tests: throw-away minisign keys made with the real `minisign`
// program, zip archives built entry by entry, and small file helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_ytdlp::test {

// Runs a program to its end; fails the current test when it cannot start or exits unsuccessfully.
std::string run_tool(const std::vector<std::string>& argv);

// Standard base64 of `bytes`, with padding.
std::string base64(std::string_view bytes);

enum class SigForm { Prehashed, Legacy };

// A key pair made with `minisign -G` in `dir` (no password).
class SigningKey {
  public:
    explicit SigningKey(std::filesystem::path dir);

    // The public key file's text, base64-wrapped as the program is configured with it.
    [[nodiscard]] std::string public_key() const;
    // The signature file's text for `data`, base64-wrapped as the update server serves it.
    [[nodiscard]] std::string sign(std::string_view data, SigForm form = SigForm::Prehashed,
                                   std::string_view trusted_comment = "timestamp:1700000000") const;
    // The signature file's text, unwrapped.
    [[nodiscard]] std::string sign_raw(std::string_view data, SigForm form,
                                       std::string_view trusted_comment) const;

  private:
    std::filesystem::path dir_;
};

struct ZipEntry {
    std::string name;  // stored bytes, as given
    std::string data;
    std::optional<std::uint32_t> unix_mode;  // st_mode with type bits (S_IFREG | 0755, S_IFLNK | 0777 …)
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Permission bits of a file (type bits removed).
unsigned mode_of(const std::filesystem::path& path);

// True while some process of the group runs; a killed process that init has not reaped yet counts as gone.
bool group_alive(int group);

// How many descriptors of process `pid` are open on `path`.
int open_count(int pid, const std::filesystem::path& path);

}  // namespace zuv_ytdlp::test
