#pragma once
// The build step that puts the page into the program: checks the page's build folder, compresses every
// file with Brotli and writes the C++ table the shell serves from (assets.hpp).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zuv_desktop::shell::embed {

// One file of the page: its served path ("/assets/index-3f2a.js") and where it lies.
struct PageFile {
    std::string path;
    std::filesystem::path source;
};

// The files of a page build: exactly index.html, mascot.png, one assets/*.js and one assets/*.css (plain
// names of letters, digits, '.', '_' and '-'). Anything else in the folder, or a missing file, is refused
// with a text that names it. Sorted by path.
[[nodiscard]] std::expected<std::vector<PageFile>, std::string> page_files(const std::filesystem::path& dist);

// Brotli at quality 11 (text mode for text files).
[[nodiscard]] std::expected<std::string, std::string> compress(std::string_view bytes, bool text);

// The C++ source of the page's table (`zuv_desktop::shell::kPageFiles`).
[[nodiscard]] std::expected<std::string, std::string> page_source(const std::vector<PageFile>& files);

// The C++ source of one file's bytes as `const std::span<const unsigned char> zuv_desktop::shell::<symbol>`.
[[nodiscard]] std::string bytes_source(std::string_view symbol, std::string_view bytes);

}  // namespace zuv_desktop::shell::embed
