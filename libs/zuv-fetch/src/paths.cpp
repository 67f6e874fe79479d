// Safe names, part and side-file names, numbering and publication.
#include "zuv/fetch/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "io.hpp"
#include "mux.hpp"
#include "text.hpp"
#include "zuv/base/ascii.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_fetch::paths {
namespace ascii = zuv_base::ascii;
namespace utf8 = zuv_base::utf8;
namespace {

// Both limits count bytes, not characters; the extension limit includes its dot, so ".mp4" counts
// 4.
constexpr std::size_t kMaxNameBytes = 220;
constexpr std::size_t kMaxExtensionBytes = 16;

// The nine listed characters, the C0 controls up to 0x1F, and DEL with the C1 controls from 0x7F
// to 0x9F.
bool reserved(char32_t c) {
    static constexpr std::u32string_view kReserved = U"\"*/:<>?\\|";
    return kReserved.find(c) != std::u32string_view::npos || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Each code point is decoded and re-encoded, reserved ones as '_', e.g. "a:b?.mp4" becomes
// "a_b_.mp4".
std::string map_characters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = utf8::next_code_point(name, pos);
        utf8::append(out, reserved(c) ? U'_' : c);
    }
    return out;
}

std::string_view trim_trailing_dots_and_spaces(std::string_view s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// White space at both ends, then every trailing dot and space.
std::string_view tidy(std::string_view s) {
    return trim_trailing_dots_and_spaces(utf8::trim(s));
}

// The largest prefix of `s` of at most `budget` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t budget) {
    // `s[end]` is the first byte cut off; the loop steps back while it is a continuation byte
    // (10xxxxxx), e.g. "aé" (61 C3 A9) with budget 2 gives "a".
    if (s.size() <= budget) return s;
    std::size_t end = budget;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// The extension is kept when the last dot is not the first byte and it fits in 16 bytes; the stem
// is cut to leave room for it and tidied again, as the cut can end on a space or dot. E.g. a
// 300-byte stem with ".mp4" keeps at most 216 bytes of the stem.
std::string limit_length(std::string_view name) {
    if (name.size() <= kMaxNameBytes) return std::string(name);
    const std::size_t dot = name.rfind('.');
    const bool has_extension =
        dot != std::string_view::npos && dot != 0 && name.size() - dot <= kMaxExtensionBytes;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    std::string out(tidy(cut_at_boundary(stem, kMaxNameBytes - extension.size())));
    out += extension;
    return out;
}

// The part before the first dot is trimmed and lowercased: "CON.txt", "com1.mp4" and "lpt9" match,
// while "com0" and "console" do not.
bool device_name(std::string_view name) {
    const std::string base = ascii::to_lower(utf8::trim(name.substr(0, name.find('.'))));
    static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
    if (std::ranges::find(kDevices, base) != kDevices.end()) return true;
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
           base[3] <= '9';
}

// The file name of an output path the way a path library would read it: trailing separators and "."
// components do not count; nothing for the root, an empty path or a last component "..".
std::optional<std::string> file_name_of(const std::filesystem::path& path, std::filesystem::path& parent) {
    // E.g. "dir/name/" gives "name" with parent "dir/"; "dir/." becomes "dir" with an empty
    // parent; "/", "." and "a/.." give nothing.
    std::string s = path.native();
    for (;;) {
        if (s.size() > 1 && s.ends_with('/')) {
            s.pop_back();
        } else if (s == "." || s.ends_with("/.")) {
            s.resize(s.size() - 1);
            if (s.empty()) return std::nullopt;
        } else {
            break;
        }
    }
    const std::size_t slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    parent =
        slash == std::string::npos ? std::filesystem::path() : std::filesystem::path(s.substr(0, slash + 1));
    return name;
}

}  // namespace

// The name is mapped, tidied and shortened first; only then does an empty result become "download"
// and a device name get a leading '_', e.g. "..." gives "download" and " nul.mp4" gives
// "_nul.mp4".
std::string sanitize_filename(std::string_view raw) {
    const std::string mapped = map_characters(raw);
    std::string name = limit_length(tidy(mapped));
    if (name.empty()) return "download";
    return device_name(name) ? std::string(1, '_').append(name) : name;
}

