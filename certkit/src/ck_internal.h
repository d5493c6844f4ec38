// Inside the certificate library: logging shorthands, RAII wrappers for the C handles, small helpers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/txt_db.h>
#include <openssl/bn.h>

#include "basekit_log.h"

#define CK_ERR(...) dbglog(LOGGIT_ERR, __VA_ARGS__)
#define CK_WARN(...) dbglog(LOGGIT_WARN, __VA_ARGS__)
#define CK_INFO(...) dbglog(LOGGIT_INFO, __VA_ARGS__)
#define CK_DBG(...) dbglog(LOGGIT_DBG, __VA_ARGS__)

namespace certkit {

template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
inline void free_bio(BIO *b) { BIO_free_all(b); }
inline void free_mem(void *p) { free(p); }
inline void free_file(FILE *f) { fclose(f); }

using bio_ptr = std::unique_ptr<BIO, c_deleter<free_bio>>;
using x509_ptr = std::unique_ptr<X509, c_deleter<X509_free>>;
using req_ptr = std::unique_ptr<X509_REQ, c_deleter<X509_REQ_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, c_deleter<EVP_PKEY_CTX_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, c_deleter<EVP_MD_CTX_free>>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, c_deleter<EVP_CIPHER_CTX_free>>;
using conf_ptr = std::unique_ptr<CONF, c_deleter<NCONF_free>>;
using name_ptr = std::unique_ptr<X509_NAME, c_deleter<X509_NAME_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, c_deleter<BN_free>>;
using asn1_int_ptr = std::unique_ptr<ASN1_INTEGER, c_deleter<ASN1_INTEGER_free>>;
using store_ptr = std::unique_ptr<X509_STORE, c_deleter<X509_STORE_free>>;
using store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, c_deleter<X509_STORE_CTX_free>>;
using txtdb_ptr = std::unique_ptr<TXT_DB, c_deleter<TXT_DB_free>>;
using cstr_ptr = std::unique_ptr<char, c_deleter<free_mem>>;
using file_ptr = std::unique_ptr<FILE, c_deleter<free_file>>;

// Writes OpenSSL's queued error lines to the log and empties the queue.
void log_ssl_errors();

// Malloc'ed copy of s (caller frees), or nullptr when out of memory.
char *dup_cstr(std::string_view s);

// The body of an exported function: no exception crosses the C boundary.
template <class F> auto c_boundary(int fail, F &&f) noexcept -> int {
    try {
        return f();
    } catch (const std::exception &e) {
        CK_ERR("%s", e.what());
        return fail;
    }
}

// A text that may go into an OpenSSL configuration line as one value: no control character and none
// of # $ \ " ' (which would start comments, expansions, escapes or quoted text).
bool conf_value_ok(std::string_view v);
// A label that names one directory below the certificates directory.
bool label_ok(std::string_view v);
// A label for a node's directory: label_ok, and not one of the names the CA keeps for itself ("ca",
// "issued_certs").
bool node_label_ok(std::string_view v);
// Longest bus address or group name the bus broker accepts from a certificate.
inline constexpr size_t kMaxBusNameBytes = 0xffff;

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string &path, std::string &out);
// Creates or truncates the file with the mode and writes the bytes; false on failure.
bool write_file_mode(const std::string &path, std::string_view data, mode_t mode);

// Text of a memory BIO.
std::string bio_text(BIO *b);

// A configuration value, or nullptr (OpenSSL's "not found" error is dropped).
const char *conf_str(CONF *conf, const char *section, const char *name);
// Loads an OpenSSL configuration file, logging the failing line.
CONF *load_conf_file(const char *path);
// True when the extension section of conf loads (checked without a certificate).
bool ext_section_loads(CONF *conf, const char *section);
// Reads a PEM certificate (text before the PEM block is skipped), logging "Unable to load",
// "Error opening %s" or parse_fail.
X509 *load_pem_cert(const char *path, const char *parse_fail);

// The fixed-days validity given to every certificate the local CA signs or renews.
constexpr long kCertDays = 10958;

}  // namespace certkit
