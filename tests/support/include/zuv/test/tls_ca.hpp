#pragma once
// A throw-away certificate authority for loopback HTTPS tests, made at run time (nothing secret is ever
// stored in the repository). Its certificate is written to a PEM file that a client trusts through
// SSL_CERT_FILE; it issues server certificates for any host name.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zuv_test {

class TestCa {
  public:
    // Makes the key pair and the self-signed certificate and writes the certificate to `dir`/test-ca.pem.
    explicit TestCa(const std::filesystem::path& dir);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    [[nodiscard]] const std::filesystem::path& cert_file() const noexcept;

    // A fresh key and a certificate for `host` (as its subject alternative name) signed by this
    // authority, both in PEM form: the private key first, then the certificate.
    [[nodiscard]] std::string issue(std::string_view host) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv_test
