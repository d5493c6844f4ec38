// Keys and certificates against the openssl tool's PEM, PKCS#12 and OCSP responder, and the TLS
// client credentials on a real TLS context (in-process handshake).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/nac_keys.h"
#include "crypto_fixture.hpp"

using namespace crypto_test;

namespace {

// Owns a certificate chain and releases it with free_certificate_chain when the scope ends, so a
// failed ASSERT that leaves the test early still frees what the call under test returned. A null
// pointer is passed along too, which the Conversions test shows is accepted.
struct chain_holder {
    certificate_chain_t *c = nullptr;
    ~chain_holder() { free_certificate_chain(c); }
};
// Does for one key what chain_holder does for a chain, using free_crypto_key, which is also called
// on null when nothing was returned.
struct key_holder {
    crypto_key_t *k = nullptr;
    ~key_holder() { free_crypto_key(k); }
};

// Follows next from link to link, checks that each link is DER, and copies its bytes into a
// string. A whole chain then compares in order with the cert_der bytes in one EXPECT_EQ.
std::vector<std::string> links(const certificate_chain_t *c) {
    std::vector<std::string> out;
    for (; c; c = c->next) {
        EXPECT_EQ(c->kind, CERTIFICATE_DER);
        out.emplace_back(reinterpret_cast<const char *>(c->data), c->length);
    }
    return out;
}

// Sends the command's stdout to a file in a new scratch directory and returns that file's bytes. A
// nonzero exit is reported along with the command, but whatever was written, possibly nothing, is
// still returned.
std::string tool_output(const std::string &command) {
    std::string path = scratch_dir() + "/out";
    EXPECT_EQ(sh(command + " > " + path + " 2>/dev/null"), 0) << command;
    return read_file(path);
}

// Makes a one-link DER chain with calloc and malloc, as the holders release it with
// free_certificate_chain. calloc leaves next null. The length is narrowed to uint32_t.
certificate_chain_t *der_link(const std::string &der) {
    auto *link = static_cast<certificate_chain_t *>(calloc(1, sizeof(certificate_chain_t)));
    link->kind = CERTIFICATE_DER;
    link->data = static_cast<uint8_t *>(malloc(der.size()));
    memcpy(link->data, der.data(), der.size());
    link->length = uint32_t(der.size());
    return link;
}

// Makes a key the same way. kind is not checked here: the Refusals test passes 9 to reach the
// unknown-kind case.
crypto_key_t *der_key(int kind, const std::string &der) {
    auto *key = static_cast<crypto_key_t *>(calloc(1, sizeof(crypto_key_t)));
    key->kind = kind;
    key->data = static_cast<uint8_t *>(malloc(der.size()));
    memcpy(key->data, der.data(), der.size());
    key->length = uint32_t(der.size());
    return key;
}

// Borrows the string's storage without copying, with len and cap both set to its size. The string
// must outlive the buffer and must not grow.
nodeagent_buf_t as_buf(std::string &bytes) {
    nodeagent_buf_t buf = {};
    buf.data = bytes.data();
    buf.len = buf.cap = uint32_t(bytes.size());
    return buf;
}

// chain3.pem holds leaf, intermediate and root in that order, and the chain must keep it. An empty
// file, a key-only file and a missing file each give -1 and leave the output null.
TEST(PemToChain, KeepsFileOrderAndRefusesFilesWithoutCertificates) {
    chain_holder chain;
    ASSERT_EQ(PEM_to_chain(pki_file("chain3.pem").c_str(), &chain.c), 0);
    EXPECT_EQ(links(chain.c), (std::vector<std::string>{cert_der(pki_file("client.pem")), cert_der(pki_file("inter.pem")),
                                                        cert_der(pki_file("ca.pem"))}));
    for (const char *name : {"empty.pem", "keyonly.pem", "no-such-file.pem"}) {
        chain_holder none;
        EXPECT_EQ(PEM_to_chain(pki_file(name).c_str(), &none.c), -1) << name;
        EXPECT_EQ(none.c, nullptr);
    }
    // The failed reads above must not leave errors on the OpenSSL queue.
    EXPECT_EQ(ERR_peek_error(), 0u) << "no error left queued for the next user of the library";
}

// Only "s3cret" opens client.p12. The leaf alone lands in the certificate chain, the intermediate
// then the root in the CA chain, and the RSA key comes out as the same PKCS#1 DER that `openssl
// rsa -traditional` writes.
TEST(ParsePkcs12, OpensWithThePasswordOnly) {
    std::string p12 = read_file(pki_file("client.p12"));
    nodeagent_buf_t buf = as_buf(p12);

    chain_holder cert, ca;
    key_holder key;
    ASSERT_EQ(parse_pkcs12(&buf, "s3cret", &cert.c, &ca.c, &key.k), 0);
    EXPECT_EQ(links(cert.c), std::vector<std::string>{cert_der(pki_file("client.pem"))});
    EXPECT_EQ(links(ca.c), (std::vector<std::string>{cert_der(pki_file("inter.pem")), cert_der(pki_file("ca.pem"))}));
    ASSERT_EQ(key.k->kind, CRYPTO_KEY_RSA);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key.k->data), key.k->length),
              tool_output("openssl rsa -in " + pki_file("client.key") + " -outform DER -traditional"))
        << "PKCS#1 DER";

    for (const char *password : {"wrong", "", static_cast<const char *>(nullptr)}) {
        chain_holder c2, ca2;
        key_holder k2;
        // Presetting the outputs to a non-null address that is not a chain proves they are reset
        // on failure. If they were left as they are, the holders would pass this address to the
        // free functions.
        c2.c = ca2.c = reinterpret_cast<certificate_chain_t *>(&buf);  // must be overwritten
        k2.k = reinterpret_cast<crypto_key_t *>(&buf);
        // A wrong password, an empty one and a null one all give -4.
        EXPECT_EQ(parse_pkcs12(&buf, password, &c2.c, &ca2.c, &k2.k), -4);
        EXPECT_EQ(c2.c, nullptr);
        EXPECT_EQ(ca2.c, nullptr);
        EXPECT_EQ(k2.k, nullptr);
    }

    // Bytes that are not PKCS#12 at all give the same -4 as a wrong password.
    std::string junk = "not a PKCS#12 structure";
    nodeagent_buf_t bad = as_buf(junk);
    chain_holder c3, ca3;
    key_holder k3;
    EXPECT_EQ(parse_pkcs12(&bad, "s3cret", &c3.c, &ca3.c, &k3.k), -4);
}

