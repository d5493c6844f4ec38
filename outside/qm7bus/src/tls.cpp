/*
 * Builds OpenSSL client contexts from a bus identity's PEM buffers. Each buffer is cut to its text
 * by pem_text and wrapped in a memory BIO. Its certificates are then fed in order: the chain's
 * first certificate becomes the context's own, later ones join its chain, and trust buffers fill
 * the certificate store. The private key is decrypted through pass_cb. Failures drain the thread's
 * error queue into *why. Loops that stop at the end of the input clear the queue, so a later
 * ssl_errors() does not report the error left by reading past the last certificate.
 */
#include "tls.hpp"

#include <cstring>

namespace qm7 {

std::string ssl_errors() {
    std::string out;
    unsigned long e;
    // Each queued code is rendered into a 256-byte buffer, which ERR_error_string_n cuts if
    // needed, and the texts are joined with "; ".
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out;
}

std::string_view pem_text(const bus_pem_buffer *b) {
    if (!b || !b->data)
        return {};
    // strnlen stops at a NUL or at length, whichever comes first. A buffer of length 101 holding a
    // 100-byte text plus its terminator gives a view of 100 bytes.
    return std::string_view(b->data, strnlen(b->data, b->length));
}

namespace {

bio_ptr mem_bio(std::string_view text) {
    // The memory BIO reads text in place, so the viewed bytes must outlive the BIO.
    return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct PassData {
    const bus_identity *id;
};

// Serves as OpenSSL's pass-phrase callback. It copies the password into buf without a terminator
// and returns its length. It returns 0 when there is no password or the password does not fit:
// with size 1024, a password of 1024 characters gives 0. A password returned by password_cb
// belongs to this function, and it is wiped and freed after the copy.
int pass_cb(char *buf, int size, int, void *u) {
    const bus_identity *id = static_cast<PassData *>(u)->id;
    char *owned = nullptr;
    const char *pw = nullptr;
    if (id->x509.password_cb) {
        owned = id->x509.password_cb(const_cast<bus_identity *>(id));
        pw = owned;
    } else {
        pw = id->x509.password;
    }
    int n = 0;
    if (pw) {
        size_t len = std::strlen(pw);
        if (len < static_cast<size_t>(size)) {
            std::memcpy(buf, pw, len);
            n = static_cast<int>(len);
        }
    }
    if (owned) {
        OPENSSL_cleanse(owned, std::strlen(owned));
        std::free(owned);
    }
    return n;
}

} // namespace

bool add_chain_pem(SSL_CTX *ctx, std::string_view pem, bool *first, std::string *why) {
    auto bio = mem_bio(pem);
    // Stops at the first block that is not a certificate or at the end of the text. A null BIO
    // adds nothing and still returns true.
    while (bio) {
        x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        // While *first is set, the certificate becomes the context's own; each later one is
        // appended with add1. Both calls keep their own reference, so cert is freed at scope end
        // either way.
        int ok = *first ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (ok != 1) {
            *why = "certificate chain: " + ssl_errors();
            return false;
        }
        *first = false;
    }
    ERR_clear_error();
    return true;
}

int add_trust_pem(SSL_CTX *ctx, std::string_view pem) {
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int trusted = 0;
    auto bio = mem_bio(pem);
    while (bio) {
        x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        // A certificate the store refuses is skipped without failing, and the count covers only
        // those accepted.
        if (X509_STORE_add_cert(store, cert.get()) == 1)
            ++trusted;
    }
    ERR_clear_error();
    return trusted;
}

pkey_ptr read_private_key_pem(std::string_view pem) {
    auto bio = mem_bio(pem);
    return pkey_ptr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

x509_ptr identity_certificate(const bus_identity *id) {
    // Only the first chain buffer is read, and only its first certificate is returned.
    if (!id || id->kind != QM7BUS_IDENTITY_X509 || !id->x509.chain || !id->x509.chain[0])
        return nullptr;
    auto bio = mem_bio(pem_text(id->x509.chain[0]));
    if (!bio)
        return nullptr;
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

ssl_ctx_ptr make_client_ctx(const bus_identity *id, std::string *why) {
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        *why = "SSL_CTX_new: " + ssl_errors();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Partial writes and a moving write buffer let a retried SSL_write report partial counts and
    // pass a different buffer pointer.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!id || id->kind != QM7BUS_IDENTITY_X509)
        return ctx; // no identity: the broker will refuse us, and we report that

    // Certificate chain: the first certificate is ours, the rest its intermediates.
    bool first = true;
    for (bus_pem_buffer **b = id->x509.chain; b && *b; ++b)
        if (!add_chain_pem(ctx.get(), pem_text(*b), &first, why))
            return nullptr;
    // first is still set when no chain buffer held a certificate, for example a chain of empty
    // buffers.
    if (first) {
        *why = "no certificate in the chain";
        return nullptr;
    }
    if (!id->x509.private_key) {
        *why = "no private key";
        return nullptr;
    }
    {
        auto bio = mem_bio(pem_text(id->x509.private_key));
        PassData pd{id};
        pkey_ptr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, pass_cb, &pd) : nullptr);
        // SSL_CTX_check_private_key compares the key with the certificate set above, which is why
        // the chain is loaded first.
        if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
            *why = "private key: " + ssl_errors();
            return nullptr;
        }
    }
    int trusted = 0;
    for (bus_pem_buffer **b = id->x509.trust; b && *b; ++b)
        trusted += add_trust_pem(ctx.get(), pem_text(*b));
    // Trust buffers that yield no accepted certificate count as empty. Without this check,
    // SSL_VERIFY_PEER would reject every broker.
    if (trusted == 0) {
        *why = "empty trust list";
        return nullptr;
    }
    return ctx;
}

} // namespace qm7
