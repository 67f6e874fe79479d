// Request preparation and the checks on an answer's headers and first body bytes.
#include <algorithm>
#include <array>

#include "http.hpp"
#include "text.hpp"
#include "zuv/base/ascii.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_fetch::http {
namespace ascii = zuv_base::ascii;
namespace utf8 = zuv_base::utf8;
namespace {

// The characters allowed in a header name: ASCII letters, digits and the listed specials. Space,
// colon and every byte above 127 are refused.
bool token_char(unsigned char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
    return !name.empty() &&
           std::ranges::all_of(name, [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// Refuses control bytes other than tab, and DEL. This keeps CR and LF out, so a value cannot end
// the header line. Bytes 128 and above pass.
bool valid_value(std::string_view value) {
    return std::ranges::none_of(value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

// Names are compared exactly, so callers pass lower-cased names. A repeated name replaces the
// earlier value in place. In header_map, map keys "Accept" and "accept" both become "accept"; the
// map iterates "Accept" first, so the value of "accept" wins.
void put(Headers& headers, std::string name, std::string value) {
    auto same = std::ranges::find(headers, name, &zuv_net::Header::name);
    if (same != headers.end()) {
        same->value = std::move(value);
    } else {
        headers.push_back({std::move(name), std::move(value)});
    }
}

// A header's value when it is there and readable as visible ASCII.
std::optional<std::string_view> visible(const Headers& headers, std::string_view name) {
    const zuv_net::Header* h = zuv_net::find_header(headers, name);
    // A header that is present but holds bytes outside visible ASCII is treated as absent.
    if (!h || !text::visible_ascii(h->value)) return std::nullopt;
    return std::string_view(h->value);
}

}  // namespace

std::expected<Headers, Error> header_map(const std::map<std::string, std::string>& headers) {
    Headers out;
    for (const auto& [name, value] : headers) {
        if (!valid_name(name) || !valid_value(value))
            return std::unexpected(Error::invalid_request("bad header " + name));
        put(out, ascii::to_lower(name), value);
    }
    // Removed after the loop, so a caller's Range or If-Range never reaches the request, whatever
    // its case.
    std::erase_if(out, [](const zuv_net::Header& h) { return h.name == "range" || h.name == "if-range"; });
    // Put last, so "identity" replaces any Accept-Encoding the caller supplied.
    put(out, "accept-encoding", "identity");
    return out;
}

std::optional<zuv_net::Url> parse_url(std::string_view text) {
    return zuv_net::parse_http_url(text);
}

std::string describe(const zuv_net::Failure& failure) {
    return failure.text;
}

std::string status_text(int status) {
    return "HTTP " + std::to_string(status) + " " + std::string(zuv_net::reason_phrase(status));
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // Only one '+' is dropped: "+" alone becomes empty and fails, and "++1" fails on the second
    // '+'.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether value*10+digit would pass UINT64_MAX. For value
        // 1844674407370955161, the limit (UINT64_MAX-6)/10 is 1844674407370955160, so digit 6
        // fails. With digit 5 the limit is 1844674407370955161, so the result is exactly
        // UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<void, Fail> check_type(const Headers& headers) {
    // A missing or unreadable Content-Encoding passes. Only a readable value other than identity
    // is refused.
    if (auto encoding = visible(headers, "content-encoding");
        encoding && !ascii::iequals(*encoding, "identity"))
        return std::unexpected(Fail::give_up("unexpected encoding " + std::string(*encoding)));
    const std::string_view type = visible(headers, "content-type").value_or("");
    // Parameters after ';' are dropped and the rest is trimmed, so "text/HTML; charset=utf-8"
    // matches text/html. A missing type becomes empty and passes.
    const std::string_view media = utf8::trim(type.substr(0, type.find(';')));
    for (std::string_view page : {"text/html", "application/xhtml+xml", "application/json"}) {
        if (ascii::iequals(media, page))
            return std::unexpected(Fail::give_up("not media: " + std::string(media)));
    }
    return {};
}

std::expected<void, Fail> check_head(std::span<const char> head) {
    std::string_view rest(head.data(), head.size());
    if (rest.empty()) return std::unexpected(Fail::give_up("empty body"));
    // The emptiness test runs before this skipping, so a head of only whitespace is not refused. A
    // byte order mark and then leading space, tab, LF, FF or CR are skipped, so a page starting
    // with a BOM and a newline still matches.
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty() && std::string_view(" \t\n\f\r").find(rest.front()) != std::string_view::npos)
        rest.remove_prefix(1);
    // Each beginning is tried only when enough bytes are left for it.
    static constexpr std::array<std::string_view, 5> kPages = {"<!doctype html", "<html", "<head", "<body",
                                                               "#extm3u"};
    // The comparison ignores case, so "<HTML" and "#EXTM3U" match too.
    const bool page =
        std::ranges::any_of(kPages, [&](std::string_view p) { return ascii::istarts_with(rest, p); });
    if (page) return std::unexpected(Fail::give_up("not media: page or playlist body"));
    return {};
}

std::optional<ContentRange> content_range(const Headers& headers) {
    std::optional<std::string_view> value = visible(headers, "content-range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    const std::string_view rest = value->substr(6);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = rest.substr(0, slash);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> start = parse_u64(ascii::trim(range.substr(0, dash)));
    if (!start) return std::nullopt;
    return ContentRange{*start, parse_u64(ascii::trim(rest.substr(slash + 1)))};
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
    std::optional<std::string_view> value = visible(headers, "content-length");
    return value ? parse_u64(*value) : std::nullopt;
}

std::optional<std::string> validator(const Headers& headers) {
    // A weak ETag (prefix W/) does not promise byte-identical content, so Last-Modified is used
    // instead when it is present.
    if (auto etag = visible(headers, "etag"); etag && !etag->starts_with("W/")) return std::string(*etag);
    if (auto modified = visible(headers, "last-modified")) return std::string(*modified);
    return std::nullopt;
}

}  // namespace zuv_fetch::http
