// Names of working folders, final files and segments, and the small calculations of the loop.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "recorder.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_record {
namespace utf8 = zuv_base::utf8;

namespace {

// Byte limit on the mapped name; kMaxExponent caps the back-off factor at 2^16 = 65536.
constexpr std::size_t kNameBytes = 150;
constexpr std::uint32_t kMaxExponent = 16;

// C0 controls, DEL, C1 controls and the nine listed ASCII characters are treated as forbidden and
// become spaces.
bool forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only the part before the first dot counts, upper-cased in ASCII: "con.txt" and "Lpt3" match,
// while "COM10" does not because its stem has five characters.
bool reserved_device(std::string_view text) {
    std::string stem(text.substr(0, text.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

}  // namespace

std::string safe_name(std::string_view text) {
    std::string mapped;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8::next_code_point(text, pos);
        std::string piece;
        utf8::append(piece, forbidden(c) ? U' ' : c);
        // Truncation falls on whole code points: a three-byte character that would pass 150 bytes
        // is dropped along with all that follows.
        if (mapped.size() + piece.size() > kNameBytes)
            break;  // the first character that does not fit ends it
        mapped += piece;
    }

    std::string joined;
    for (std::string_view word : utf8::split_white_space(mapped)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }

    // Leading and trailing spaces and dots are trimmed; a name made only of them gives "", which
    // prepare_dir treats as no name.
    const auto first = joined.find_first_not_of(" .");
    if (first == std::string::npos) return {};
    const auto last = joined.find_last_not_of(" .");
    std::string trimmed = joined.substr(first, last - first + 1);
    return reserved_device(trimmed) ? "_" + trimmed : trimmed;
}

std::string numbered(std::string_view base, std::uint32_t n) {
    if (n == 0) return std::string(base);
    return std::string(base) + " (" + std::to_string(n) + ")";
}

std::string segment_name(std::uint32_t seq) {
    char buf[32];
    // Four-digit padding keeps names sorting in order up to 9999: seq 7 gives "seg_0007.ts" and
    // seq 12345 gives "seg_12345.ts".
    std::snprintf(buf, sizeof buf, "seg_%04u.ts", seq);
    return buf;
}

std::uint64_t file_size(const std::filesystem::path& path) {
    struct stat st {};
    // A failed stat or a negative size reads as 0.
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// With base 1s, max 60s, failures 3 and not_live 1, larger is 3, n is 2 and the result is 4s; with
// failures 8 the result is 128s, capped to 60s.
Duration backoff(Duration retry_base, Duration retry_max, std::uint32_t failures, std::uint32_t not_live) {
    const std::uint32_t larger = std::max(failures, not_live);
    const std::uint32_t n = std::min(larger == 0 ? 0 : larger - 1, kMaxExponent);
    const Duration base = std::max(retry_base, Duration::zero());
    const Duration::rep factor = Duration::rep{1} << n;
    // A product beyond the duration's range is beyond any sensible maximum too.
    if (base.count() > std::numeric_limits<Duration::rep>::max() / factor) return retry_max;
    return std::min(base * factor, retry_max);
}

std::vector<Stream> rotated(std::vector<Stream> streams, std::uint64_t by) {
    if (streams.empty()) return streams;
    // Taking by modulo the count lets a growing counter cycle the list: three streams with by 4
    // give a shift of 1, so [a,b,c] becomes [b,c,a].
    const auto shift = static_cast<std::ptrdiff_t>(by % streams.size());
    std::rotate(streams.begin(), streams.begin() + shift, streams.end());
    return streams;
}

std::expected<std::filesystem::path, std::error_code> absolute_lexically(const std::filesystem::path& path) {
    std::filesystem::path base = path;
    if (!path.is_absolute()) {
        std::error_code error;
        auto cwd = std::filesystem::current_path(error);
        if (error) return std::unexpected(error);
        base = cwd / path;
    }
    std::filesystem::path out;
    // Only "." and empty parts are dropped; ".." and symlinks stay as they are, so a relative
    // "a/./b/" under cwd "/w" becomes "/w/a/b".
    for (const auto& part : base) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

}  // namespace zuv_record
