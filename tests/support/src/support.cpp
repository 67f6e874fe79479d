/*
 * Small helpers for tests on Linux: a temporary directory that removes itself, polling until a
 * condition holds, whole-file reading and writing, sorted directory listings, splitting text into
 * lines, and running a program to capture its output. Each helper stands alone and none shares
 * state with another.
 */
#include "zuv/test/support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zuv/base/process.hpp"

namespace zuv_test {

// mkdtemp replaces the trailing six X characters in place and creates the directory, so the
// pattern must stay a writable buffer ending in exactly that suffix; on failure errno becomes a
// system_error.
TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Every call here takes the error code, so the destructor never throws. Permissions are
        // added to each directory before the increment descends into it, so a locked folder can
        // still be listed. Symlinked directories are skipped so the change never reaches a target
        // outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // One last check after the deadline, so a condition that turns true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // A final newline ends the last line rather than starting an empty one: "a\n\nb\n" gives
        // "a", "", "b".
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv) {
    zuv_base::SpawnOpts opts;
    opts.argv = argv;
    opts.die_with_parent = true;
    auto ran = zuv_base::run_to_end(opts, zuv_base::CancelToken());
    const std::string name = argv.empty() ? std::string() : argv.front();
    if (!ran) return std::unexpected(name + ": " + ran.error().message());
    // A result without an exit status is reported as a stop; a status other than success carries
    // the program's error output in the message, and success yields its standard output.
    if (!ran->status) return std::unexpected(name + " was stopped");
    if (!ran->status->success())
        return std::unexpected(name + " failed (" + ran->status->describe() + "): " + ran->err);
    return std::move(ran->out);
}

std::filesystem::path exe_dir() {
    return std::filesystem::canonical("/proc/self/exe").parent_path();
}

}  // namespace zuv_test
