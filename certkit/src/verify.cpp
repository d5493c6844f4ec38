// Certificate checks, signatures over hashes and files, random data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "certkit_files.h"
#include "certkit_ossl.h"
#include "ck_internal.h"

using namespace certkit;

namespace {

// Strict: the only error let through is an expired certificate, since dates are checked on their own
// by openssl_validate_date. Everything else (self-signed, not issued by the CA, wrong purpose) fails.
int verify_cb(int ok, X509_STORE_CTX *ctx) {
    // Called for each verification step; a passing step returns unchanged. On an error, prints the
    // current certificate's subject to stdout, then logs the error code, its depth and whether it
    // came from the CRL path.
    if (ok)
        return ok;
    int err = X509_STORE_CTX_get_error(ctx);
    X509 *cur = X509_STORE_CTX_get_current_cert(ctx);
    if (cur) {
        bio_ptr mem(BIO_new(BIO_s_mem()));
        if (mem) {
            X509_NAME_print_ex(mem.get(), X509_get_subject_name(cur), 0, XN_FLAG_ONELINE);
            printf("%s\n", bio_text(mem.get()).c_str());
        }
    }
    CK_INFO("%serror %d at %d depth lookup:%s", X509_STORE_CTX_get0_parent_ctx(ctx) ? "[CRL path]" : "", err,
            X509_STORE_CTX_get_error_depth(ctx), X509_verify_cert_error_string(err));
    // Returning 1 turns only the expiry error into a pass for this step.
    if (err == X509_V_ERR_CERT_HAS_EXPIRED)
        return 1;
    return 0;
}

// Only keys with an "n" parameter have a modulus; any other key gives an empty string. The text
// hashed is "Modulus=" followed by the uppercase hex modulus, so two keys with the same modulus
// give the same digest.
std::string md5_of_modulus(EVP_PKEY *pkey) {
    BIGNUM *n = nullptr;
    if (!pkey || !EVP_PKEY_get_bn_param(pkey, "n", &n))
        return {};
    bn_ptr guard(n);
    char *hex = BN_bn2hex(n);
    if (!hex)
        return {};
    std::string text = std::string("Modulus=") + hex;
    OPENSSL_free(hex);
    char *md5 = cal_md5sum_memory(text.data(), text.size(), nullptr);
    std::string out = md5 ? md5 : "";
    free(md5);
    return out;
}

// Gives the printed form of an ASN.1 time, or an empty string if the BIO or the printing fails.
std::string time_text(const ASN1_TIME *t) {
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || !ASN1_TIME_print(mem.get(), t))
        return {};
    return bio_text(mem.get());
}

}  // namespace

extern "C" {

// Returns 0 on success, -2 for a null path, -3 for a missing file, and -4 for every other failure,
// including a certificate that does not verify.
int openssl_verify_cert_pem_format(const char *cert, const char *cafile) {
    if (!cert || !cafile) {
        CK_INFO("Invalid cert.pem(%s) or CA.pem: (%s) recieved", cert ? cert : "null", cafile ? cafile : "null");
        return -2;
    }
    for (const char *p : {cert, cafile}) {
        if (access(p, F_OK) != 0) {
            CK_INFO("%s not present", p);
            return -3;
        }
    }
    int rc = c_boundary(-4, [&]() -> int {
        store_ptr store(X509_STORE_new());
        if (!store)
            return -4;
        X509_STORE_set_verify_cb(store.get(), verify_cb);
        // The CA file's certificates become trust anchors for this store; verify_cb decides which
        // errors still pass.
        X509_LOOKUP *lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
        if (!lookup || !X509_LOOKUP_load_file(lookup, cafile, X509_FILETYPE_PEM)) {
            CK_INFO("Error loading file %s", cafile);
            log_ssl_errors();
            return -4;
        }
        if (!X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()))
            return -4;
        bio_ptr in(BIO_new_file(cert, "r"));
        x509_ptr x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!x) {
            CK_INFO("Error opening %s", cert);
            log_ssl_errors();
            return -4;
        }
        store_ctx_ptr ctx(X509_STORE_CTX_new());
        // The certificate is verified with no untrusted intermediates passed in.
        if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), x.get(), nullptr))
            return -4;
        int v = X509_verify_cert(ctx.get());
        // Clears the queue so errors from a failed verification do not carry into later OpenSSL
        // calls.
        ERR_clear_error();
        return v > 0 ? 0 : -4;
    });
    if (rc == 0)
        CK_INFO("Certificate verified OK");
    else
        CK_INFO("Unable to verify certificate");
    return rc;
}

