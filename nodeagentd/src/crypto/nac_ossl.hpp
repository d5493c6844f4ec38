// Owning handles for the OpenSSL and libzip objects of the crypto modules.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zip.h>

namespace nac {

// A stateless deleter that calls the function named at compile time. Every handle below is a plain
// unique_ptr with that function as its release.
template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};

// An x509_stack_ptr owns its certificates as well as the stack, and frees each one. A stack whose
// certificates belong to another object, such as PKCS7_get0_signers's result, must not be put in
// this handle.
inline void free_x509_stack(STACK_OF(X509) *s) noexcept { sk_X509_pop_free(s, X509_free); }
// zip_discard closes the archive without writing anything back, which suits archives opened
// read-only.
inline void discard_zip(zip_t *z) noexcept { zip_discard(z); }
inline void close_zip_file(zip_file_t *f) noexcept { zip_fclose(f); }

using bio_ptr = std::unique_ptr<BIO, c_deleter<BIO_free_all>>;
using x509_ptr = std::unique_ptr<X509, c_deleter<X509_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), c_deleter<free_x509_stack>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, c_deleter<X509_STORE_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, c_deleter<EVP_MD_CTX_free>>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, c_deleter<EVP_CIPHER_CTX_free>>;
using pkcs7_ptr = std::unique_ptr<PKCS7, c_deleter<PKCS7_free>>;
using pkcs12_ptr = std::unique_ptr<PKCS12, c_deleter<PKCS12_free>>;
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, c_deleter<SSL_CTX_free>>;
using ocsp_req_ctx_ptr = std::unique_ptr<OSSL_HTTP_REQ_CTX, c_deleter<OSSL_HTTP_REQ_CTX_free>>;
using zip_ptr = std::unique_ptr<zip_t, c_deleter<discard_zip>>;
using zip_file_ptr = std::unique_ptr<zip_file_t, c_deleter<close_zip_file>>;

}  // namespace nac
