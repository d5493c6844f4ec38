// The TLS side of an exchange: the account's client credentials (from the tree or an extension),
// their release, and the check of the server's chain (an extension's check, or OCSP of every link).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "tree/node/node_internal.h"
#include "session/http.h"
#include "session/server_account.h"
#include "core/log.h"
#include "crypto/nac_keys.h"
#include "crypto/nac_ossl.hpp"
#include "nodeagent_ext.h"
#include "nodeagent_node.h"

namespace {

// Every node this file reads sits under the account's AppAuth branch; the leaf names a node within
// it, such as CABundle or AAuthData/Certificate.
std::string account_path(const char *server_id, const char *leaf) {
    return server_account_string(server_id, "AppAuth", leaf);
}

// A node found with required flags, freed with the holder.
struct node_holder {
    // Stays null when the lookup finds no node, and then file() also returns null.
    nodeagent_node_t *node = nullptr;
    node_holder(nodeagent_tree_t *tree, const std::string &path, int flags)
        : node(nodeagent_node_find_ck(tree, path.c_str(), 0, flags)) {}
    ~node_holder() { nodeagent_node_free(node); }
    // Copying is deleted because the destructor frees the node, so a copy would free it a second
    // time.
    node_holder(const node_holder &) = delete;
    node_holder &operator=(const node_holder &) = delete;
    const char *file() const { return node ? nodeagent_node_get_value_file(node) : nullptr; }
};

// A pass phrase wiped before it is freed.
struct secret_text {
    // Owned and released with free(), so it must come from the C allocator and be NUL-terminated
    // for strlen below.
    char *text = nullptr;
    ~secret_text() {
        if (text) {
            // The bytes are overwritten before the block goes back to the heap, so the pass phrase
            // does not stay in freed memory.
            OPENSSL_cleanse(text, strlen(text));
            free(text);
        }
    }
};

// OCSP_parse_url allocates host, port and path with OpenSSL's allocator, so they are released with
// OPENSSL_free rather than free.
void free_openssl_text(char *text) { OPENSSL_free(text); }

using ocsp_request_ptr = std::unique_ptr<OCSP_REQUEST, nac::c_deleter<OCSP_REQUEST_free>>;
using ocsp_response_ptr = std::unique_ptr<OCSP_RESPONSE, nac::c_deleter<OCSP_RESPONSE_free>>;
using ocsp_basic_ptr = std::unique_ptr<OCSP_BASICRESP, nac::c_deleter<OCSP_BASICRESP_free>>;
using aia_ptr = std::unique_ptr<AUTHORITY_INFO_ACCESS, nac::c_deleter<AUTHORITY_INFO_ACCESS_free>>;

// One OCSP check of subject against its issuer. 0 passes (also when the subject names no
// responder); -1 no answer; -4 refused.
int ocsp_check(nodeagent_tree_t *tree, X509 *subject, X509 *issuer, X509_STORE *store) {
    // A certificate without an Authority Information Access extension passes unchecked.
    const int loc = X509_get_ext_by_NID(subject, NID_info_access, -1);
    if (loc < 0) {
        HTTP_DEBUG(tree, "No AIA extension in the cert, skipping");
        return 0;
    }
    // If decoding fails, aia is null, the loop below does not run, and the certificate passes as
    // one without a responder.
    aia_ptr aia(static_cast<AUTHORITY_INFO_ACCESS *>(X509V3_EXT_d2i(X509_get_ext(subject, loc))));
    ACCESS_DESCRIPTION *ocsp_ad = nullptr;
    // The first OCSP entry that has a location wins; any later responders are ignored.
    for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location) {
            ocsp_ad = ad;
            break;
        }
    }
    if (!ocsp_ad) {
        HTTP_DEBUG(tree, "No OCSP AIA found, skipping");
        return 0;
    }
    // A location that is present but not a URI is refused rather than skipped.
    if (ocsp_ad->location->type != GEN_URI) {
        NA_LOG(LOG_ERROR, tree, "OCSP URL is not URI");
        return -4;
    }
    unsigned char *utf8 = nullptr;
    const int utf8_len = ASN1_STRING_to_UTF8(&utf8, ocsp_ad->location->d.uniformResourceIdentifier);
    if (utf8_len < 0) {
        NA_LOG(LOG_ERROR, tree, "Failed to convert OCSP URL string to UTF-8");
        return -4;
    }
    const std::string url(reinterpret_cast<char *>(utf8), static_cast<size_t>(utf8_len));
    OPENSSL_free(utf8);
    char *host = nullptr, *port = nullptr, *path = nullptr;
    int use_ssl = 0;
    if (!OCSP_parse_url(url.c_str(), &host, &port, &path, &use_ssl)) {
        NA_LOG(LOG_ERROR, tree, "Failed to parse OCSP URL");
        return -4;
    }
    // From here the three strings are owned by holders, so every return below frees them;
    // process_responder receives the raw pointers.
    std::unique_ptr<char, nac::c_deleter<free_openssl_text>> h(host), p(port), pa(path);
    ocsp_request_ptr req(OCSP_REQUEST_new());
    if (!req) {
        NA_LOG(LOG_ERROR, tree, "Failed to create new OCSP request object");
        return -4;
    }
    // The request identifies the subject by SHA-1 hashes of its issuer's name and key, together
    // with its serial number.
    OCSP_CERTID *id = OCSP_cert_to_id(EVP_sha1(), subject, issuer);
    if (!id) {
        NA_LOG(LOG_ERROR, tree, "Failed extract OCSP request ID");
        return -4;
    }
    // The request takes id; the copy finds the answer for it.
    std::unique_ptr<OCSP_CERTID, nac::c_deleter<OCSP_CERTID_free>> id_copy(OCSP_CERTID_dup(id));
    // When the copy or the add fails, the request does not own id, so it is freed here to avoid a
    // leak.
    if (!id_copy || !OCSP_request_add0_id(req.get(), id)) {
        OCSP_CERTID_free(id);
        NA_LOG(LOG_ERROR, tree, "Failed to add request ID to request");
        return -4;
    }
    // A random nonce of default length; OCSP_check_nonce below refuses an answer that does not
    // echo it.
    OCSP_request_add1_nonce(req.get(), nullptr, -1);
    // A null response means the responder gave no usable answer; it returns -1, kept apart from
    // the -4 refusals.
    ocsp_response_ptr resp(process_responder(req.get(), host, path, port, use_ssl));
    if (!resp)
        return -1;
    const int status = OCSP_response_status(resp.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        NA_LOG(LOG_ERROR, tree, "OCSP Responder Error: %s (%d)\n", OCSP_response_status_str(status), status);
        return -4;
    }
    ocsp_basic_ptr basic(OCSP_response_get1_basic(resp.get()));
    if (!basic) {
        NA_LOG(LOG_ERROR, tree, "Error parsing response");
        return -4;
    }
    // OCSP_check_nonce returns 1 only when both nonces are present and equal, so a response that
    // omits the nonce or carries a different one is refused.
    if (OCSP_check_nonce(req.get(), basic.get()) < 1) {
        NA_LOG(LOG_ERROR, tree, "NONCE missing or did not verify");
        return -4;
    }
    // The responder's signature is verified only against the account's CA bundle loaded into
    // store, with no extra certificates and no flags.
    if (OCSP_basic_verify(basic.get(), nullptr, store, 0) < 1) {
        NA_LOG(LOG_ERROR, tree, "OCSP failed to verify");
        return -4;
    }
    int cert_status = -1, reason = -1;
    ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
    // id_copy is used because the request now owns id.
    if (!OCSP_resp_find_status(basic.get(), id_copy.get(), &cert_status, &reason, &revoked_at, &this_update, &next_update)) {
        NA_LOG(LOG_ERROR, tree, "Could not find relevant OCSP status code");
        return -4;
    }
    // Allows 300 seconds of clock skew on thisUpdate and nextUpdate; -1 sets no maximum age.
    if (!OCSP_check_validity(this_update, next_update, 300, -1)) {
        NA_LOG(LOG_ERROR, tree, "OCSP response is outdated");
        return -4;
    }
    if (cert_status == V_OCSP_CERTSTATUS_REVOKED) {
        NA_LOG(LOG_ERROR, tree, "OCSP response indicates revocation!");
        if (reason != -1)
            NA_LOG(LOG_ERROR, tree, "OCSP revocation reason : %s", OCSP_crl_reason_str(reason));
        return -4;
    }
    // Nobody vouches for a certificate the responder does not know: refuse it as well.
    if (cert_status != V_OCSP_CERTSTATUS_GOOD) {
        NA_LOG(LOG_ERROR, tree, "OCSP response status unknown");
        return -4;
    }
    HTTP_DEBUG(tree, "OCSP verified successfully");
    return 0;
}