// Converts each DER file to a temporary PEM beside it, named after the input plus ".pem" and six
// mkstemp characters, then verifies. This needs write access to the inputs' directories. Returns
// -14 for a conversion failure and -29 for a failed verification. Both temporary files are removed
// either way.
int openssl_verify_cert_der_format(const char *cert, const char *cacert) {
    if (!cert || !cacert)
        return -14;
    auto temp_beside = [](const char *path) -> std::string {
        std::string tmpl = std::string(path) + ".pemXXXXXX";
        int fd = mkstemp(tmpl.data());
        if (fd < 0)
            return {};
        close(fd);
        return tmpl;
    };
    std::string cpem = temp_beside(cert), capem = temp_beside(cacert);
    int rc;
    if (cpem.empty() || openssl_convert_der_to_pem(cert, cpem.c_str()) != 0) {
        CK_INFO("Failed to convert DER to PEM for cert");
        rc = -14;
    } else if (capem.empty() || openssl_convert_der_to_pem(cacert, capem.c_str()) != 0) {
        CK_INFO("Failed to convert DER to PEM for CA");
        rc = -14;
    } else {
        rc = openssl_verify_cert_pem_format(cpem.c_str(), capem.c_str()) == 0 ? 0 : -29;
    }
    if (!cpem.empty())
        unlink(cpem.c_str());
    if (!capem.empty())
        unlink(capem.c_str());
    return rc;
}

// The second argument is unused. Returns -1 for an unreadable certificate, one not yet valid, or
// one already expired.
int openssl_validate_date(const char *cert, const char *) {
    if (!cert) {
        CK_INFO("Invalid parameter");
        return -1;
    }
    bio_ptr in(BIO_new_file(cert, "r"));
    x509_ptr x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x) {
        CK_ERR("Bad certificate, unable to read cert=%s", cert);
        ERR_clear_error();
        return -1;
    }
    const ASN1_TIME *nb = X509_get0_notBefore(x.get());
    const ASN1_TIME *na = X509_get0_notAfter(x.get());
    CK_INFO("%s starting from %s to Date %s", cert, time_text(nb).c_str(), time_text(na).c_str());
    // A time that cannot be compared (result 0) counts as satisfied.
    if (X509_cmp_current_time(nb) > 0 || X509_cmp_current_time(na) < 0)
        return -1;
    return 0;
}

// A key and a certificate match when the MD5 digests of their modulus text agree, so only keys
// with a modulus can match. An encrypted key is read through password_callback.
int openssl_verify_private_key_with_cert(const char *cert, const char *key) {
    int rc = -1;
    if (cert && key) {
        bio_ptr kin(BIO_new_file(key, "r"));
        pkey_ptr pkey(kin ? PEM_read_bio_PrivateKey(kin.get(), nullptr, password_callback, nullptr) : nullptr);
        bio_ptr cin(BIO_new_file(cert, "r"));
        x509_ptr x(cin ? PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr) : nullptr);
        ERR_clear_error();
        if (!pkey) {
            CK_INFO("unable to load %s", key);
        } else if (!x) {
            CK_INFO("unable to load %s", cert);
        } else {
            std::string kmd5 = md5_of_modulus(pkey.get());
            std::string cmd5 = md5_of_modulus(X509_get0_pubkey(x.get()));
            if (kmd5.empty()) {
                CK_INFO("rsa modulus failed");
            } else if (cmd5.empty()) {
                CK_INFO("cert modulus failed");
            } else {
                CK_INFO("MD5(%s): %s", key, kmd5.c_str());
                CK_INFO("MD5(%s): %s", cert, cmd5.c_str());
                if (kmd5 == cmd5) {
                    CK_INFO("Certificate matched with private key");
                    rc = 0;
                } else {
                    CK_INFO("Certificate doesn't match with private key");
                }
            }
        }
    }
    CK_INFO("%s returned with %d", "openssl_verify_private_key_with_cert", rc);
    return rc;
}

