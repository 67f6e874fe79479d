#pragma once
// Throw-away minisign keys made with the real `minisign` program, the wrappings the program is configured
// and served with, and the digests that manifests name. No test framework: the local stand-in signs its
// update server's release with them too.

#include <filesystem>
#include <string>
#include <string_view>

namespace zuv_sign::test {

// Standard base64 of `bytes`, with padding.
std::string base64(std::string_view bytes);

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

enum class SigForm { Prehashed, Legacy };

// A key pair made with `minisign -G` in `dir` (no password). Making it and signing throw
// std::runtime_error, naming the failed run, when minisign fails.
class SigningKey {
  public:
    explicit SigningKey(std::filesystem::path dir);

    // The public key file's text, base64-wrapped as the program is configured with it.
    [[nodiscard]] std::string public_key() const;
    // The signature file's text for `data`, base64-wrapped as the update server serves it.
    [[nodiscard]] std::string sign(std::string_view data, SigForm form = SigForm::Prehashed,
                                   std::string_view trusted_comment = "timestamp:1700000000") const;
    // The signature file's text, unwrapped.
    [[nodiscard]] std::string sign_raw(std::string_view data, SigForm form,
                                       std::string_view trusted_comment) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace zuv_sign::test
