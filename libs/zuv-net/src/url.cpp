#include "zuv/net/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "zuv/base/ascii.hpp"

namespace zuv_net {
namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

constexpr char kHex[] = "0123456789ABCDEF";

bool is_c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

// C0 controls and DEL: refused anywhere in an address once the blanks a browser drops are gone. libcurl
// reads the address as a C string, so a NUL would cut it short and change its host.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Bytes a host may not hold once it is percent-decoded (a browser's forbidden domain code points):
// controls, space, DEL, the delimiters of an address, and '%', which would decode once more on every
// later reading of the text.
bool is_forbidden_in_host(char c) {
    constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    return is_control(c) || forbidden.find(c) != std::string_view::npos;
}

// One part of a parsed address, or nothing when the address has none.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    const std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

// Browsers drop leading and trailing control characters and spaces and every tab and line break.
std::string strip_like_a_browser(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // Whole runs at a time: addresses can be megabytes long.
    while (!text.empty()) {
        const auto end = std::min(text.find_first_of("\t\n\r"), text.size());
        out.append(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Where the authority (user information, host and port) of an address or reference lies: empty for a
// reference without one ("/a", "b?c").
struct Authority {
    std::size_t begin = 0;
    std::size_t end = 0;
};

Authority find_authority(const std::string& text) {
    std::size_t at = 0;
    const auto colon = text.find(':');
    const bool has_scheme =
        colon != std::string::npos && colon > 0 &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char);
    if (has_scheme)
        at = colon + 1;
    else if (!text.starts_with("//"))
        return {};
    at = text.find_first_not_of('/', at);
    if (at == std::string::npos) return {text.size(), text.size()};
    return {at, std::min(text.find_first_of("/?#", at), text.size())};
}

// Whether a browser percent-encodes this byte in the user information, path, query or fragment where
// libcurl would refuse it or keep it raw: space, '"', '<', '>', '`' and every byte from 0x80 up.
bool needs_encoding(unsigned char byte) {
    return byte == ' ' || byte >= 0x80 || byte == '"' || byte == '<' || byte == '>' || byte == '`';
}

// Appends the byte, percent-encoded when a browser would encode it.
void append_encoded(std::string& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_encoding(byte)) {
        out += c;
        return;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Percent-encodes those bytes everywhere but in the host and port, so that UTF-8 user names and paths
// come out as %XX and the text stays ASCII. The user information is the authority up to its last '@'.
std::string encode_outside_host(const std::string& text) {
    const Authority authority = find_authority(text);
    const auto at = text.rfind('@', authority.end == 0 ? 0 : authority.end - 1);
    const std::size_t host_begin =
        at != std::string::npos && at >= authority.begin && at < authority.end ? at + 1 : authority.begin;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Runs that stay as they are (the host, and bytes not to encode) are copied whole.
        std::size_t end = i;
        while (end < text.size() && ((end >= host_begin && end < authority.end) ||
                                     !needs_encoding(static_cast<unsigned char>(text[end]))))
            ++end;
        out.append(text, i, end - i);
        if (end < text.size()) append_encoded(out, text[end++]);
        i = end;
    }
    return out;
}

bool has_non_ascii(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An international host name in its ASCII (punycode) form, lower case; nothing when it is not a valid name.
std::optional<std::string> ascii_host(std::string host) {
    if (!has_non_ascii(host)) {
        host = zuv_base::ascii::to_lower(host);
        return host;
    }
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        // Names that only the older, transitional mapping accepts (as browsers and libcurl fall back to).
        rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
    }
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    std::string ascii(out);
    idn2_free(out);
    return zuv_base::ascii::to_lower(ascii);
}

// True when some segment of `path` spells "." or ".." with at least one dot percent-encoded.
bool has_encoded_dot_segment(std::string_view path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const auto end = std::min(path.find('/', begin), path.size());
        const std::string_view segment = path.substr(begin, end - begin);
        // Only "%2e" (in either case) decodes to a dot: a segment with a '%' that decodes to "." or ".."
        // spells it with an encoded dot.
        if (segment.find('%') != std::string_view::npos) {
            const std::string decoded = percent_decode(segment);
            if (decoded == "." || decoded == "..") return true;
        }
        begin = end + 1;
    }
    return false;
}

// The text a browser would read, before any encoding, or nothing when it holds a byte no address may: a
// control (left after dropping the blanks) or a backslash (a browser reads it as a slash, libcurl does not).
std::optional<std::string> browser_text(std::string_view text) {
    std::string stripped = strip_like_a_browser(text);
    if (std::ranges::any_of(stripped, is_control) || stripped.find('\\') != std::string::npos)
        return std::nullopt;
    return stripped;
}

// The text a browser would read, encoded as it would encode it, or nothing (see browser_text).
std::optional<std::string> prepare(std::string_view text) {
    auto read = browser_text(text);
    if (!read) return std::nullopt;
    return encode_outside_host(*read);
}

// One reading of an address by libcurl, with the host checked and normalised.
std::optional<Url> parse_once(std::string_view text) {
    const auto prepared = prepare(text);
    if (!prepared || prepared->size() > kLongestUrl) return std::nullopt;

    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    constexpr unsigned kParse = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT;
    if (curl_url_set(handle.get(), CURLUPART_URL, prepared->c_str(), kParse) != CURLUE_OK)
        return std::nullopt;

    Url url;
    auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
    auto host = get_part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    *scheme = zuv_base::ascii::to_lower(*scheme);
    // libcurl hands the host over percent-decoded ("%7F" as a raw DEL); an IPv6 literal it has checked.
    auto normal_host = ascii_host(*host);
    if (!normal_host) return std::nullopt;
    if (!normal_host->starts_with('[') && std::ranges::any_of(*normal_host, is_forbidden_in_host))
        return std::nullopt;
    // libcurl keeps an IPv6 zone ("[fe80::1%25eth0]") apart and would write the address without it.
    if (get_part(handle.get(), CURLUPART_ZONEID)) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_SCHEME, scheme->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_HOST, normal_host->c_str(), 0) != CURLUE_OK)
        return std::nullopt;