// Returns 0 when every link passes, -1 when there is no server id, the store cannot be set up or a
// responder gives no answer, and -4 when a link is refused.
int ocsp_chain(http_input *input, certificate_chain_t *chain) {
    nodeagent_tree_t *tree = input->tree;
    if (!input->server_id) {
        HTTP_DEBUG(tree, "%s is not 0", "!cr->server_id");
        return -1;
    }
    // The store holds only the account's CABundle and serves solely to verify the responders'
    // signatures; the chain's own signatures are not checked here.
    nac::x509_store_ptr store(X509_STORE_new());
    X509_LOOKUP *lookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) : nullptr;
    if (!lookup)
        return -1;
    const std::string node_path = account_path(input->server_id, "CABundle");
    node_holder bundle(tree, node_path, NODEAGENT_NODE_SIGNED);
    if (!bundle.file()) {
        NA_LOG(LOG_ERROR, tree, "No CA bundle found at %s", node_path.c_str());
        return -4;
    }
    if (X509_LOOKUP_load_file(lookup, bundle.file(), X509_FILETYPE_PEM) <= 0) {
        ERR_clear_error();
        NA_LOG(LOG_ERROR, tree, "Failed to load CA from %s", bundle.file());
        return -4;
    }
    std::vector<nac::x509_ptr> certs;
    for (certificate_chain_t *link = chain; link; link = link->next) {
        const unsigned char *p = link->data;
        // Each link is one DER certificate; d2i_X509 advances p, so the original data pointer is
        // left untouched.
        certs.emplace_back(d2i_X509(nullptr, &p, link->length));
        if (!certs.back()) {
            ERR_clear_error();
            NA_LOG(LOG_ERROR, tree, "Failed to decode certificate %zu of the server's chain", certs.size() - 1);
            return -4;
        }
    }
    // At least a subject and its issuer are needed, because the last link is only ever used as an
    // issuer.
    if (certs.size() < 2) {
        NA_LOG(LOG_ERROR, tree, "Less than 2 (%d) certificates in the chain - incomplete chain?",
               static_cast<int>(certs.size()));
        return -4;
    }
    // The chain is walked from its end. With three links [0,1,2], link 1 is checked against issuer
    // 2, then 0 against 1. The first nonzero result stops the walk. The size check above keeps i -
    // 1 from wrapping.
    for (size_t i = certs.size() - 1; i >= 1; --i) {
        HTTP_DEBUG(tree, "Will attempt to OCSP verify %d->%d", static_cast<int>(i - 1), static_cast<int>(i));
        if (const int rc = ocsp_check(tree, certs[i - 1].get(), certs[i].get(), store.get()); rc != 0) {
            ERR_clear_error();
            return rc;
        }
    }
    return 0;
}

