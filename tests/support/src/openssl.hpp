#pragma once
// Owning handles of the OpenSSL objects that the loopback TLS pieces make.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace zuv_test::openssl {

// Frees with the object's own OpenSSL function.
template <auto free_object>
struct Free {
    template <typename T>
    void operator()(T* object) const noexcept {
        free_object(object);
    }
};

using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using Ssl = std::unique_ptr<SSL, Free<SSL_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;

}  // namespace zuv_test::openssl
