/*
 * Serves the page's embedded files. A table of Brotli-compressed assets can be checked for
 * duplicate paths, missing types and a missing index, then answered by path, with each file
 * decompressed on its first request and kept for later ones. Every answer, 404 and 500 included,
 * carries the content-security-policy header, and own_page tells the page's origin apart by
 * prefix.
 */
#include "zuv/desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <mutex>
#include <set>

#include "zuv/desktop/config.hpp"

namespace zuv_desktop::shell {
namespace {

constexpr std::string_view kNotFound = "Not Found";
constexpr std::string_view kIndex = "/index.html";

std::vector<std::pair<std::string_view, std::string_view>> policy_headers() {
    return {{"Content-Security-Policy", config::kContentSecurityPolicy}};
}

}  // namespace

bool own_page(std::string_view uri) noexcept {
    return uri.starts_with(config::kPageOrigin);
}

std::string_view mime_of(std::string_view name) noexcept {
    struct Type {
        std::string_view extension, mime;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
    for (const Type& type : kTypes) {
        // The name must be longer than the extension: "a.js" gives text/javascript, while a bare
        // ".js" or an upper-case "A.PNG" gives an empty type.
        if (name.size() > type.extension.size() && name.ends_with(type.extension)) return type.mime;
    }
    return {};
}

// The decoded bytes of one file, made once.
struct PageFiles::Slot {
    std::once_flag once;
    bool decoded = false;
    std::string bytes;
};

// There is one Slot per table entry, at the same index, so get finds a file's cache by the entry's
// position.
PageFiles::PageFiles(std::span<const Asset> table)
    : table_(table), slots_(std::make_unique<Slot[]>(table.size())) {}

PageFiles::~PageFiles() = default;

std::expected<void, std::string> PageFiles::check() const {
    std::set<std::string_view> seen;
    for (const Asset& asset : table_) {
        if (!seen.insert(asset.path).second)
            return std::unexpected("the page holds " + std::string(asset.path) + " twice");
        if (asset.mime.empty())
            return std::unexpected("the page's file " + std::string(asset.path) + " has no type");
    }
    // get serves this path for "/", so a table without it would leave the root unanswered.
    if (!seen.contains(kIndex)) return std::unexpected(std::string("the page has no index.html"));
    return {};
}

Response PageFiles::get(std::string_view path) const {
    if (path == "/") path = kIndex;
    for (std::size_t i = 0; i < table_.size(); ++i) {
        const Asset& asset = table_[i];
        if (asset.path != path) continue;
        Slot& slot = slots_[i];
        // call_once runs the decode at most once per file, even with concurrent requests; a failed
        // decode is not retried, so that file answers 500 from then on.
        std::call_once(slot.once, [&] {
            slot.bytes.resize(asset.size);
            std::size_t size = asset.size;
            const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                        reinterpret_cast<std::uint8_t*>(slot.bytes.data()));
            // size enters as the buffer's room and leaves as the bytes written; a success shorter
            // than the table's size still counts as corrupt.
            slot.decoded = result == BROTLI_DECODER_RESULT_SUCCESS && size == asset.size;
            if (!slot.decoded) slot.bytes.clear();
        });
        if (!slot.decoded)
            return Response{500, "Internal Server Error", "text/plain", "corrupt page file",
                            policy_headers()};
        return Response{200, "OK", asset.mime, slot.bytes, policy_headers()};
    }
    return not_found();
}

Response PageFiles::not_found() {
    return Response{404, kNotFound, "text/plain", kNotFound, policy_headers()};
}

}  // namespace zuv_desktop::shell
