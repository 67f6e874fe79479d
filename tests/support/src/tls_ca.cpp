/*
 * A throwaway certificate authority for TLS tests. The constructor makes a P-256 key and a
 * self-signed authority certificate, and writes only the certificate as PEM to test-ca.pem in the
 * given folder. issue makes a fresh key and a server certificate for one host, signs it with the
 * authority's key, and returns both as PEM. Each certificate takes its serial from one
 * process-wide counter and is valid from an hour before creation for a day.
 */
#include "zuv/test/tls_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "openssl.hpp"

namespace zuv_test {
namespace {

using openssl::Bio;
using openssl::Cert;
using openssl::Key;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database is attached, so values must be literal. Issuer and subject are
    // both set because "hash" and "keyid:always" read the subject's and the issuer's keys.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // The certificate keeps its own copy of the extension, which is why it is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn` and `key`, valid from an hour ago for a day, not yet signed.
Cert new_cert(const char* subject_cn, EVP_PKEY* key) {
    // Static and atomic, so certificates made on any thread of one process never share a serial.
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The version field is zero-based: 2 means an X.509 v3 certificate, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject_cn),
                               -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

std::string pem_of(EVP_PKEY* key, X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (key != nullptr)
        check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
              "key PEM");
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is copied into the string before the BIO
    // goes out of scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Impl {
    Key key;
    Cert cert;
    std::filesystem::path file;
};

TestCa::TestCa(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->cert = new_cert("Zuvora Test CA", impl_->key.get());
    // Issuer equals subject and the signing key is its own, which makes the certificate
    // self-signed; signing comes after all extensions because the signature covers them.
    X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
    add_extension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing the authority");
    impl_->file = dir / "test-ca.pem";
    std::ofstream(impl_->file, std::ios::binary) << pem_of(nullptr, impl_->cert.get());
}

TestCa::~TestCa() = default;

const std::filesystem::path& TestCa::cert_file() const noexcept {
    return impl_->file;
}

std::string TestCa::issue(std::string_view host) const {
    const std::string name(host);
    Key key = new_key();
    Cert cert = new_cert(name.c_str(), key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    in6_addr address{};
    const bool literal =
        inet_pton(AF_INET, name.c_str(), &address) == 1 || inet_pton(AF_INET6, name.c_str(), &address) == 1;
    add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name,
                  ((literal ? "IP:" : "DNS:") + name).c_str());
    add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing a server certificate");
    // The key comes first in the PEM, then the certificate, the order in which the relay reads
    // them back.
    return pem_of(key.get(), cert.get());
}

}  // namespace zuv_test