// hashfile holds an already computed digest, not the data. It is checked as a SHA-256 signature
// made with the private key that belongs to pubkey. Returns 0 on success and -31 otherwise.
int openssl_verify_signature_with_hash_file(const char *hashfile, const char *pubkey, const char *sigfile) {
    if (!hashfile || !pubkey || !sigfile)
        return -31;
    bio_ptr kin(BIO_new_file(pubkey, "r"));
    pkey_ptr key(kin ? PEM_read_bio_PUBKEY(kin.get(), nullptr, nullptr, nullptr) : nullptr);
    pkey_ctx_ptr ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) {
        CK_INFO("Error initializing context");
        log_ssl_errors();
        return -31;
    }
    if (pkey_ctrl_string(ctx.get(), "digest:sha256") <= 0) {
        CK_INFO("Can't set parameter \"%s\":", "digest:sha256");
        log_ssl_errors();
        return -31;
    }
    // A size bound of ten times the key's maximum signature size; a 2048-bit RSA key gives 256 *
    // 10 = 2560 bytes.
    size_t limit = static_cast<size_t>(EVP_PKEY_get_size(key.get())) * 10;
    std::string sig, hash;
    if (access(sigfile, R_OK) != 0) {
        CK_INFO("Can't open signature file %s", sigfile);
        return -31;
    }
    if (!read_file(sigfile, sig) || sig.size() > limit) {
        CK_INFO("Error reading signature data");
        return -31;
    }
    if (!read_file(hashfile, hash) || hash.size() > limit) {
        CK_INFO("Error reading input Data");
        return -31;
    }
    // Even within the size bound, an input longer than any digest cannot be a hash.
    if (hash.size() > EVP_MAX_MD_SIZE) {
        CK_INFO("Error: The input data looks too long to be a hash");
        return -31;
    }
    int v = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char *>(hash.data()), hash.size());
    ERR_clear_error();
    if (v == 1) {
        CK_INFO("Signature Verified Successfully");
        return 0;
    }
    CK_INFO("Signature Verification Failure");
    return -31;
}

int openssl_verify_signature_with_original_file(const char *datafile, const char *pubkey, const char *sigfile) {
    if (!datafile || !pubkey || !sigfile)
        return -31;
    if (strlen(datafile) + strlen(pubkey) + strlen(sigfile) < 8)
        return -31;
    const char *argv[] = {"/usr/bin/openssl", "dgst", "-sha256", "-verify", pubkey, "-signature", sigfile,
                          datafile, nullptr};
    // Returns certkit_run's result for the openssl dgst run that checks the SHA-256 signature of
    // datafile.
    return certkit_run(argv);
}

int openssl_generate_rand(unsigned char *buf, int len) {
    // len may range from 0 to 4096. Zero succeeds and writes nothing.
    if (!buf || len < 0 || len > 4096)
        return -1;
    return RAND_bytes(buf, len) == 1 ? 0 : -1;
}

// buf must hold 2 * len + 1 chars. Each random byte becomes two uppercase hex digits; len 3 gives
// six digits plus the terminator, and byte 0xA7 gives "A7".
int openssl_generate_rand_string(char *buf, int len) {
    if (!buf || len < 0 || len > 4096)
        return -1;
    unsigned char bytes[4096];
    if (RAND_bytes(bytes, len) != 1)
        return -1;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        buf[2 * i] = hex[bytes[i] >> 4];
        buf[2 * i + 1] = hex[bytes[i] & 15];
    }
    buf[2 * len] = '\0';
    return 0;
}

}  // extern "C"