// Sets *asked only when the extension exports an obtain function. On success, need loses what the
// extension supplied: if key, certificate and trust are wanted and only the certificate comes
// back, need keeps key and trust. The release function is stored even on failure, so that
// empty_auth can hand back whatever was filled in.
int obtain_ext_auth(http_input *input, uint32_t wanted, auth_material *auth, uint32_t *need, bool *asked) {
    *asked = false;
    auto obtain = reinterpret_cast<nodeagent_obtain_auth_material_fn>(
        get_ext_function("nodeagent_obtain_auth_material", nullptr));
    if (!obtain)
        return 0;
    *asked = true;
    auth->supplied = wanted;
    // supplied goes in holding the wanted bits, and the extension writes back what it actually
    // provided.
    const int rc = obtain(input->tree, input->server_id, 0, &auth->supplied, &auth->certificate, &auth->trust, &auth->key);
    auth->release = reinterpret_cast<nodeagent_free_auth_material_fn>(
        get_ext_function("nodeagent_free_auth_material", nullptr));
    if (rc != 0) {
        HTTP_DEBUG(input->tree, "%s is not OK", "obtain_ext_auth(tree, cr->server_id, *request_mask, storage, &need_mask)");
        return rc;
    }
    *need &= ~auth->supplied;
    return 0;
}

