#pragma once
// The page's files as the program holds them: each compressed with Brotli at build time (zuv-embed writes
// the table), decompressed the first time it is served and kept decoded from then on.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv_desktop::shell {

// One file of the table.
struct Asset {
    std::string_view path;                  // "/index.html", "/assets/index-3f2a.js", …
    std::string_view mime;                  // "text/html", "text/javascript", "text/css", "image/png"
    std::span<const unsigned char> brotli;  // the compressed bytes
    std::size_t size = 0;                   // the decoded size
};

// The page the program embeds; each program links the generated table of its page.
extern const std::span<const Asset> kPageFiles;

// True when the address is the program's own page: exactly "zuv://localhost/" and a path.
[[nodiscard]] bool own_page(std::string_view uri) noexcept;

// The MIME type served for a file name, by its extension; empty for any other.
[[nodiscard]] std::string_view mime_of(std::string_view name) noexcept;

// What the page's scheme answers for one path.
struct Response {
    int status = 200;
    std::string_view reason;  // "OK", "Not Found", …
    std::string_view mime;
    std::string_view body;  // valid for the life of the PageFiles
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // sent with every answer
};

class PageFiles {
  public:
    explicit PageFiles(std::span<const Asset> table);
    ~PageFiles();
    PageFiles(const PageFiles&) = delete;
    PageFiles& operator=(const PageFiles&) = delete;

    // A table the page can be served from: it holds "/index.html" and every path once.
    [[nodiscard]] std::expected<void, std::string> check() const;

    // The answer for a request path: "/" is "/index.html"; any path outside the table is a 404. Every
    // answer, a 404 included, carries the page's content-security policy. Safe from any thread.
    [[nodiscard]] Response get(std::string_view path) const;
    // The answer for a request that names no file of the page (another host of the scheme).
    [[nodiscard]] static Response not_found();

  private:
    struct Slot;
    std::span<const Asset> table_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace zuv_desktop::shell