// Only the last component is sanitized; the parent is kept as given and the result is made
// absolute against the current directory.
std::expected<std::filesystem::path, Error> sanitized(const std::filesystem::path& output) {
    std::filesystem::path parent;
    const std::optional<std::string> name = file_name_of(output, parent);
    if (!name) return std::unexpected(Error::invalid_request("output has no file name"));
    const std::filesystem::path safe = parent / sanitize_filename(utf8::lossy(*name));
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(safe, ec);
    if (ec) return std::unexpected(Error::io(safe, ec));
    return absolute;
}

// Trailing slashes are dropped so that "a/b/" with ".x" gives "a/b.x", not a name inside the
// folder.
std::filesystem::path suffixed(const std::filesystem::path& path, std::string_view suffix) {
    std::string s = path.native();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return std::filesystem::path(s + std::string(suffix));
}

std::filesystem::path meta_path(const std::filesystem::path& part) {
    return suffixed(part, kMetaSuffix);
}

// The returned view points into `name`; it is empty unless the name ends with the meta suffix and
// what precedes that ends with the media part suffix.
std::string_view part_of_side_file(std::string_view name) noexcept {
    if (!name.ends_with(kMetaSuffix)) return {};
    const std::string_view part = name.substr(0, name.size() - kMetaSuffix.size());
    return part.ends_with(kMediaPartSuffix) ? part : std::string_view{};
}

bool begins_with_marker(std::string_view head) noexcept {
    return head.starts_with(kMetaMarker);
}

// Twelve names: the ten intermediates, then the part, then its meta file.
std::vector<std::string> leftovers_of(std::string_view part) {
    std::vector<std::string> names;
    for (const std::string_view format : mux::intermediate_formats())
        names.push_back(mux::intermediate_of(std::filesystem::path(part), format).native());
    names.emplace_back(part);
    names.push_back(meta_path(std::filesystem::path(part)).native());
    return names;
}

NameSplit split_name(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A dot only at the start, as in ".bashrc", or the name "..", gives no extension; "a.tar.gz"
    // splits into "a.tar" and "gz", and "name." has an empty extension that still counts.
    if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {file_name, {}, false};
    return {file_name.substr(0, dot), file_name.substr(dot + 1), true};
}

// E.g. "/d/clip.mp4" with 2 gives "/d/clip (2).mp4", and "/d/notes" with 1 gives "/d/notes (1)".
std::filesystem::path numbered(const std::filesystem::path& path, std::uint32_t n) {
    if (n == 0) return path;
    const std::string name = path.filename().native();
    const NameSplit split = split_name(name);
    std::string numbered_name(split.stem);
    numbered_name.append(" (").append(std::to_string(n)).append(")");
    if (split.has_extension) numbered_name.append(".").append(split.extension);
    return path.parent_path() / numbered_name;
}

std::expected<bool, Error> exists(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow a link, so a dangling link counts as existing; any error other than
    // ENOENT is reported.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(Error::io(path, zuv_base::last_error()));
}

// Failures are ignored, so a part without a meta file, or already gone, is fine.
void remove_part(const std::filesystem::path& part) noexcept {
    ::unlink(part.c_str());
    ::unlink(meta_path(part).c_str());
}

std::expected<std::filesystem::path, Error> publish(const std::filesystem::path& src,
                                                    const std::filesystem::path& out) {
    // Tries `out`, then "out (1)", "out (2)" and so on; the empty file made with O_EXCL claims the
    // name before the rename.
    for (std::uint32_t n = 0; n < UINT32_MAX; ++n) {
        const std::filesystem::path candidate = numbered(out, n);
        // O_EXCL with O_CREAT fails on any existing entry, a link included, and never follows one.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(Error::io(candidate, zuv_base::last_error()));
        ::close(fd);
        // The rename replaces the empty file in one step: nobody can take the name in between.
        if (::rename(src.c_str(), candidate.c_str()) != 0) {
            const std::error_code error = zuv_base::last_error();
            ::unlink(candidate.c_str());
            return std::unexpected(Error::io(candidate, error));
        }
        return candidate;
    }
    // Reached only when every number up to UINT32_MAX - 1 is taken.
    return std::unexpected(Error::io(out, std::make_error_code(std::errc::file_exists)));
}

}  // namespace zuv_fetch::paths