// The engine key's password context: it owns its copy of server_id but does not own tree.
struct key_password_ctx {
    nodeagent_tree_t *tree;
    char *server_id;
};

// Reads the pass phrase node again on every call and returns a fresh copy that the caller must
// free.
char *get_key_password(void *context) {
    auto *c = static_cast<key_password_ctx *>(context);
    return nodeagent_node_find_chr_ck(c->tree, NODEAGENT_NODE_SIGNED,
                                      account_path(c->server_id, "AAuthData/PrivateKeyPassword").c_str(), 0);
}

// The engine key's release hook; it accepts null and frees the server_id copy along with the
// context.
void release_key_password_ctx(void *context) {
    auto *c = static_cast<key_password_ctx *>(context);
    if (!c)
        return;
    free(c->server_id);
    free(c);
}

// Steps 8-12 of the credential gathering: the account's own nodes for what is still needed. need loses
// what a PKCS#12 bundle supplied: its CA certificates are the account's trust, which a caller's CA
// file must not replace.
int tree_credentials(http_input *input, uint32_t *need_io, auth_material *auth) {
    // need aliases the caller's mask, so every bit cleared below is visible to
    // http_request_auth_material.
    uint32_t &need = *need_io;
    nodeagent_tree_t *tree = input->tree;
    const char *srv = input->server_id;
    const std::string fmt_path = account_path(srv, "AAuthData/CredFormat");
    // A missing format is written back as PEM, so later reads find it, and a heap copy is made
    // because format is freed just below.
    char *format = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED, fmt_path.c_str(), 0);
    if (!format) {
        nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, fmt_path.c_str(), 0, "PEM", nullptr);
        format = f_strdup("PEM");
    }
    const bool pkcs12 = strcmp(format, "PKCS12") == 0;
    free(format);
    // The format default is stored even when nothing is needed.
    if (!need)
        return 0;
    secret_text password;
    // May be null; parse_pkcs12 and password_cb both receive it as it is.
    password.text = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED | NODEAGENT_NODE_SIGNED,
                                               account_path(srv, "AAuthData/PrivateKeyPassword").c_str(), 0);
    if (pkcs12) {
        const std::string path = account_path(srv, "AAuthData/PKCS12");
        nodeagent_buf_t *bundle = nodeagent_node_find_bin_ck(tree, NODEAGENT_NODE_SIGNED, path.c_str(), 0);
        if (!bundle) {
            NA_LOG(LOG_ERROR, tree, "%s is false: Could not load pkcs12 certificate node %s", "!pkcs12", path.c_str());
            return -4;
        }
        certificate_chain_t *cert = nullptr, *cas = nullptr;
        crypto_key_t *key = nullptr;
        // On success, cert, cas and key are owned here until they are handed to auth or freed
        // below.
        const int rc = parse_pkcs12(bundle, password.text, &cert, &cas, &key);
        // The bundle holds the private key, so its buffer is wiped before it is freed.
        nodeagent_buf_wipe(bundle);
        nodeagent_free_buf(bundle);
        if (rc != 0)
            return rc;
        int result = 0;
        // Only what is still needed must be present; a PKCS#12 bundle without a certificate is
        // fine when need lacks the certificate bit.
        if ((need & NODEAGENT_AUTH_CERTIFICATE) && !cert) {
            NA_LOG(LOG_ERROR, tree, "%s is false: No certificate in %s", "!cert", path.c_str());
            result = -4;
        } else if ((need & NODEAGENT_AUTH_KEY) && !key) {
            NA_LOG(LOG_ERROR, tree, "%s is false: No key in %s", "!key", path.c_str());
            result = -4;
        }
        // Each part that is taken is moved into auth and its local pointer nulled, so the frees
        // below release only what was not taken.
        if (result == 0) {
            if (need & NODEAGENT_AUTH_CERTIFICATE) {
                auth->certificate = cert;
                cert = nullptr;
                need &= ~NODEAGENT_AUTH_CERTIFICATE;
            }
            if (need & NODEAGENT_AUTH_KEY) {
                auth->key = key;
                key = nullptr;
                need &= ~NODEAGENT_AUTH_KEY;
            }
            // Trust is taken only if the bundle had CA certificates; otherwise the bit stays set,
            // and the CABundle node or the caller's CA file can fill it.
            if ((need & NODEAGENT_AUTH_TRUST) && cas) {
                auth->trust = cas;
                cas = nullptr;
                need &= ~NODEAGENT_AUTH_TRUST;
            }
        }
        free_certificate_chain(cert);
        free_certificate_chain(cas);
        free_crypto_key(key);
        if (result != 0)
            return result;
    }
    // A PEM key file node takes priority; without one, the key must come from an engine identified
    // by key id.
    if (need & NODEAGENT_AUTH_KEY) {
        node_holder pem_key(tree, account_path(srv, "AAuthData/PrivateKey"), NODEAGENT_NODE_SIGNED);
        if (pem_key.file()) {
            FILE *f = fopen(pem_key.file(), "r");
            if (!f) {
                NA_LOG(LOG_ERROR, tree, "Could not open %s - %s (%d)", pem_key.file(), strerror(errno), errno);
                return -3;
            }
            // password_cb copies password.text into OpenSSL's buffer if the PEM key is encrypted.
            EVP_PKEY *evp = PEM_read_PrivateKey(f, nullptr, password_cb, password.text);
            fclose(f);
            if (!evp) {
                ERR_clear_error();
                NA_LOG(LOG_ERROR, tree, "%s is false: Could not load private key from %s", "!evp", pem_key.file());
                return -4;
            }
            const int rc = EVP_to_key(evp, &auth->key);
            EVP_PKEY_free(evp);
            if (rc != 0) {
                HTTP_DEBUG(tree, "%s is not OK", "EVP_to_key(evp, &storage->key)");
                return rc;
            }
        } else {
            char *key_id = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED,
                                                      account_path(srv, "AAuthData/PrivateKeyId").c_str(), 0);
            char *engine = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED,
                                                      account_path(srv, "AAuthData/OpenSSLEngine").c_str(), 0);
            // Exactly one of the two being set is an error; when both are missing, the check at
            // the end of this block reports it.
            if (!key_id != !engine) {
                NA_LOG(LOG_ERROR, tree, "%s is false: Both key ID and engine are expected to be configured at the same time",
                       "!key_id || !engine");
                free(key_id);
                free(engine);
                return -4;
            }
            if (key_id) {
                // The engine key takes ownership of engine (as data), key_id and the password
                // context, and its release hook frees that context. Its pass phrase is fetched on
                // demand through get_key_password.
                auto *key = static_cast<crypto_key_t *>(calloc(1, sizeof(crypto_key_t)));
                auto *pctx = static_cast<key_password_ctx *>(calloc(1, sizeof(key_password_ctx)));
                char *srv_copy = strdup(srv);
                if (!key || !pctx || !srv_copy) {
                    free(key);
                    free(pctx);
                    free(srv_copy);
                    free(key_id);
                    free(engine);
                    return -2;
                }
                pctx->tree = tree;
                pctx->server_id = srv_copy;
                key->kind = CRYPTO_KEY_ENGINE;
                key->data = reinterpret_cast<uint8_t *>(engine);
                key->key_id = key_id;
                key->password.context = pctx;
                key->password.get_password = get_key_password;
                key->release = release_key_password_ctx;
                auth->key = key;
            }
        }
        // Also catches the case where there is neither a key file nor an engine configuration.
        if (!auth->key) {
            NA_LOG(LOG_ERROR, tree, "%s is false: Could not load private key", "!storage->key");
            return -4;
        }
    }
    if (need & NODEAGENT_AUTH_CERTIFICATE) {
        node_holder cert(tree, account_path(srv, "AAuthData/Certificate"), NODEAGENT_NODE_SIGNED);
        if (!cert.file()) {
            NA_LOG(LOG_ERROR, tree, "No client certificate at %s", account_path(srv, "AAuthData/Certificate").c_str());
            return -4;
        }
        // PEM_to_chain's error code is passed through as it is.
        if (const int rc = PEM_to_chain(cert.file(), &auth->certificate); rc != 0) {
            HTTP_DEBUG(tree, "%s is not OK", "PEM_to_chain(file, &storage->certificate)");
            return rc;
        }
    }
    // Trust is best effort: a missing or unreadable bundle leaves trust null and is not an error.
    if (need & NODEAGENT_AUTH_TRUST) {
        node_holder bundle(tree, account_path(srv, "CABundle"), NODEAGENT_NODE_SIGNED);
        if (bundle.file() && PEM_to_chain(bundle.file(), &auth->trust) != 0)
            auth->trust = nullptr;
    }
    return 0;
}

