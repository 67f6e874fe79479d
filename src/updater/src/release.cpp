/*
 * Reads a verified manifest into a Release. parse_unique refuses a repeated key, members picks out
 * the six known fields, and each field is read in turn, with the first failure's text returned.
 * The version must parse, the address must be an https URL and is replaced by the parser's text,
 * and sha256 must be 64 hexadecimal digits, which are then lowered.
 */
#include "zuv/desktop/updater/release.hpp"

#include <algorithm>
#include <array>

#include "zuv/base/json.hpp"
#include "zuv/net/url.hpp"
#include "zuv/sign/version.hpp"

namespace zuv_desktop::updater {
namespace {

namespace json = zuv_base::json;
using json::take;

// The order matters: the reads below take s[0] to s[5] by position in this list.
constexpr std::array<std::string_view, 6> kFields{"version", "date", "notes", "url", "sha256", "signature"};

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::expected<Release, std::string> read_release(std::string_view bytes) {
    auto doc = json::parse_unique(bytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto slots = json::members(*doc, {"struct Release", kFields});
    if (!slots) return std::unexpected(std::move(slots.error()));
    const auto& s = *slots;
    Release out;
    std::string error;
    // The && chain stops at the first field that fails, so `error` holds only that field's text.
    // date and notes may be absent without failing.
    const bool ok = take(json::required(s[0], "version", json::read_string), out.version, error) &&
                    take(json::maybe(s[1], json::read_string), out.date, error) &&
                    take(json::maybe(s[2], json::read_string), out.notes, error) &&
                    take(json::required(s[3], "url", json::read_string), out.url, error) &&
                    take(json::required(s[4], "sha256", json::read_string), out.sha256, error) &&
                    take(json::required(s[5], "signature", json::read_string), out.signature, error);
    if (!ok) return std::unexpected(std::move(error));

    if (!zuv_sign::Version::parse(out.version))
        return std::unexpected("invalid version `" + out.version + "`");
    const auto url = zuv_net::parse_url(out.url);
    if (!url) return std::unexpected(std::string("the update file's address is not a URL"));
    // The scheme is compared as the parser returns it, and out.url then takes the parser's text in
    // place of the manifest's.
    if (url->scheme != "https")
        return std::unexpected("the update file's address is not https: " + url->text);
    out.url = url->text;
    if (out.sha256.size() != 64 || !std::ranges::all_of(out.sha256, hex_digit))
        return std::unexpected(std::string("sha256 is not 64 hexadecimal digits"));
    // Upper-case digits are lowered so that the stored digest is always lower case; "AB12…"
    // becomes "ab12…".
    for (char& c : out.sha256) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zuv_desktop::updater