// With no CA certificates in the file, the CA chain comes back null. An EC key comes out as the
// SEC 1 DER that `openssl ec` writes.
TEST(ParsePkcs12, EcKeyWithoutCaCertificates) {
    std::string p12 = read_file(pki_file("client-noca.p12"));
    nodeagent_buf_t buf = as_buf(p12);
    chain_holder cert, ca;
    key_holder key;
    ASSERT_EQ(parse_pkcs12(&buf, "s3cret", &cert.c, &ca.c, &key.k), 0);
    EXPECT_EQ(ca.c, nullptr);
    ASSERT_EQ(key.k->kind, CRYPTO_KEY_EC);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key.k->data), key.k->length),
              tool_output("openssl ec -in " + pki_file("ecclient.key") + " -outform DER"))
        << "SEC 1 DER";
}

// Runs a TLS handshake in memory between ctx (client) and a server that requires a client
// certificate chaining to ca.pem and presents ecclient.pem (issued by ca.pem).
bool handshake(SSL_CTX *client_ctx, std::string &peer_subject) {
    // Return values of the server setup are not checked, so a missing PKI file only shows as a
    // failed handshake.
    SSL_CTX *server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(server_ctx, pki_file("ecclient.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server_ctx, pki_file("ecclient.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(server_ctx, pki_file("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(server_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Client verification is switched on here, so a client context with no trust store refuses the
    // server's certificate. The second half of the handshake test relies on this.
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    SSL *client = SSL_new(client_ctx), *server = SSL_new(server_ctx);
    BIO *client_io, *server_io;
    // Each side's writes land in the other side's read buffer, so both SSL objects can be stepped
    // in turn on one thread. A size of 0 takes the default buffer size.
    BIO_new_bio_pair(&client_io, 0, &server_io, 0);
    SSL_set_bio(client, client_io, client_io);
    SSL_set_bio(server, server_io, server_io);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool client_done = false, server_done = false, failed = false;
    // Each round steps the client once, then the server once. WANT_READ and WANT_WRITE mean that
    // side is waiting for the other, while any other error ends the loop. Twenty rounds put a
    // bound on a handshake that neither finishes nor fails.
    for (int round = 0; round < 20 && !(client_done && server_done) && !failed; round++) {
        for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
            if (*done)
                continue;
            int rc = SSL_do_handshake(ssl);
            if (rc == 1)
                *done = true;
            else if (int e = SSL_get_error(ssl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                failed = true;
        }
    }
    // Records the subject of the certificate the server received from the client, even when the
    // handshake failed. With no certificate, peer_subject keeps its earlier value.
    if (X509 *peer = SSL_get0_peer_certificate(server)) {
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        peer_subject = name;
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(server_ctx);
    // Drops the errors a refused handshake queues, so later ERR_peek_error checks start empty.
    ERR_clear_error();
    return client_done && server_done && !failed;
}

// Frees the certificate, trust and key of an auth_material at scope end. A part the test frees
// early must be set to null here.
struct auth_holder {
    auth_material a = {};
    ~auth_holder() {
        free_certificate_chain(a.certificate);
        free_certificate_chain(a.trust);
        free_crypto_key(a.key);
    }
};

// The certificate list is leaf then intermediate, with an RSA key and ca.pem as trust. The leaf
// becomes the context's certificate, the intermediate its only extra chain certificate. The server
// then sees the leaf's subject, /CN=client.test.
TEST(ApplyX509Auth, CertificateKeyIntermediatesAndTrustCarryAHandshake) {
    auth_holder auth;
    auth.a.certificate = der_link(cert_der(pki_file("client.pem")));
    auth.a.certificate->next = der_link(cert_der(pki_file("inter.pem")));
    auth.a.key = der_key(CRYPTO_KEY_RSA, tool_output("openssl rsa -in " + pki_file("client.key") + " -outform DER -traditional"));
    auth.a.trust = der_link(cert_der(pki_file("ca.pem")));

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(apply_x509_auth(nullptr, ctx, &auth.a), 0);
    STACK_OF(X509) *chain = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &chain);
    ASSERT_EQ(sk_X509_num(chain), 1);
    std::string peer;
    EXPECT_TRUE(handshake(ctx, peer)) << "server accepts the client chain, client trusts the server";
    EXPECT_EQ(peer, "/CN=client.test");
    SSL_CTX_free(ctx);

    // The same without trust: the client cannot verify the server.
    free_certificate_chain(auth.a.trust);
    // Set to null after the manual free so auth_holder does not free it a second time. Without
    // trust, the client cannot verify ecclient.pem and the handshake fails.
    auth.a.trust = nullptr;
    ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(apply_x509_auth(nullptr, ctx, &auth.a), 0);
    EXPECT_FALSE(handshake(ctx, peer));
    SSL_CTX_free(ctx);
}

// The context first trusts inter.pem. Afterwards its store holds exactly the two given
// certificates, so the old store was replaced rather than added to, and no client certificate was
// installed.
TEST(ApplyX509Auth, TrustOnlyReplacesTheStoreAndInstallsNoCredentials) {
    auth_holder auth;
    auth.a.trust = der_link(cert_der(pki_file("otherca.pem")));
    auth.a.trust->next = der_link(cert_der(pki_file("ca.pem")));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, pki_file("inter.pem").c_str(), nullptr);
    ASSERT_EQ(apply_x509_auth(nullptr, ctx, &auth.a), 0);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    EXPECT_EQ(sk_X509_OBJECT_num(objects), 2) << "the earlier trust store is gone";
    SSL_CTX_free(ctx);
}

// Each row gives an optional certificate, an optional key and the expected code. A missing or
// mismatched pair gives -3, a certificate that is not DER gives -6, and a key that does not parse
// as its kind, or has an unknown kind, gives -4.
TEST(ApplyX509Auth, Refusals) {
    std::string client = cert_der(pki_file("client.pem"));
    std::string rsa = tool_output("openssl rsa -in " + pki_file("client.key") + " -outform DER -traditional");
    std::string ec = tool_output("openssl ec -in " + pki_file("ecclient.key") + " -outform DER");
    struct {
        const char *what;
        std::string cert;  // empty: none
        int key_kind;      // 0: none
        std::string key;
        int result;
    } cases[] = {
        {"certificate without key", client, 0, "", -3},
        {"key without certificate", "", CRYPTO_KEY_RSA, rsa, -3},
        {"key of another certificate", client, CRYPTO_KEY_EC, ec, -3},
        {"certificate not DER", "garbage", CRYPTO_KEY_RSA, rsa, -6},
        {"RSA key not DER", client, CRYPTO_KEY_RSA, "garbage", -4},
        {"EC key given as RSA", client, CRYPTO_KEY_RSA, ec, -4},
        {"unknown key kind", client, 9, rsa, -4},
        {"engine key without engine support", client, CRYPTO_KEY_ENGINE, "", -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auth_holder auth;
        if (!c.cert.empty())
            auth.a.certificate = der_link(c.cert);
        // An engine key holds the engine name in data and the key name in key_id. Both come from
        // strdup, since auth_holder releases the key with free_crypto_key.
        if (c.key_kind == CRYPTO_KEY_ENGINE) {
            auth.a.key = static_cast<crypto_key_t *>(calloc(1, sizeof(crypto_key_t)));
            auth.a.key->kind = CRYPTO_KEY_ENGINE;
            auth.a.key->data = reinterpret_cast<uint8_t *>(strdup("no-such-engine"));
            auth.a.key->key_id = strdup("key-1");
        } else if (c.key_kind) {
            auth.a.key = der_key(c.key_kind, c.key);
        }
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(apply_x509_auth(nullptr, ctx, &auth.a), c.result);
        SSL_CTX_free(ctx);
    }
    // No refusal may leave an error on the OpenSSL queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Conversions, KeyTypesAndReleaseHook) {
    // EVP_to_key refuses an Ed25519 key with -4 and nulls the output, which was preset to a
    // non-null marker.
    EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    crypto_key_t *key = reinterpret_cast<crypto_key_t *>(&key);
    EXPECT_EQ(EVP_to_key(ed, &key), -4);
    EXPECT_EQ(key, nullptr);
    EVP_PKEY_free(ed);

    // These are static so the lambda, which captures nothing, converts to a plain function
    // pointer. Counting only calls that receive &context proves release is passed
    // password.context, and that freeing the key calls it exactly once.
    static int released;
    static int context;
    key = static_cast<crypto_key_t *>(calloc(1, sizeof(crypto_key_t)));
    key->kind = CRYPTO_KEY_ENGINE;
    key->password.context = &context;
    key->release = [](void *c) { released += c == &context; };
    key->data = reinterpret_cast<uint8_t *>(strdup("dynamic:/x.so"));
    key->key_id = strdup("slot-1");
    free_crypto_key(key);
    EXPECT_EQ(released, 1);
    free_crypto_key(nullptr);
    free_certificate_chain(nullptr);

    // A null chain converts to a new, empty stack (result 0) that the caller frees. A DER
    // certificate with trailing bytes gives -6 and a null stack.
    STACK_OF(X509) *stack = reinterpret_cast<STACK_OF(X509) *>(&stack);
    ASSERT_EQ(chain_to_X509(nullptr, &stack), 0);
    EXPECT_EQ(sk_X509_num(stack), 0);
    sk_X509_pop_free(stack, X509_free);
    chain_holder bad;
    bad.c = der_link(cert_der(pki_file("ca.pem")) + "trailing");
    EXPECT_EQ(chain_to_X509(bad.c, &stack), -6);
    EXPECT_EQ(stack, nullptr);
}

// An `openssl ocsp` responder on an ephemeral loopback port, stopped with the test.
class OcspResponder {
public:
    OcspResponder() {
        // Paths first: the child must not make a PKI of its own.
        std::string index = pki_file("index.txt"), ca = pki_file("ca.pem"), rsigner = pki_file("ocsp.pem"),
                    rkey = pki_file("ocsp.key");
        // The pipe carries the child's stdout so the parent can read the responder's first line.
        // The child's stderr goes to /dev/null.
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(out[0]);
            // With -port 0 the kernel picks a free port, and the responder reports it on its first
            // stdout line. If exec fails, _exit(127) closes the pipe, so the parent sees end of
            // file and no port.
            execlp("openssl", "openssl", "ocsp", "-port", "0", "-index", index.c_str(), "-CA", ca.c_str(), "-rsigner",
                   rsigner.c_str(), "-rkey", rkey.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent closes its write end, so a read sees end of file once the child is gone.
        close(out[1]);
        // The first line is "ACCEPT <address>:<port> PID=<pid>".
        std::string line;
        // Reads without blocking until a newline, end of file or 120 seconds have passed, sleeping
        // 10 ms whenever read returns nothing yet.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            char c[256];
            ssize_t n = read(out[0], c, sizeof c);
            if (n > 0)
                line.append(c, size_t(n));
            else if (n == 0)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(out[0]);
        size_t colon = line.find("]:");
        colon = colon == std::string::npos ? line.find(':') : colon + 1;
        size_t end = line.find(' ', colon);
        if (colon != std::string::npos && end != std::string::npos)
            port_ = line.substr(colon + 1, end - colon - 1);
    }
    // SIGTERM followed by waitpid ends and reaps the responder, so it does not outlive the test.
    // This is skipped when no child was started.
    ~OcspResponder() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

X509 *load_pem(const std::string &name) {
    FILE *f = fopen(pki_file(name).c_str(), "r");
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

// Asks the responder about one certificate; returns the status it reports (-1: no answer).
int ask(const std::string &port, const std::string &cert_name) {
    X509 *issuer = load_pem("ca.pem"), *subject = load_pem(cert_name);
    OCSP_CERTID *id = OCSP_cert_to_id(nullptr, subject, issuer);
    OCSP_REQUEST *request = OCSP_REQUEST_new();
    // add0 takes ownership of what it is given, and id is still needed by OCSP_resp_find_status
    // and freed at the end, so a copy is added.
    OCSP_request_add0_id(request, OCSP_CERTID_dup(id));
    OCSP_request_add1_nonce(request, nullptr, -1);
    int status = -1;
    if (OCSP_RESPONSE *response = process_responder(request, "127.0.0.1", "/", port.c_str(), 0)) {
        EXPECT_EQ(OCSP_response_status(response), OCSP_RESPONSE_STATUS_SUCCESSFUL);
        OCSP_BASICRESP *basic = OCSP_response_get1_basic(response);
        X509_STORE *store = X509_STORE_new();
        X509_STORE_add_cert(store, issuer);
        EXPECT_EQ(OCSP_basic_verify(basic, nullptr, store, 0), 1) << "signed by the test responder";
        EXPECT_EQ(OCSP_check_nonce(request, basic), 1);
        int reason;
        OCSP_resp_find_status(basic, id, &status, &reason, nullptr, nullptr, nullptr);
        X509_STORE_free(store);
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(response);
    }
    OCSP_CERTID_free(id);
    OCSP_REQUEST_free(request);
    X509_free(issuer);
    X509_free(subject);
    return status;
}

// The test PKI's index makes the responder call ecclient.pem good and revoked.pem revoked.
TEST(ProcessResponder, GoodAndRevokedFromALoopbackResponder) {
    OcspResponder responder;
    ASSERT_FALSE(responder.port().empty()) << "openssl ocsp did not report its port";
    EXPECT_EQ(ask(responder.port(), "ecclient.pem"), V_OCSP_CERTSTATUS_GOOD);
    EXPECT_EQ(ask(responder.port(), "revoked.pem"), V_OCSP_CERTSTATUS_REVOKED);
}

TEST(ProcessResponder, RefusedConnectionGivesNoResponse) {
    // A port that was just free: nothing listens there.
    int port = 0;
    // Binding without listening, then closing, leaves a port that was just free. The connection is
    // refused, no response comes back, and the failure is logged to stderr, which the test
    // captures.
    close(loopback_listener(port, false));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(std::to_string(port), "ecclient.pem"), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error querying OCSP responder"), std::string::npos) << log;
}

}  // namespace
