/*
 * Decides whether the running process is an AppImage that can replace itself, using the
 * environment, the executable's path and the mount table that the Host supplies. running_appimage
 * canonicalises $APPIMAGE, $APPDIR and the executable, checks that the executable lies below
 * $APPDIR, and then compares $APPIMAGE with the source the mount table lists for $APPDIR.
 * mount_source splits each mountinfo line with fields_of and decodes the kernel's octal escapes
 * with unescape before comparing.
 */
#include "program.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace zuv_desktop::updater::detail {
namespace {

namespace fs = std::filesystem;

// An empty value counts as unset, and a Host without a getenv function reads every variable as
// unset.
std::optional<std::string> variable(const Host& host, std::string_view name) {
    if (!host.getenv) return std::nullopt;
    auto value = host.getenv(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A field of the mount table, whose blanks, line breaks and backslashes the kernel writes as octal escapes
// ("\040").
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        // Only a backslash followed by three octal digits is decoded, so "a\040b" becomes "a b"
        // since 0*64 + 4*8 + 0 = 32. Any other backslash is copied as it is.
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Splits on single blanks and keeps no empty pieces: "a  b" gives "a" and "b", because the second
// blank is found at position 0 and skipped. A line without a blank is one field.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const auto space = line.find(' ');
        if (space != 0) fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return fields;
}

// True when `inner` lies below `outer` (both canonical).
bool inside(const fs::path& inner, const fs::path& outer) {
    // Compares whole path elements, not characters. `inner` counts as inside only when every
    // element of `outer` matched and `inner` has more left, so a path is not inside itself and
    // /a/bc is not inside /a/b.
    const auto [out_end, in_end] = std::ranges::mismatch(outer, inner);
    return out_end == outer.end() && in_end != inner.end();
}

}  // namespace

std::optional<std::string> mount_source(std::string_view table, const fs::path& mount_point) {
    // Each line: id, parent id, device, root, mount point, options, optional fields, "-", type, source,
    // super options.
    std::optional<std::string> source;
    while (!table.empty()) {
        const auto end = table.find('\n');
        const auto fields = fields_of(table.substr(0, end));
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        // A line needs the six fixed fields and at least one more before a separator can exist.
        if (fields.size() < 7) continue;
        // The search for "-" starts after the six fixed fields. The type and source must follow
        // it, so a line whose separator is missing (difference 0) or too near the end is skipped.
        const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
        if (fields.end() - separator < 3) continue;
        // A later matching line overwrites an earlier one, so the last mount on the point wins.
        // The mount-point field is unescaped first, so a path containing a blank still matches.
        if (unescape(fields[4]) == mount_point.native()) source = unescape(*(separator + 2));
    }
    return source;
}

std::expected<fs::path, std::string> running_appimage(const Host& host) {
    const auto appimage = variable(host, "APPIMAGE");
    if (!appimage) return std::unexpected(std::string("$APPIMAGE is not set"));
    const auto appdir = variable(host, "APPDIR");
    if (!appdir) return std::unexpected(std::string("$APPDIR is not set"));

    std::error_code ec;
    // canonical resolves symbolic links and fails on a missing file, so a missing $APPIMAGE and a
    // non-regular one both give this text.
    const fs::path file = fs::canonical(*appimage, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return std::unexpected(std::string("$APPIMAGE is not a regular file"));

    const auto executable = host.executable ? host.executable() : std::nullopt;
    const fs::path dir = fs::canonical(*appdir, ec);
    // An unresolvable $APPDIR and a missing executable path are reported with the same text as an
    // executable lying outside $APPDIR.
    if (ec || !executable) return std::unexpected(std::string("the running program is not inside $APPDIR"));
    const fs::path exe = fs::canonical(*executable, ec);
    if (ec || !inside(exe, dir))
        return std::unexpected(std::string("the running program is not inside $APPDIR"));

    // $APPDIR and $APPIMAGE may have come from another AppImage (a shell started from one): only the mount
    // tells which file this program runs from.
    const auto table = host.mount_table ? host.mount_table() : std::nullopt;
    if (!table) return std::unexpected(std::string("the mount table cannot be read"));
    // The lookup uses the canonical $APPDIR, so the table's mount point must equal that exact
    // path.
    const auto source = mount_source(*table, dir);
    if (!source) return std::unexpected(std::string("$APPDIR is not a mount point"));
    // Accepts either the bare file name or the whole canonical path. For /home/u/App.AppImage,
    // both "App.AppImage" and "/home/u/App.AppImage" match.
    if (*source != file.filename().native() && *source != file.native())
        return std::unexpected(std::string("$APPDIR is not mounted from $APPIMAGE"));
    return file;
}

}  // namespace zuv_desktop::updater::detail
