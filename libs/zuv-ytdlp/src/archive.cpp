/*
 * Extracts a release zip into a version folder and names the one executable it holds. `extract`
 * opens the archive through libzip and the destination as a directory descriptor, then takes the
 * entries in index order. Each entry is described first: its name is decoded, split into plain
 * components and checked, and its Unix mode is read. It is then written only through descriptors
 * opened relative to that root, one folder component at a time. Files are created exclusively and
 * synced, and they become 0755 when the archive gives them the owner-execute bit. A one-component
 * file whose name begins with "yt-dlp" is returned, and exactly one such file must exist.
 */
#include "archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "builds.hpp"
#include "text.hpp"
#include "zuv/base/ascii.hpp"
#include "zuv/base/files.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_ytdlp::install {
namespace {

using zuv_base::UniqueFd;

// One buffer of this size is allocated for each file copied.
constexpr std::size_t kCopyBuffer = 64 * 1024;
// Compared with `starts_with`, so "yt-dlp_linux" or "yt-dlp.bin" at the root also counts.
constexpr std::string_view kExePrefix = "yt-dlp";

// The archive is only read, so it is closed without writing anything back.
struct ZipCloser {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

Error bad_archive(std::string text) {
    return error::BadArchive{std::move(text)};
}

// Turns the bare libzip code that `zip_fdopen` reports into text; the temporary zip_error_t is
// initialised from it and released after formatting.
std::string zip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// A zip error met while reading data: the system's error when it is one, else the zip reader's text.
Error data_error(zip_error_t* error) {
    // With ZIP_ET_SYS the system code is an errno value, so the system's message is used.
    if (zip_error_system_type(error) == ZIP_ET_SYS) return io_error(zip_error_code_system(error));
    return io_error(std::string(zip_error_strerror(error)));
}

// One entry as the archive describes it.
struct Entry {
    std::string name;                // UTF-8, or decoded from code page 437
    std::vector<std::string> parts;  // its path components
    bool folder = false;             // the stored name ends with a slash
    bool symlink = false;
    // The upper 16 bits of the external attributes, kept only for Unix-made entries and only when
    // nonzero.
    std::optional<std::uint32_t> unix_mode;
};

// A name that is valid UTF-8 is kept byte for byte; any other name is read as code page 437 and
// converted.
std::string entry_name(const char* raw) {
    const std::string_view bytes(raw);
    return zuv_base::utf8::valid(bytes) ? std::string(bytes) : detail::cp437_to_utf8(bytes);
}

// Splits at "/", dropping empty pieces; nothing when a component is not a plain name or the name holds
// characters that would name a path elsewhere.
std::optional<std::vector<std::string>> plain_parts(std::string_view name) {
    // Worked cases: "bin//yt-dlp/" gives {"bin", "yt-dlp"}; "a/../b" and "./x" give nothing at
    // their dot component; "C:x", "a\\b" and "/etc" are refused before splitting.
    if (name.empty() || name.front() == '/' || name.find_first_of(":\\") != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const auto part = name.substr(0, slash);
        if (part == "." || part == "..") return std::nullopt;
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::expected<Entry, Error> describe(zip_t* zip, zip_uint64_t index) {
    // ZIP_FL_ENC_RAW returns the stored bytes undecoded, so the UTF-8 test and the trailing-slash
    // test see the archive's own bytes.
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return std::unexpected(bad_archive(zip_strerror(zip)));
    Entry entry;
    entry.name = entry_name(raw);
    const std::string_view stored(raw);
    // The folder flag comes from the stored name; such an entry later only creates folders and has
    // no data written.
    entry.folder = stored.ends_with('/') || stored.ends_with('\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For a Unix entry the high half of the attributes holds st_mode; for example 0100755 << 16
    // gives the regular-file mode 0100755 with execute bits.
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        const std::uint32_t mode = attributes >> 16;
        if (mode != 0) entry.unix_mode = mode;
        entry.symlink = S_ISLNK(mode);
    }
    // A marker brought by the archive would make the build count as installed before its trial run.
    auto parts = plain_parts(entry.name);
    // Only the first component is matched against the marker names, so a root file or folder with
    // such a name is refused, and a link is refused whatever it points to.
    if (!parts || entry.symlink || marker_name(parts->front()))
        return std::unexpected(bad_archive("unsafe entry " + zuv_base::ascii::quoted(entry.name)));
    entry.parts = std::move(*parts);
    return entry;
}

// Opens (creating when missing) the folder `name` inside `parent`, refusing to follow a link.
std::expected<UniqueFd, Error> enter_folder(int parent, const std::string& name) {
    // An existing folder is accepted through EEXIST, but the following open with O_DIRECTORY |
    // O_NOFOLLOW fails when the name is a link or a file, so nothing on disk can redirect later
    // writes.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(io_error(errno));
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    return UniqueFd(fd);
}

// The folder holding the entry's last component (all of them for a folder entry), created as needed.
std::expected<UniqueFd, Error> make_folders(int root, const std::vector<std::string>& parts,
                                            std::size_t count) {
    // Starts from a duplicate of `root`, so each reassignment of `current` closes the previous
    // step's descriptor without closing the caller's. With `count` zero the duplicate itself is
    // returned.
    const int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(io_error(errno));
    UniqueFd current(fd);
    for (std::size_t i = 0; i < count; ++i) {
        current = ZUV_TRY(enter_folder(current.get(), parts[i]));
    }
    return current;
}

std::expected<void, Error> copy_data(zip_file_t* file, int out) {
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        // A negative count is a read error, zero is the end of the entry's data, and any other
        // value is the number of bytes to write.
        const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(data_error(zip_file_get_error(file)));
        if (n == 0) return {};
        if (auto ok = zuv_base::write_all(out, {buffer.data(), static_cast<std::size_t>(n)}); !ok) {
            return std::unexpected(io_error(ok.error()));
        }
    }
}

std::expected<void, Error> write_file(int root, const Entry& entry, zip_file_t* file) {
    // `parts` is never empty because `describe` refuses such names; "bin/yt-dlp" creates "bin" and
    // writes "yt-dlp" inside it.
    const auto folder = ZUV_TRY(make_folders(root, entry.parts, entry.parts.size() - 1));
    // O_EXCL makes a second entry with the same path fail with EEXIST instead of overwriting the
    // first, and O_NOFOLLOW keeps a link already there from being written through.
    const int fd = ::openat(folder.get(), entry.parts.back().c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error(errno));
    UniqueFd out(fd);
    ZUV_TRY(copy_data(file, out.get()));
    // The data reaches the disk before the entry counts as extracted.
    if (::fsync(out.get()) != 0) return std::unexpected(io_error(errno));
    // Only the owner-execute bit of the stored mode matters; any other file keeps 0666 as limited
    // by the umask.
    if (entry.unix_mode && (*entry.unix_mode & S_IXUSR) != 0 && ::fchmod(out.get(), 0755) != 0) {
        return std::unexpected(io_error(errno));
    }
    return {};
}

// Writes one entry; gives its name when it is a root executable.
std::expected<std::optional<std::string>, Error> extract_entry(zip_t* zip, zip_uint64_t index, int root) {
    // Opened before the entry is checked, so an entry libzip cannot open fails as BadArchive even
    // when it is a folder.
    ZipFilePtr file(zip_fopen_index(zip, index, 0));
    if (!file) return std::unexpected(bad_archive(zip_strerror(zip)));
    auto entry = ZUV_TRY(describe(zip, index));
    if (entry.folder) {
        ZUV_TRY(make_folders(root, entry.parts, entry.parts.size()));
        return std::nullopt;
    }
    ZUV_TRY(write_file(root, entry, file.get()));
    // "yt-dlp" at the root is returned; "docs/yt-dlp" has two components and gives nothing.
    if (entry.parts.size() != 1 || !entry.name.starts_with(kExePrefix)) return std::nullopt;
    return std::move(entry.parts.front());
}

std::expected<ZipPtr, Error> open_archive(const std::filesystem::path& archive) {
    // libzip takes over the descriptor only when `zip_fdopen` succeeds; on failure UniqueFd still
    // closes it, and the release after success prevents a double close.
    auto fd = zuv_base::open_cloexec(archive, O_RDONLY);
    if (!fd) return std::unexpected(io_error(fd.error()));
    int code = 0;
    zip_t* zip = zip_fdopen(fd->get(), ZIP_RDONLY, &code);
    if (zip == nullptr) return std::unexpected(bad_archive(zip_text(code)));
    fd->release();  // libzip owns it now
    return ZipPtr(zip);
}

}  // namespace

// The destination descriptor is the root of every openat below, so no entry can escape it by path.
std::expected<std::string, Error> extract(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination) {
    const ZipPtr zip = ZUV_TRY(open_archive(archive));
    auto root = zuv_base::open_cloexec(destination, O_RDONLY | O_DIRECTORY);
    if (!root) return std::unexpected(io_error(root.error()));
    std::optional<std::string> exe;
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto found = ZUV_TRY(extract_entry(zip.get(), static_cast<zip_uint64_t>(i), root->get()));
        if (!found) continue;
        // A second root executable fails the whole extraction even though both files are already
        // written.
        if (exe) return std::unexpected(bad_archive("several yt-dlp executables"));
        exe = std::move(*found);
    }
    if (!exe) return std::unexpected(bad_archive("no yt-dlp executable at the archive root"));
    return *exe;
}

}  // namespace zuv_ytdlp::install
