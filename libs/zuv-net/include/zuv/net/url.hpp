#pragma once
// Addresses: one parser and one normalised text form for every place that compares, shows or passes on
// an address, and the form encoding of query values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuv_net {

// An absolute address in normalised form: scheme and host in lower case, international host names in
// punycode, no default port, "." and ".." path segments resolved, an empty path written as "/".
struct Url {
    std::string text;                   // the whole normalised address
    std::string scheme;                 // "http", "https", …
    std::string host;                   // lower case, punycode; IPv6 literals keep their brackets
    std::optional<std::uint16_t> port;  // absent for the scheme's default port
    std::string path;                   // begins with '/'
    std::optional<std::string> query;   // without the '?'; an empty one counts as none
    bool has_userinfo = false;          // a user name or password was given
    // True when some path segment is a percent-encoded form of "." or ".." (such as "%2e%2e"), which the
    // parser leaves unresolved; prefix checks on the path must refuse such addresses.
    bool encoded_dot_segment = false;
};

// The longest address the parser reads, in bytes of its text once encoded as a browser encodes it;
// parse_url gives nothing for a longer one. A little short of libcurl's own limit (it writes no address of
// 8,000,000 bytes or more), so that the normalised form, a few bytes longer at most, stays within it.
inline constexpr std::size_t kLongestUrl = 7'999'000;

// True when parse_url refuses `text` for its length: encoded as the parser reads it, it is longer than
// kLongestUrl.
[[nodiscard]] bool too_long_for_url(std::string_view text);

// Parses an absolute address of any scheme. Relative addresses, a missing "//" after the scheme, a
// backslash in place of a slash, a control byte anywhere (once the surrounding blanks and the tabs and
// line breaks a browser drops are gone), a host that decodes to a byte a browser forbids in a host, and
// anything else the parser refuses give nothing. The text is ASCII, holds no blank, control or backslash,
// and reads back as itself.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

// `reference` (absolute, or relative such as a Location header's "/next" or "../b") resolved against `base`,
// in normalised form.
[[nodiscard]] std::optional<Url> resolve_url(const Url& base, std::string_view reference);

// The same as parse_url, accepting only the schemes http and https.
[[nodiscard]] std::optional<Url> parse_http_url(std::string_view text);

// An address without an authority, such as "mailto:a@b.example?subject=Hi" or "tel:+100", in normalised
// form.
struct OpaqueUrl {
    std::string text;    // the whole normalised address: ASCII, without blanks, controls or backslashes
    std::string scheme;  // lower case
    std::string body;    // what follows the scheme's colon, as in `text`
};

// Reads an address as its scheme and the text after it, as a browser reads a link: the blanks around it
// and every tab and line break dropped, the scheme in lower case, and space, '"', '<', '>', '`' and every
// byte from 0x80 up percent-encoded. No scheme, nothing after it, a control byte or a backslash give
// nothing. Nothing else is checked: the scheme's own rules are its caller's.
[[nodiscard]] std::optional<OpaqueUrl> parse_opaque_url(std::string_view text);

// The text with every '%' followed by two hexadecimal digits replaced by the byte they spell; any other
// '%' stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded encoding of one name or value: ASCII letters, digits and "*-._" stay,
// a space becomes '+', every other byte of the UTF-8 text becomes '%' and two upper-case hex digits.
[[nodiscard]] std::string form_encode(std::string_view text);

}  // namespace zuv_net
