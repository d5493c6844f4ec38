// Keys and certificates: DER records, PKCS#12 and PEM input, library stacks, and the TLS client
// credentials of a TLS context.
#include "crypto/nac_keys.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/nac_ossl.hpp"

// The tree module supplies engine keys. Until a program links it, an engine key cannot be loaded
// and is handled like any engine key that fails to load.
extern "C" __attribute__((weak)) EVP_PKEY *load_key_from_engine(nodeagent_tree_t *, const char *, const char *,
                                                                key_password_source_t *);

namespace {

using key_ptr = std::unique_ptr<crypto_key_t, nac::c_deleter<free_crypto_key>>;
using chain_ptr = std::unique_ptr<certificate_chain_t, nac::c_deleter<free_certificate_chain>>;

// A two-pass encode: first to learn the size, then into the buffer. key_ptr frees the partial
// record on every error return, and the second pass must yield the same length.
int der_key(const EVP_PKEY *pkey, int kind, crypto_key_t **key_out) {
    *key_out = nullptr;
    key_ptr key(static_cast<crypto_key_t *>(calloc(1, sizeof(crypto_key_t))));
    if (!key) {
        NAC_TRACE("Could not allocate %zu more bytes", sizeof(crypto_key_t));
        return -2;
    }
    key->kind = kind;
    // The type-specific form: PKCS#1 for RSA, SEC 1 for EC.
    int length = i2d_PrivateKey(pkey, nullptr);
    if (length <= 0)
        return -4;
    key->data = static_cast<uint8_t *>(calloc(1, size_t(length)));
    if (!key->data) {
        NAC_TRACE("Could not allocate %zu more bytes", size_t(length));
        return -2;
    }
    key->length = uint32_t(length);
    unsigned char *p = key->data;
    if (i2d_PrivateKey(pkey, &p) != length)
        return -4;
    *key_out = key.release();
    return 0;
}

// Walks to the tail so links stay in input order; each append costs the length of the chain.
void append_link(certificate_chain_t **head, certificate_chain_t *link) {
    while (*head)
        head = &(*head)->next;
    *head = link;
}

// Decodes a whole DER certificate; trailing bytes make it unusable.
X509 *decode_certificate(const certificate_chain_t *link) {
    const unsigned char *p = link->data;
    // d2i_X509 advances p past what it decoded, so stopping short of the end reveals trailing
    // bytes.
    X509 *x509 = d2i_X509(nullptr, &p, long(link->length));
    if (x509 && p != link->data + link->length) {
        X509_free(x509);
        return nullptr;
    }
    return x509;
}

// The type selects the RSA or EC parser; `what` only names the trace line.
EVP_PKEY *decode_key(const crypto_key_t *key, int type, const char *what) {
    const unsigned char *p = key->data;
    EVP_PKEY *pkey = d2i_PrivateKey(type, nullptr, &p, long(key->length));
    if (!pkey)
        NAC_TRACE("%s is 0", what);
    return pkey;
}

}  // namespace

