#pragma once
// Small helpers shared by the tests and the local stand-in: a sandbox folder, waiting for a condition,
// files, folders and lines, and a program run to its end.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_test {

// A fresh folder under the system temporary folder (mkdtemp), removed with everything in it at the end.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "zuv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// How long a test waits for something that happens unless the code is broken. Only a safety net against a
// hang: nothing is measured against it, and it is long enough for a loaded machine with two cores.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `pred` every few milliseconds until it holds or `timeout` passes; returns its last value.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);

// Whole-file helpers for fixtures.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

// The names in a folder, sorted; throws std::filesystem::filesystem_error when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The lines of a text without their line feeds; a last line without one counts too.
std::vector<std::string> lines_of(std::string_view text);

// Runs a program (`argv`, its path first) to its end, dying with the calling thread: its standard
// output, or why it did not succeed (it could not start, it was stopped, or it ended otherwise than with
// exit status 0, with its error output).
std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv);

// The folder of the running test binary (helper programs are built next to it).
std::filesystem::path exe_dir();

}  // namespace zuv_test
