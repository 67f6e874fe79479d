/*
 * Makes and uses minisign keys by running the minisign program through run_program, and wraps the
 * files it writes in libsodium's base64; the SHA-256 digest comes from libsodium too. SigningKey
 * keeps only its folder: the constructor writes key.pub and key.sec there, and every signing
 * overwrites the files message and message.minisig in it, so two signings with keys in one folder
 * must not run at once.
 */
#include "zuv/test/sign/keys.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "zuv/base/ascii.hpp"
#include "zuv/test/support.hpp"

namespace zuv_sign::test {
namespace {

// Any failed run (not started, stopped, or a nonzero exit) becomes a std::runtime_error carrying
// run_program's reason, which includes minisign's error output.
void run_minisign(const std::vector<std::string>& argv) {
    if (auto ran = zuv_test::run_program(argv); !ran) throw std::runtime_error(ran.error());
}

}  // namespace

std::string base64(std::string_view bytes) {
    // The encoded length counts a terminating zero as well: 3 bytes give 4 characters plus 1, so
    // the string starts 5 long.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

SigningKey::SigningKey(std::filesystem::path dir) : dir_(std::move(dir)) {
    // -W makes the key without a password, so later signing asks for no input.
    run_minisign(
        {"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string SigningKey::public_key() const {
    // The whole file is wrapped, its comment line included, not just the key line.
    return base64(zuv_test::read_file(dir_ / "key.pub"));
}

std::string SigningKey::sign_raw(std::string_view data, SigForm form,
                                 std::string_view trusted_comment) const {
    // minisign signs files, so the data is written to a file first; each call replaces the message
    // and signature of the previous one.
    const auto message = dir_ / "message";
    const auto signature = dir_ / "message.minisig";
    zuv_test::write_file(message, data);
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (dir_ / "key.sec").string(),
                                  "-m",       message.string(),
                                  "-x",       signature.string(),
                                  "-t",       std::string(trusted_comment)};
    // -l asks minisign for a legacy signature instead of a prehashed one.
    if (form == SigForm::Legacy) argv.emplace_back("-l");
    run_minisign(argv);
    return zuv_test::read_file(signature);
}

std::string SigningKey::sign(std::string_view data, SigForm form, std::string_view trusted_comment) const {
    return base64(sign_raw(data, form, trusted_comment));
}

std::string sha256_hex(std::string_view bytes) {
    // 32 bytes, which hex turns into 64 characters.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return zuv_base::ascii::hex(digest);
}

}  // namespace zuv_sign::test