    // "http://@host/" names no user: write it without the '@', as a browser does.
    const auto user = get_part(handle.get(), CURLUPART_USER);
    const auto password = get_part(handle.get(), CURLUPART_PASSWORD);
    url.has_userinfo = (user && !user->empty()) || password.has_value();
    if (user && !url.has_userinfo) curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);

    if (const auto port = get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
        url.port = value;
    }
    url.path = get_part(handle.get(), CURLUPART_PATH).value_or(std::string());
    if (url.path.empty()) url.path.push_back('/');
    // An empty query ("x?") is dropped from the text, so it is no query.
    url.query = get_part(handle.get(), CURLUPART_QUERY);
    if (url.query && url.query->empty()) url.query.reset();
    url.encoded_dot_segment = has_encoded_dot_segment(url.path);

    auto serialised = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!serialised) return std::nullopt;
    url.text = std::move(*serialised);
    url.scheme = std::move(*scheme);
    url.host = std::move(*normal_host);
    return url;
}

}  // namespace

bool too_long_for_url(std::string_view text) {
    // At most the encoded length (the blanks a browser drops around the text, and hosts, which are never
    // percent-encoded, count as they are), counted without making the text: a text that passes is short
    // enough.
    std::size_t most = 0;
    for (const char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        most += needs_encoding(static_cast<unsigned char>(c)) ? 3 : 1;
    }
    if (most <= kLongestUrl) return false;
    const auto prepared = prepare(text);
    return prepared && prepared->size() > kLongestUrl;
}

std::optional<Url> parse_url(std::string_view text) {
    // libcurl writes numeric hosts in dotted form before it decodes percent-encoding, so "%31%32%37.1"
    // comes out as "127.1": a second reading of the text finishes the host. The decoded host holds no
    // '%', so the second reading decodes nothing and the text is final.
    auto first = parse_once(text);
    if (!first) return std::nullopt;
    auto second = parse_once(first->text);
    if (!second) return std::nullopt;
    return second;
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
    const auto prepared = prepare(reference);
    if (!prepared) return std::nullopt;
    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    constexpr unsigned kParse = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT;
    // Setting a relative address on a handle that holds one resolves it against that one.
    if (curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), kParse) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, prepared->c_str(), kParse) != CURLUE_OK)
        return std::nullopt;
    const auto joined = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    return joined ? parse_url(*joined) : std::nullopt;
}

std::optional<Url> parse_http_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return url;
}

std::optional<OpaqueUrl> parse_opaque_url(std::string_view text) {
    const auto read = browser_text(text);
    if (!read) return std::nullopt;
    const std::string_view address = *read;
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size() ||
        !std::ranges::all_of(address.substr(0, colon), is_scheme_char))
        return std::nullopt;
    OpaqueUrl url;
    url.scheme = zuv_base::ascii::to_lower(address.substr(0, colon));
    for (const char c : address.substr(colon + 1)) append_encoded(url.body, c);
    url.text = url.scheme + ":" + url.body;
    return url;
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        const char lower = zuv_base::ascii::lower(c);
        return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                          byte == '_';
        if (keep) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace zuv_net
