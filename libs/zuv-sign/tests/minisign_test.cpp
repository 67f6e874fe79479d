/*
 * Tests zuv_sign::verify, which takes the data, a base64 signature text and a base64 public key
 * text, and returns an expected that is empty on success or holds an error message. The fixture
 * makes a fresh signing key in a temporary directory for each test and keeps a second directory
 * for a second key. The tests sign a fixed JSON text and check two things. White space around the
 * signature or the key is accepted. Changed data, a foreign key, the legacy form, an edited
 * trusted comment and broken encodings are each refused with a message naming the cause.
 */
#include "zuv/sign/minisign.hpp"

#include <gtest/gtest.h>

#include "zuv/test/sign/keys.hpp"
#include "zuv/test/support.hpp"

namespace {

using zuv_sign::verify;
using namespace zuv_sign::test;

class Minisign : public ::testing::Test {
  protected:
    zuv_test::TempDir dir_{"zuv-minisign"};
    // Gives the second key of the forgery test its own directory, apart from key_'s.
    zuv_test::TempDir other_dir_{"zuv-minisign"};
    // Declared after dir_, so dir_ exists before the key is made in its path; reordering these
    // members would break that.
    SigningKey key_{dir_.path()};
    // The text ends in a newline, so the case that appends a space really changes the signed
    // bytes.
    const std::string data_ = "{\"version\":\"1\"}\n";
};

TEST_F(Minisign, AcceptsThePrehashedSignatureWithWhiteSpaceAroundTheWrapping) {
    const auto signature = key_.sign(data_);
    // Three wrappings: bare, with a trailing newline, and with leading spaces plus a trailing
    // space and CRLF.
    for (const auto& wrapped : {signature, signature + "\n", "  " + signature + " \r\n"}) {
        auto ok = verify(data_, wrapped, key_.public_key());
        // error() is read only when ok holds no value.
        EXPECT_TRUE(ok.has_value()) << '"' << wrapped << "\": " << (ok ? "" : ok.error());
    }
    // The key text is trimmed the same way as the signature.
    EXPECT_TRUE(verify(data_, signature, "\t" + key_.public_key() + "\n").has_value());
}

TEST_F(Minisign, RefusesEveryForgeryAndMalformedWrapping) {
    SigningKey other{other_dir_.path()};
    const auto signature = key_.sign(data_);
    // raw is the signature text before base64, made with the trusted comment "timestamp:1" so that
    // the comment can be located and edited.
    auto raw = key_.sign_raw(data_, SigForm::Prehashed, "timestamp:1");
    const auto comment = raw.find("timestamp:1");
    // Stops the test before raw is indexed at npos.
    ASSERT_NE(comment, std::string::npos);
    // Changes "timestamp:1" to "Timestamp:1", so the comment no longer matches what was signed.
    raw[comment] = 'T';  // one letter of the trusted comment

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        const char* error_part;
    };
    // Each case must fail with a message containing error_part.
    const Case cases[] = {
        {.name = "data changed by white space",
         .data = data_ + " ",
         .signature = signature,
         .key = key_.public_key(),
         .error_part = "does not match"},
        {.name = "another key",
         .data = data_,
         .signature = other.sign(data_),
         .key = key_.public_key(),
         .error_part = "another key"},
        {.name = "legacy form",
         .data = data_,
         .signature = key_.sign(data_, SigForm::Legacy),
         .key = key_.public_key(),
         .error_part = "legacy"},
        {.name = "trusted comment changed",
         .data = data_,
         .signature = base64(raw),
         .key = key_.public_key(),
         .error_part = "trusted comment"},
        {.name = "line break inside the base64",
         .data = data_,
         .signature = signature.substr(0, 40) + "\n" + signature.substr(40),
         .key = key_.public_key(),
         .error_part = "base64"},
        {.name = "last character dropped",
         .data = data_,
         .signature = signature.substr(0, signature.size() - 1),
         .key = key_.public_key(),
         .error_part = "base64"},
        {.name = "key not base64",
         .data = data_,
         .signature = signature,
         .key = "not a key!",
         .error_part = "base64"},
        {.name = "key text without key line",
         .data = data_,
         .signature = signature,
         .key = base64("comment only"),
         .error_part = "public key"},
        {.name = "signature text cut short",
         .data = data_,
         .signature = base64(raw.substr(0, raw.find('\n'))),
         .key = key_.public_key(),
         .error_part = "signature"},
        {.name = "not UTF-8",
         .data = data_,
         .signature = base64("\xff\xfe"),
         .key = key_.public_key(),
         .error_part = "UTF-8"},
    };
    for (const auto& c : cases) {
        auto result = verify(c.data, c.signature, c.key);
        EXPECT_FALSE(result.has_value()) << c.name;
        // Skips the message check for a case that wrongly succeeded, since error() needs a
        // failure.
        if (result) continue;
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
    }
}

}  // namespace
