/*
 * Checks a minisign signature against a BLAKE2b-512 digest with libsodium. The public key and the
 * signature file are each unwrapped (trimmed, decoded from base64, required to be UTF-8), then
 * split into lines: the key line of the key file, and the signature, trusted comment and global
 * signature lines of the signature file. check then runs its steps in order: prehashed form,
 * matching key id, the Ed25519 signature over the digest, and the global signature over the
 * signature bytes followed by the trusted comment.
 */
#include "zuv/sign/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "zuv/base/ascii.hpp"
#include "zuv/base/try.hpp"
#include "zuv/base/utf8.hpp"

namespace zuv_sign {
namespace {

namespace ascii = zuv_base::ascii;

constexpr std::size_t kKeyIdSize = 8;

struct PublicKey {
    std::array<unsigned char, kKeyIdSize> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdSize> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

using Bytes = std::vector<unsigned char>;

// Strict base64: the whole text must decode, padding canonical, nothing ignored.
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    // At least the decoded length: every 4 characters give at most 3 bytes, plus 3 to spare, so 8
    // characters get a 9-byte buffer for at most 6 bytes.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are given to ignore, and end must reach the end of the text, so embedded
    // spaces or trailing text fail the whole decode.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected(std::string("invalid base64"));
    }
    out.resize(length);
    return out;
}

// Trimmed, base64-decoded, UTF-8 text.
std::expected<std::string, std::string> unwrap(std::string_view wrapped) {
    // Only surrounding white space is trimmed; white space inside the base64 fails the decode.
    const Bytes bytes = ZUV_TRY(base64_decode(ascii::trim(wrapped, ascii::kWhiteSpace)));
    std::string text(bytes.begin(), bytes.end());
    if (!zuv_base::utf8::valid(text)) return std::unexpected(std::string("invalid UTF-8"));
    return text;
}

// The lines of a key or signature file; a carriage return before a line feed belongs to the line end.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\r\nb\n" gives "a" and "b": the final newline adds no empty line, while "a\n\nb" keeps an
    // empty middle line. One carriage return before each cut is removed.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& to, const unsigned char* from) {
    std::memcpy(to.data(), from, N);
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    // The first line, the untrusted comment, is not read; the second holds the key.
    if (lines.size() < 2) return std::unexpected(std::string("invalid public key: missing key line"));
    auto raw = base64_decode(ascii::trim(lines[1], ascii::kWhiteSpace));
    if (!raw) return std::unexpected("invalid public key: " + raw.error());
    // 42 bytes: the two tag bytes "Ed", the 8-byte key id and the 32-byte Ed25519 key.
    if (raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return std::unexpected(std::string("invalid public key: unsupported format"));
    }
    PublicKey key;
    copy_into(key.id, raw->data() + 2);
    copy_into(key.key, raw->data() + 2 + kKeyIdSize);
    return key;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
    static constexpr std::string_view trusted_prefix = "trusted comment: ";
    const auto lines = lines_of(text);
    // Four lines: untrusted comment (not read), signature, trusted comment, global signature.
    if (lines.size() < 4) return std::unexpected(std::string("invalid signature: missing lines"));
    auto raw = base64_decode(ascii::trim(lines[1], ascii::kWhiteSpace));
    if (!raw) return std::unexpected("invalid signature: " + raw.error());
    // 74 bytes: two tag bytes, the 8-byte key id and a 64-byte signature, the first tag byte being
    // 'E'.
    if (raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES || (*raw)[0] != 'E') {
        return std::unexpected(std::string("invalid signature: unsupported format"));
    }
    Signature sig;
    // 'D' marks the prehashed form; 'd' is read but left not prehashed, so check refuses it with
    // its own message.
    if ((*raw)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*raw)[1] != 'd') {
        return std::unexpected(std::string("invalid signature: unsupported algorithm"));
    }
    copy_into(sig.key_id, raw->data() + 2);
    copy_into(sig.signature, raw->data() + 2 + kKeyIdSize);
    if (!lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(std::string("invalid signature: missing trusted comment"));
    }
    // Everything after the prefix is kept as it is, since the global signature covers these bytes
    // exactly.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(ascii::trim(lines[3], ascii::kWhiteSpace));
    // A line that does not decode and one of the wrong length get the same message.
    if (!global || global->size() != crypto_sign_BYTES) {
        return std::unexpected(std::string("invalid signature: bad global signature encoding"));
    }
    copy_into(sig.global, global->data());
    return sig;
}

std::expected<void, std::string> check(const Prehash& digest, const Signature& sig, const PublicKey& key) {
    // The order decides which message a bad signature gets: form, then key id, then the data, then
    // the trusted comment.
    if (!sig.prehashed) return std::unexpected(std::string("legacy signatures are not accepted"));
    if (sig.key_id != key.id) return std::unexpected(std::string("signature made by another key"));
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) !=
        0) {
        return std::unexpected(std::string("signature does not match the data"));
    }
    // The 64 signature bytes followed by the trusted comment as read: a 10-byte comment gives a
    // 74-byte message.
    Bytes global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(std::string("trusted comment signature does not match"));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> verify(std::string_view data, std::string_view signature_file,
                                        std::string_view public_key) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    // The prehash is the largest BLAKE2b output, 64 bytes, taken unkeyed like the streamed one in
    // Hashes.
    static_assert(std::tuple_size_v<Prehash> == crypto_generichash_BYTES_MAX);
    Prehash digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    return verify_prehash(digest, signature_file, public_key);
}

std::expected<void, std::string> verify_prehash(const Prehash& digest, std::string_view signature_file,
                                                std::string_view public_key) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
    // The key is unwrapped and read before the signature file.
    const PublicKey key = ZUV_TRY(read_public_key(ZUV_TRY(unwrap(public_key))));
    const Signature sig = ZUV_TRY(read_signature(ZUV_TRY(unwrap(signature_file))));
    return check(digest, sig, key);
}

}  // namespace zuv_sign