extern "C" {

int RSA_to_key(const EVP_PKEY *rsa, crypto_key_t **key_out) { return der_key(rsa, CRYPTO_KEY_RSA, key_out); }

int EC_to_key(const EVP_PKEY *ec, crypto_key_t **key_out) { return der_key(ec, CRYPTO_KEY_EC, key_out); }

int EVP_to_key(const EVP_PKEY *pkey, crypto_key_t **key_out) {
    *key_out = nullptr;
    // A NULL key gives type 0 and, like any type other than RSA or EC, is logged and returns -4.
    int type = pkey ? EVP_PKEY_get_base_id(pkey) : 0;
    if (type == EVP_PKEY_RSA)
        return RSA_to_key(pkey, key_out);
    if (type == EVP_PKEY_EC)
        return EC_to_key(pkey, key_out);
    NAC_ERR("Unsupported key type %d", type);
    return -4;
}

int X509_to_cert(const X509 *x509, certificate_chain_t **link_out) {
    *link_out = nullptr;
    // chain_ptr frees the link on every error return; a NULL certificate returns -4.
    chain_ptr link(static_cast<certificate_chain_t *>(calloc(1, sizeof(certificate_chain_t))));
    if (!link) {
        NAC_TRACE("Could not allocate %zu more bytes", sizeof(certificate_chain_t));
        return -2;
    }
    link->kind = CERTIFICATE_DER;
    int length = x509 ? i2d_X509(x509, nullptr) : -1;
    if (length <= 0)
        return -4;
    link->data = static_cast<uint8_t *>(calloc(1, size_t(length)));
    if (!link->data) {
        NAC_TRACE("Could not allocate %zu more bytes", size_t(length));
        return -2;
    }
    link->length = uint32_t(length);
    unsigned char *p = link->data;
    if (i2d_X509(x509, &p) != length)
        return -4;
    *link_out = link.release();
    return 0;
}

void free_certificate_chain(certificate_chain_t *chain) {
    while (chain) {
        certificate_chain_t *next = chain->next;
        free(chain->data);
        free(chain);
        chain = next;
    }
}

// The release callback runs first with the password context. Engine keys free key_id, and their
// data, which apply_x509_auth reads as a string for load_key_from_engine, is freed without wiping;
// DER data is wiped first. The record itself is wiped before it is freed.
void free_crypto_key(crypto_key_t *key) {
    if (!key)
        return;
    if (key->release)
        key->release(key->password.context);
    if (key->kind == CRYPTO_KEY_ENGINE) {
        free(key->key_id);
    } else if (key->data) {
        OPENSSL_cleanse(key->data, key->length);
    }
    free(key->data);
    OPENSSL_cleanse(key, sizeof *key);
    free(key);
}

int parse_pkcs12(const nodeagent_buf_t *p12_bytes, const char *password, certificate_chain_t **certificate_out,
                 certificate_chain_t **ca_out, crypto_key_t **key_out) {
    *certificate_out = nullptr;
    *ca_out = nullptr;
    *key_out = nullptr;
    const unsigned char *p = p12_bytes ? reinterpret_cast<const unsigned char *>(p12_bytes->data) : nullptr;
    // A NULL buffer or one that does not parse returns -4. The error queue is cleared so that
    // later f_asprintf_with_ssl texts do not carry these errors.
    nac::pkcs12_ptr p12(p ? d2i_PKCS12(nullptr, &p, long(p12_bytes->len)) : nullptr);
    if (!p12) {
        NAC_TRACE("%s is not 0", "!p12");
        ERR_clear_error();
        return -4;
    }
    EVP_PKEY *raw_key = nullptr;
    X509 *raw_cert = nullptr;
    STACK_OF(X509) *raw_ca = nullptr;
    if (!PKCS12_parse(p12.get(), password, &raw_key, &raw_cert, &raw_ca)) {
        NAC_TRACE("%s is not 0", "!PKCS12_parse(p12, password, &s_key, &s_cert, &s_ca)");
        ERR_clear_error();
        return -4;
    }
    // PKCS12_parse hands over ownership of its outputs; these wrappers free them on every path.
    nac::pkey_ptr key(raw_key);
    nac::x509_ptr cert(raw_cert);
    nac::x509_stack_ptr ca(raw_ca);

    key_ptr key_rec;
    chain_ptr cert_rec, ca_rec;
    int rc;
    crypto_key_t *k = nullptr;
    // A bundle lacking a key or a certificate fails here or at the next step with -4, since a NULL
    // input is rejected.
    if ((rc = EVP_to_key(key.get(), &k)) != 0) {
        NAC_TRACE("%s is not OK", "EVP_to_key(s_key, key)");
        return rc;
    }
    key_rec.reset(k);
    certificate_chain_t *c = nullptr;
    if ((rc = X509_to_cert(cert.get(), &c)) != 0) {
        NAC_TRACE("%s is not OK", "X509_to_cert(s_cert, certs)");
        return rc;
    }
    cert_rec.reset(c);
    certificate_chain_t *ca_head = nullptr;
    // CA links keep the stack's order; on failure the partial list is freed and no output is set.
    for (int i = 0; ca && i < sk_X509_num(ca.get()); i++) {
        certificate_chain_t *link = nullptr;
        if ((rc = X509_to_cert(sk_X509_value(ca.get(), i), &link)) != 0) {
            NAC_TRACE("%s is not OK", "X509_to_cert(sk_X509_value(s_ca, i), cur)");
            free_certificate_chain(ca_head);
            return rc;
        }
        append_link(&ca_head, link);
    }
    *certificate_out = cert_rec.release();
    *ca_out = ca_head;
    *key_out = key_rec.release();
    return 0;
}

int PEM_to_chain(const char *path, certificate_chain_t **chain_out) {
    *chain_out = nullptr;
    nac::bio_ptr in(BIO_new_file(path, "r"));
    if (!in) {
        int err = errno;
        NAC_ERR("Can't open %s - %s (%d)", path, strerror(err), err);
        ERR_clear_error();
        return -1;
    }
    chain_ptr head;
    certificate_chain_t *raw_head = nullptr;
    for (;;) {
        // Reading stops at the first block that fails to parse, so certificates read before a
        // malformed one are kept.
        nac::x509_ptr x509(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!x509)
            break;
        certificate_chain_t *link = nullptr;
        int rc = X509_to_cert(x509.get(), &link);
        if (rc != 0) {
            free_certificate_chain(raw_head);
            return rc;
        }
        append_link(&raw_head, link);
    }
    // The reader ends with "no start line" at the end of the file: not an error.
    ERR_clear_error();
    // A file without a single certificate returns -1, like a file that cannot be opened.
    if (!raw_head)
        return -1;
    *chain_out = raw_head;
    return 0;
}

int chain_to_X509(const certificate_chain_t *chain, STACK_OF(X509) **stack_out) {
    *stack_out = nullptr;
    // An empty chain yields an empty stack and 0; a link that does not decode gives -6.
    nac::x509_stack_ptr stack(sk_X509_new_null());
    if (!stack) {
        NAC_TRACE("Could not allocate memory in %s", "*stack = sk_X509_new_null()");
        return -2;
    }
    for (; chain; chain = chain->next) {
        nac::x509_ptr x509(decode_certificate(chain));
        if (!x509) {
            NAC_TRACE("%s is not 0", "!x509");
            ERR_clear_error();
            return -6;
        }
        if (!sk_X509_push(stack.get(), x509.get()))
            return -2;
        x509.release();  // the stack owns it now
    }
    *stack_out = stack.release();
    return 0;
}

// The first certificate link is the leaf and the rest are its chain. Certificate and key are
// installed together, or each one alone, and the trust list then replaces the context's store.
int apply_x509_auth(nodeagent_tree_t *tree, SSL_CTX *ctx, const auth_material *auth) {
    nac::x509_ptr cert;
    nac::x509_stack_ptr certs;
    nac::pkey_ptr evp;
    int rc;
    if (auth->certificate) {
        NAC_TRACE("Will apply certificate to the SSL context");
        cert.reset(decode_certificate(auth->certificate));
        if (!cert) {
            NAC_TRACE("%s is 0", "cert");
            ERR_clear_error();
            return -6;
        }
        STACK_OF(X509) *raw = nullptr;
        if ((rc = chain_to_X509(auth->certificate->next, &raw)) != 0) {
            NAC_TRACE("%s is not OK", "chain_to_X509(auth->certificate->next, &certs)");
            return rc;
        }
        certs.reset(raw);
    }
    if (const crypto_key_t *key = auth->key) {
        NAC_TRACE("Will apply key to the SSL context");
        switch (key->kind) {
        case CRYPTO_KEY_RSA:
        case CRYPTO_KEY_EC:
            evp.reset(decode_key(key, key->kind == CRYPTO_KEY_RSA ? EVP_PKEY_RSA : EVP_PKEY_EC,
                                 key->kind == CRYPTO_KEY_RSA ? "rsa" : "ec"));
            if (!evp) {
                ERR_clear_error();
                return -4;
            }
            break;
        case CRYPTO_KEY_ENGINE:
            // When the engine loader is absent or fails, evp stays NULL and processing goes on
            // with the certificate alone, so the key check below succeeds only if the context
            // already holds a matching key.
            if (load_key_from_engine) {
                key_password_source_t password = key->password;
                evp.reset(load_key_from_engine(tree, reinterpret_cast<const char *>(key->data), key->key_id, &password));
            } else {
                NAC_ERR("Failed to load key %s", key->key_id ? key->key_id : "");
            }
            break;
        default:
            NAC_ERR("Unsupported key type %d", key->kind);
            return -4;
        }
    }

    if (cert || evp) {
        if (cert && evp) {
            // certs is always set whenever cert is, because the chain is converted together with
            // the certificate.
            if (SSL_CTX_use_cert_and_key(ctx, cert.get(), evp.get(), certs.get(), 1) != 1) {
                NAC_ERR("%s is not 1", "SSL_CTX_use_cert_and_key(ctx, cert, evp, certs, 1)");
                ERR_clear_error();
                return -3;
            }
        } else if (cert) {
            if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
                NAC_ERR("%s is not 1", "SSL_CTX_use_certificate(ctx, cert)");
                ERR_clear_error();
                return -3;
            }
            if (SSL_CTX_set1_chain(ctx, certs.get()) != 1) {
                NAC_ERR("%s is not 1", "SSL_CTX_set1_chain(ctx, certs)");
                ERR_clear_error();
                return -3;
            }
        } else if (SSL_CTX_use_PrivateKey(ctx, evp.get()) != 1) {
            NAC_TRACE("%s is 0", "SSL_CTX_use_PrivateKey(ctx, evp) == 1");
            ERR_clear_error();
            return -3;
        }
        // Checks that the context's key matches its certificate, including one set on the context
        // earlier.
        if (SSL_CTX_check_private_key(ctx) != 1) {
            NAC_TRACE("%s is 0", "SSL_CTX_check_private_key(ctx) == 1");
            ERR_clear_error();
            return -3;
        }
    } else {
        NAC_TRACE("No key/certificate applied to the SSL context");
    }

    if (auth->trust) {
        STACK_OF(X509) *raw = nullptr;
        if ((rc = chain_to_X509(auth->trust, &raw)) != 0) {
            NAC_TRACE("%s is not OK", "chain_to_X509(auth->trust, &ca)");
            return rc;
        }
        nac::x509_stack_ptr ca(raw);
        // A fresh store is built on every call; SSL_CTX_set1_cert_store takes its own reference,
        // so the wrapper frees only this function's reference.
        nac::x509_store_ptr store(X509_STORE_new());
        if (!store)
            return -2;
        for (int i = 0; i < sk_X509_num(ca.get()); i++) {
            if (X509_STORE_add_cert(store.get(), sk_X509_value(ca.get(), i)) != 1) {
                ERR_clear_error();
                return -3;
            }
        }
        SSL_CTX_set1_cert_store(ctx, store.get());
    }
    return 0;
}

}  // extern "C"
