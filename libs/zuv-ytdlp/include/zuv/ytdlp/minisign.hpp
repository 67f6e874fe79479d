#pragma once
// minisign signature checking of the tool manifest.
//
// Both the public key and the signature arrive wrapped: the base64 (standard alphabet, canonical padding)
// of the text of a minisign key or signature file. Only the prehashed form is accepted (BLAKE2b-512 of
// the data, signed with Ed25519); the key ids must agree and the global signature over the signature and
// its trusted comment must hold.

#include <expected>
#include <string>
#include <string_view>

namespace zuv_ytdlp::install {

// Nothing, or the text of the failing step.
[[nodiscard]] std::expected<void, std::string> verify(std::string_view data, std::string_view signature_file,
                                                      std::string_view public_key);

}  // namespace zuv_ytdlp::install
