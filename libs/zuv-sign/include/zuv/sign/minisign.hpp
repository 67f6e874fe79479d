#pragma once
// minisign signature checking of downloaded files: the tool manifest, the release manifest and the
// program's own update file.
//
// Both the public key and the signature arrive wrapped: the base64 (standard alphabet, canonical padding)
// of the text of a minisign key or signature file. Only the prehashed form is accepted (BLAKE2b-512 of
// the data, signed with Ed25519); the key ids must agree and the global signature over the signature and
// its trusted comment must hold.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace zuv_sign {

// The BLAKE2b-512 digest of the data, which the prehashed form signs.
using Prehash = std::array<unsigned char, 64>;

// Nothing, or the text of the failing step.
[[nodiscard]] std::expected<void, std::string> verify(std::string_view data, std::string_view signature_file,
                                                      std::string_view public_key);
// The same for data hashed elsewhere (a file hashed while it downloaded).
[[nodiscard]] std::expected<void, std::string> verify_prehash(const Prehash& digest,
                                                              std::string_view signature_file,
                                                              std::string_view public_key);

}  // namespace zuv_sign
