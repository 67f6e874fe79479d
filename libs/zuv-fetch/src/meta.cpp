// The side file of a part: what the bytes in the part are (address, version tag, full size).
#include <fcntl.h>
#include <unistd.h>

#include "http.hpp"
#include "io.hpp"
#include "text.hpp"
#include "zuv/base/utf8.hpp"
#include "zuv/fetch/paths.hpp"

namespace zuv_fetch::http {
namespace {

// The next line of `rest` (a carriage return before its line feed dropped), or nothing at the end.
std::optional<std::string_view> next_line(std::string_view& rest) {
    // An empty rest gives nothing, so content ending right after a line feed has no further line.
    // A last line without a line feed is still returned, with any trailing CR kept.
    if (rest.empty()) return std::nullopt;
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

bool Meta::same_file(const std::optional<std::string>& answer_validator,
                     std::optional<std::uint64_t> total) const {
    // When both sides have a validator, they must be equal and the sizes must not disagree; an
    // unknown size passes. Without that pair, both sizes must be known and equal. Stored
    // "abc"/1000 against "abc" with no total is true. No validators with 1000 against 1000 is
    // true; with no total it is false.
    const bool sizes_known = size && total;
    if (validator && answer_validator)
        return *validator == *answer_validator && !(sizes_known && *size != *total);
    return sizes_known && *size == *total;
}

std::string Meta::serialize() const {
    // The marker comes first, then url, validator and size, each on its own line and empty when
    // absent. Every line ends with LF, so parse always finds three lines.
    std::string out(paths::kMetaMarker);
    out += url;
    out += '\n';
    out += validator.value_or("");
    out += '\n';
    if (size) out += std::to_string(*size);
    out += '\n';
    return out;
}

std::optional<Meta> Meta::parse(std::string_view content) {
    // The whole content must be valid UTF-8. A size line that does not parse leaves size empty
    // instead of rejecting the file, and lines after the third are ignored.
    if (!content.starts_with(paths::kMetaMarker) || !zuv_base::utf8::valid(content)) return std::nullopt;
    std::string_view rest = content.substr(paths::kMetaMarker.size());
    const auto url = next_line(rest);
    const auto validator = next_line(rest);
    const auto size = next_line(rest);
    if (!url || !validator || !size) return std::nullopt;
    Meta meta;
    meta.url = std::string(*url);
    if (!validator->empty()) meta.validator = std::string(*validator);
    meta.size = parse_u64(*size);
    return meta;
}

std::optional<Meta> Meta::load(const std::filesystem::path& part) {
    auto content = zuv_base::read_small_file(paths::meta_path(part));
    if (!content) return std::nullopt;
    return parse(*content);
}

std::expected<void, Error> Meta::store(const std::filesystem::path& part) const {
    const std::filesystem::path side = paths::meta_path(part);
    auto written = io::write_whole_file(side, serialize());
    if (!written) return std::unexpected(Error::io(side, written.error()));
    return {};
}

}  // namespace zuv_fetch::http
