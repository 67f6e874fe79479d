#include "zuv/net/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void lower_in_place(std::string& text) { std::ranges::transform(text, text.begin(), ascii_lower); }

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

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
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the host (and port) of an address or reference ends: 0 for a reference without one ("/a", "b?c").
std::size_t authority_end(const std::string& text) {
    std::size_t at = 0;
    const auto colon = text.find(':');
    const bool has_scheme = colon != std::string::npos && colon > 0 &&
                            std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char);
    if (has_scheme)
        at = colon + 1;
    else if (!text.starts_with("//"))
        return 0;
    at = text.find_first_not_of('/', at);
    if (at == std::string::npos) return text.size();
    return std::min(text.find_first_of("/?#", at), text.size());
}

// Percent-encodes, after the host, the bytes a browser encodes there and libcurl would refuse or keep raw:
// controls, space, '"', '<', '>', '`' and every byte from 0x7F up (so UTF-8 paths come out as %XX).
std::string encode_after_authority(const std::string& text) {
    const std::size_t start = authority_end(text);
    std::string out = text.substr(0, start);
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool encode = byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '<' || byte == '>' || byte == '`';
        if (!encode) {
            out += text[i];
            continue;
        }
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

bool has_non_ascii(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// An international host name in its ASCII (punycode) form, lower case; nothing when it is not a valid name.
std::optional<std::string> ascii_host(std::string host) {
    if (!has_non_ascii(host)) {
        lower_in_place(host);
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
    lower_in_place(ascii);
    return ascii;
}

// True when some segment of `path` spells "." or ".." with at least one dot percent-encoded.
bool has_encoded_dot_segment(std::string_view path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const auto end = std::min(path.find('/', begin), path.size());
        const std::string_view segment = path.substr(begin, end - begin);
        std::string decoded;
        bool encoded = false;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
                ascii_lower(segment[i + 2]) == 'e') {
                decoded += '.';
                encoded = true;
                i += 2;
            } else {
                decoded += segment[i];
            }
        }
        if (encoded && (decoded == "." || decoded == "..")) return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    const std::string stripped = strip_like_a_browser(text);
    // A browser reads a backslash as a slash; libcurl does not, so such addresses are refused outright.
    if (stripped.find('\\') != std::string::npos) return std::nullopt;

    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    constexpr unsigned kParse = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT;
    const std::string prepared = encode_after_authority(stripped);
    if (curl_url_set(handle.get(), CURLUPART_URL, prepared.c_str(), kParse) != CURLUE_OK) return std::nullopt;

    Url url;
    auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
    auto host = get_part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    lower_in_place(*scheme);
    auto normal_host = ascii_host(*host);
    if (!normal_host) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_SCHEME, scheme->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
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
    url.query = get_part(handle.get(), CURLUPART_QUERY);
    url.encoded_dot_segment = has_encoded_dot_segment(url.path);

    auto serialised = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!serialised) return std::nullopt;
    url.text = std::move(*serialised);
    url.scheme = std::move(*scheme);
    url.host = std::move(*normal_host);
    return url;
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
    const std::string stripped = strip_like_a_browser(reference);
    if (stripped.find('\\') != std::string::npos) return std::nullopt;
    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    constexpr unsigned kParse = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT;
    // Setting a relative address on a handle that holds one resolves it against that one.
    if (curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), kParse) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, encode_after_authority(stripped).c_str(), kParse) != CURLUE_OK)
        return std::nullopt;
    const auto joined = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    return joined ? parse_url(*joined) : std::nullopt;
}

std::optional<Url> parse_http_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return url;
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '*' || byte == '-' || byte == '.' || byte == '_';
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