// After releasing, every field is reset so that a second release does nothing.
void empty_auth(auth_material *auth) {
    http_release_auth_material(auth);
    auth->certificate = auth->trust = nullptr;
    auth->key = nullptr;
    auth->supplied = 0;
    auth->release = nullptr;
}

} // namespace

extern "C" {

// Casts the opaque hook pointer to the extension's verify function and forwards both arguments.
int call_verify_hook(void *hook, certificate_chain_t *chain, char **message) {
    return reinterpret_cast<nodeagent_verify_server_certificate_fn>(hook)(chain, message);
}

// auth_done makes the check run once per exchange. An extension hook takes priority over OCSP.
// When there is a public URL and no hook, the server is accepted without any check.
int http_response_certificate(nodeagent_http_context *ctx, certificate_chain_t *chain) {
    http_input *input = http_input_of(ctx);
    if (input->auth_done)
        return 0;
    if (input->verify_hook) {
        char *message = nullptr;
        const int rc = input->verify_hook(input->verify_hook_data, chain, &message);
        if (rc != 0) {
            NA_LOG(LOG_ERROR, input->tree, "Failed to authenticate server certificate : %s",
                   message ? message : "<null>");
            free(message);
            return -4;
        }
        free(message);
    } else if (!input->public_url) {
        const int rc = ocsp_chain(input, chain);
        if (rc != 0) {
            HTTP_DEBUG(input->tree, "Failing X.509 authentication, res=%d", rc);
            return rc;
        }
        HTTP_DEBUG(input->tree, "X.509 authentication successful");
    }
    input->auth_done = 1;
    return 0;
}

// Only the lowest three request bits are kept; any others are dropped before dispatch.
int http_request_auth_material(nodeagent_http_context *ctx, uint32_t *request_mask, auth_material *auth) {
    http_input *input = http_input_of(ctx);
    nodeagent_tree_t *tree = input->tree;
    *request_mask &= 7u;
    int rc = 0;
    bool trust_from_file = false;
    bool asked = false;
    // Without a tree, or on a public URL, only trust can be requested; it comes from an extension,
    // or from the caller's CA file if the extension did not supply it.
    if (!tree || input->public_url) {
        *request_mask &= NODEAGENT_AUTH_TRUST;
        auth->supplied = 0;
        uint32_t need = *request_mask;
        if (tree && need)
            rc = obtain_ext_auth(input, need, auth, &need, &asked);
        trust_from_file = need & NODEAGENT_AUTH_TRUST;
    } else if (!input->server_id) {
        HTTP_DEBUG(tree, "%s is not 0", "!cr->server_id");
        rc = -1;
    } else {
        // Level NETWORK drops the client key and certificate but keeps trust, X509 keeps all
        // three, and any other or missing level is refused with -4.
        char *level = nodeagent_node_find_chr(tree, account_path(input->server_id, "AAuthLevel").c_str(), 0);
        char *type = nodeagent_node_find_chr(tree, account_path(input->server_id, "AAuthType").c_str(), 0);
        if (level && strcasecmp(level, "NETWORK") == 0) {
            *request_mask &= ~(NODEAGENT_AUTH_KEY | NODEAGENT_AUTH_CERTIFICATE);
        } else if (!level || strcasecmp(level, "X509") != 0) {
            NA_LOG(LOG_ERROR, tree, "Unsupported authentication level %s", level ? level : "<null>");
            rc = -4;
        }
        // The type is checked only when the level passed, and must be TRANSPORT in any letter
        // case.
        if (rc == 0 && (!type || strcasecmp("TRANSPORT", type) != 0)) {
            NA_LOG(LOG_ERROR, tree, "%s is false: Only transport authentication type is supported, not %s",
                   "!aux || strcasecmp(\"TRANSPORT\", aux)", type ? type : "<null>");
            rc = -4;
        }
        free(level);
        free(type);
        uint32_t need = *request_mask;
        auth->supplied = 0;
        if (rc == 0 && need)
            rc = obtain_ext_auth(input, need, auth, &need, &asked);
        if (rc == 0)
            rc = tree_credentials(input, &need, auth);
        // The CA file is considered only if the tree steps succeeded and trust is still needed.
        trust_from_file = rc == 0 && (need & NODEAGENT_AUTH_TRUST);
    }
    if (rc == 0 && trust_from_file && input->ca_file) {
        // A chain the extension supplied is not freed here; only one this file built is.
        if (!(auth->supplied & NODEAGENT_AUTH_TRUST))
            free_certificate_chain(auth->trust);
        auth->trust = nullptr;
        // A CA file that fails to load leaves trust null and is not an error.
        if (PEM_to_chain(input->ca_file, &auth->trust) != 0)
            auth->trust = nullptr;
    }
    if (rc != 0) {
        empty_auth(auth);
        return rc;
    }
    // The caller learns through the mask whether trust was given; for example, a NETWORK request
    // for all three comes back with only trust, or with nothing when no bundle was found.
    if (!auth->trust)
        *request_mask &= ~NODEAGENT_AUTH_TRUST;
    return 0;
}

// The extension's release sees all pointers first; after that, only the parts the extension did
// not supply are freed here.
void http_release_auth_material(auth_material *auth) {
    if (auth->release)
        auth->release(auth->supplied, auth->certificate, auth->trust, auth->key);
    if (!(auth->supplied & NODEAGENT_AUTH_TRUST))
        free_certificate_chain(auth->trust);
    if (!(auth->supplied & NODEAGENT_AUTH_CERTIFICATE))
        free_certificate_chain(auth->certificate);
    if (!(auth->supplied & NODEAGENT_AUTH_KEY))
        free_crypto_key(auth->key);
}

// An OpenSSL PEM pass phrase callback. A nonzero rwflag, meaning encryption, is refused. A null
// password returns length 0, so an encrypted key then fails to load.
int password_cb(char *buffer, int size, int rwflag, void *password) {
    if (rwflag != 0) {
        NA_LOG(LOG_ERROR, nullptr, "flag != 0 (%d)", rwflag);
        return -1;
    }
    if (!password)
        return 0;
    const size_t len = strlen(static_cast<const char *>(password));
    // A password exactly as long as the buffer is accepted, because OpenSSL uses the returned
    // length and needs no terminator; for example, size 1024 and an eight-byte password copies 8
    // bytes and returns 8.
    if (len > static_cast<size_t>(size)) {
        NA_LOG(LOG_ERROR, nullptr, "Password too long (input %zd, buffer %zd)", static_cast<ssize_t>(len),
               static_cast<ssize_t>(size));
        return -1;
    }
    memcpy(buffer, password, len);
    return static_cast<int>(len);
}

} // extern "C"
