// Client credentials of the server account and the check of the server's chain.
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include "crypto/crypto_fixture.hpp"
#include "http_fixture.h"

using namespace httptest;
using crypto_test::pki_file;
using crypto_test::read_file;

namespace {

// Frees whatever http_request_auth_material filled in, also when a failed ASSERT leaves the scope
// early.
struct auth_holder {
    auth_material a{};
    ~auth_holder() { http_release_auth_material(&a); }
};

} // namespace

struct HttpTlsTest : HttpTest {
    // Switches the account to X509 with a PEM key and the three-link client chain. No CredFormat
    // is written; the first test relies on that to see the default stored as PEM.
    void x509_pem() {
        save_chr(account("AAuthLevel"), "X509", 0);
        save_chr(account("AAuthData/PrivateKey"), read_file(pki_file("client.key")));
        save_chr(account("AAuthData/Certificate"), read_file(pki_file("chain3.pem")));
    }
    void x509_pkcs12() {
        // The level is given in lower case here. The pass phrase is stored encrypted as well as
        // signed, and the PKCS12 node is binary, so the bundle's bytes go through save_bin.
        save_chr(account("AAuthLevel"), "x509", 0);
        save_chr(account("AAuthData/CredFormat"), "PKCS12");
        save_bin(account("AAuthData/PKCS12"), read_file(pki_file("client.p12")));
        save_chr(account("AAuthData/PrivateKeyPassword"), "s3cret", NODEAGENT_NODE_ENCRYPTED | NODEAGENT_NODE_SIGNED);
    }
    // Runs request_auth_material on a fresh input; returns its result and the mask.
    int gather(auth_holder &auth, uint32_t &mask, const char *ca_file = nullptr) {
        // The input is released when gather returns; the material stays in the caller's
        // auth_holder.
        input_holder h;
        prepare(h.in, "/");
        if (ca_file)
            h.in.ca_file = strdup(pki_file(ca_file).c_str());
        // The mask starts with three bits set and the call narrows it to what it supplied. The
        // X509 cases keep 7, and NETWORK leaves only NODEAGENT_AUTH_TRUST.
        mask = 7;
        return http_request_auth_material(h.in.http, &mask, &auth.a);
    }
};

TEST_F(HttpTlsTest, CredentialsByAuthenticationLevel) {
    {
        // The level is matched without regard to case: "network" yields trust only, with no key
        // and no certificate.
        save_chr(account("AAuthLevel"), "network", 0);
        auth_holder auth;
        uint32_t mask = 0;
        ASSERT_EQ(gather(auth, mask), 0);
        EXPECT_EQ(mask, NODEAGENT_AUTH_TRUST);
        EXPECT_EQ(auth.a.key, nullptr);
        EXPECT_EQ(auth.a.certificate, nullptr);
        ASSERT_NE(auth.a.trust, nullptr);
        EXPECT_EQ(auth.a.trust->next, nullptr) << "the CA bundle's one certificate";
    }
    {
        x509_pem();
        auth_holder auth;
        uint32_t mask = 0;
        ASSERT_EQ(gather(auth, mask), 0);
        EXPECT_EQ(mask, 7u);
        ASSERT_NE(auth.a.key, nullptr);
        EXPECT_EQ(auth.a.key->kind, CRYPTO_KEY_RSA);
        ASSERT_NE(auth.a.certificate, nullptr);
        ASSERT_NE(auth.a.certificate->next, nullptr) << "client, then its intermediates";
        // Reads back a node written by the call itself: with no CredFormat present, gathering
        // stores PEM in the tree.
        char *format = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED, account("AAuthData/CredFormat").c_str(), 0);
        EXPECT_STREQ(format, "PEM") << "an absent format is made PEM";
        free(format);
    }
    {
        x509_pkcs12();
        auth_holder auth;
        uint32_t mask = 0;
        ASSERT_EQ(gather(auth, mask), 0);
        EXPECT_EQ(mask, 7u);
        EXPECT_NE(auth.a.key, nullptr);
        EXPECT_NE(auth.a.certificate, nullptr);
        ASSERT_NE(auth.a.trust, nullptr);
        EXPECT_NE(auth.a.trust->next, nullptr) << "the bundle's CA certificates";
    }
    {
        // An engine key: only named here; the engine loads it when the TLS context is made.
        save_chr(account("AAuthLevel"), "X509", 0);
        // The PEM private key is removed, so only the key id and engine name describe the key. The
        // pass phrase left by the PKCS#12 block is what get_password returns.
        save_chr(account("AAuthData/CredFormat"), "PEM");
        ASSERT_EQ(nodeagent_node_remove_by_path(tree, account("AAuthData/PrivateKey").c_str(), 0, nullptr), 0);
        save_chr(account("AAuthData/PrivateKeyId"), "slot-1");
        save_chr(account("AAuthData/OpenSSLEngine"), "testengine");
        auth_holder auth;
        uint32_t mask = 0;
        ASSERT_EQ(gather(auth, mask), 0);
        ASSERT_NE(auth.a.key, nullptr);
        EXPECT_EQ(auth.a.key->kind, CRYPTO_KEY_ENGINE);
        EXPECT_STREQ(auth.a.key->key_id, "slot-1");
        // For an engine key, data holds the engine name and key_id the id, both as stored in the
        // tree.
        EXPECT_STREQ(reinterpret_cast<char *>(auth.a.key->data), "testengine");
        ASSERT_NE(auth.a.key->password.get_password, nullptr);
        char *pass = auth.a.key->password.get_password(auth.a.key->password.context);
        EXPECT_STREQ(pass, "s3cret");
        free(pass);
    }
}

// A caller's CA file replaces the trust of the account's CA bundle, but not the CA certificates that
// came with the account's PKCS#12 bundle.
TEST_F(HttpTlsTest, CaFileReplacesOnlyTheTrustOfTheCaBundle) {
    // The other CA in DER form, compared byte for byte with the first trust entry.
    const std::string other = crypto_test::cert_der(pki_file("otherca.pem"));
    struct Case {
        const char *name;
        bool pkcs12;
        bool from_file;
    } cases[] = {
        {"CABundle", false, true},
        {"PKCS#12 with CA certificates", true, false},
    };
    // The cases share one tree and each overwrites the previous configuration, PEM first, then
    // PKCS#12.
    for (const Case &k : cases) {
        k.pkcs12 ? x509_pkcs12() : x509_pem();
        auth_holder auth;
        uint32_t mask = 0;
        ASSERT_EQ(gather(auth, mask, "otherca.pem"), 0) << k.name;
        ASSERT_NE(auth.a.trust, nullptr) << k.name;
        const std::string first(reinterpret_cast<const char *>(auth.a.trust->data), auth.a.trust->length);
        // For PEM the trust list is the file's single certificate. For PKCS#12 it starts with the
        // bundle's own CA certificates and has more than one entry.
        EXPECT_EQ(first == other, k.from_file) << k.name;
        EXPECT_EQ(auth.a.trust->next != nullptr, k.pkcs12) << k.name << ": the bundle's CA certificates";
    }
}

TEST_F(HttpTlsTest, RefusedCredentialConfigurations) {
    struct Case {
        const char *name;
        const char *level, *type;
        const char *key_id, *engine;
        const char *log;
    } cases[] = {
        {"no level", nullptr, "TRANSPORT", nullptr, nullptr, "Unsupported authentication level <null>"},
        {"other level", "BASIC", "TRANSPORT", nullptr, nullptr, "Unsupported authentication level BASIC"},
        {"other type", "NETWORK", "APPLICATION", nullptr, nullptr, "Only transport authentication type is supported, not APPLICATION"},
        {"key id alone", "X509", "TRANSPORT", "slot-1", nullptr, "Both key ID and engine are expected"},
        {"engine alone", "X509", "TRANSPORT", nullptr, "testengine", "Both key ID and engine are expected"},
    };
    // Each case first removes the four nodes it may set, so a key id or engine left by an earlier
    // case cannot change its outcome.
    for (const Case &k : cases) {
        for (const char *leaf : {"AAuthLevel", "AAuthType", "AAuthData/PrivateKeyId", "AAuthData/OpenSSLEngine"})
            nodeagent_node_remove_by_path(tree, account(leaf).c_str(), 0, nullptr);
        if (k.level)
            save_chr(account("AAuthLevel"), k.level, 0);
        save_chr(account("AAuthType"), k.type, 0);
        if (k.key_id)
            save_chr(account("AAuthData/PrivateKeyId"), k.key_id);
        if (k.engine)
            save_chr(account("AAuthData/OpenSSLEngine"), k.engine);
        auth_holder auth;
        uint32_t mask = 0;
        // Every refused configuration gives -4, with the reason in the log and nothing left in
        // auth.
        EXPECT_EQ(gather(auth, mask), -4) << k.name;
        EXPECT_EQ(auth.a.key, nullptr) << k.name;
        EXPECT_EQ(auth.a.trust, nullptr) << k.name << ": nothing survives a failure";
        EXPECT_NE(log.text().find(k.log), std::string::npos) << k.name;
    }
}

TEST_F(HttpTlsTest, ClientCertificatesReachTheServer) {
    // The server knows the client's intermediate: a PKCS#12 bundle hands out the client certificate alone.
    start_server("srvleaf-chain3.pem", "srvleaf.key", pki_file("cas.pem"));
    server->add_route({.path = "/who", .body = "ok"});
    {
        input_holder h;
        prepare(h.in, "/who");
        EXPECT_NE(exec_http(&h.in, nullptr), 0) << "NETWORK presents no certificate";
    }
    for (int variant = 0; variant < 2; ++variant) {
        variant ? x509_pkcs12() : x509_pem();
        // Records are cleared each round, so a size of 1 counts only this variant's request.
        server->clear_records();
        input_holder h;
        prepare(h.in, "/who");
        ASSERT_EQ(exec_http(&h.in, nullptr), 0) << variant;
        EXPECT_EQ(memory_body(h.in), "ok");
        const auto rec = server->records();
        ASSERT_EQ(rec.size(), 1u);
        // The server records the client certificate's subject, which proves the certificate was
        // sent in the handshake.
        EXPECT_NE(rec[0].client_subject.find("CN=client.test"), std::string::npos) << rec[0].client_subject;
    }
}

// The client key comes from a dynamic engine of the engine directory (the test engine reads the PEM key
// its key id names, with the pass phrase the daemon gives it); the certificate comes from the tree.
TEST_F(HttpTlsTest, EngineKeyInTheHandshake) {
    // The engine directory is taken as the directory of the built test engine. A copy placed
    // outside it serves the refused-location case.
    const std::string module = TESTENGINE_PATH;
    const std::string engines = module.substr(0, module.rfind('/'));
    const std::string outside = dir.file("testengine.so");
    crypto_test::write_file(outside, read_file(module));
    // The client key as a token keeps it: encrypted with the account's pass phrase.
    const std::string key_file = dir.file("client-enc.key");
    {
        FILE *in = fopen(pki_file("client.key").c_str(), "r");
        ASSERT_NE(in, nullptr);
        // The clear key is written back encrypted with AES-256-CBC under s3cret, the pass phrase
        // the account stores. The engine can then load it only when the daemon passes the right
        // phrase.
        EVP_PKEY *key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        fclose(in);
        ASSERT_NE(key, nullptr);
        FILE *out = fopen(key_file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        char pass[] = "s3cret";
        EXPECT_EQ(PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass), 1);
        fclose(out);
        EVP_PKEY_free(key);
    }
    start_server("srvleaf-chain3.pem", "srvleaf.key", pki_file("cas.pem"));
    server->add_route({.path = "/who", .body = "ok"});
    save_chr(account("AAuthLevel"), "X509", 0);
    save_chr(account("AAuthData/Certificate"), read_file(pki_file("chain3.pem")));
    // engine_directory is a global read by the daemon. The local struct below resets it to null on
    // every exit path, including a failed ASSERT.
    engine_directory = engines.c_str();
    struct unset_directory {
        ~unset_directory() { engine_directory = nullptr; }
    } unset; // also when a case stops the test

    // The engine is named as dynamic: plus the module path, which lies inside the engine
    // directory.
    const std::string in_dir = "dynamic:" + module;
    struct Case {
        const char *name;
        std::string engine, key_id;
        const char *password;
        const char *log; // the refusal's line; none: the exchange succeeds
    } cases[] = {
        {"key from the engine", in_dir, key_file, "s3cret", nullptr},
        {"wrong key id", in_dir, dir.file("absent.key"), "s3cret", "Failed to load key "},
        {"wrong pass phrase", in_dir, key_file, "wrong", "Failed to load key "},
        {"key of another certificate", in_dir, pki_file("ecclient.key"), "s3cret",
         "SSL_CTX_use_cert_and_key(ctx, cert, evp, certs, 1) is not 1"},
        {"engine outside the engine directory", "dynamic:" + outside, key_file, "s3cret",
         "lies outside the engine directory"},
        {"unknown engine", "no-such-engine", key_file, "s3cret", "Failed to load/init engine no-such-engine"},
    };
    // Each case overwrites the engine, key id and pass phrase nodes, so no removal is needed
    // between cases.
    for (const Case &k : cases) {
        save_chr(account("AAuthData/OpenSSLEngine"), k.engine);
        save_chr(account("AAuthData/PrivateKeyId"), k.key_id);
        save_chr(account("AAuthData/PrivateKeyPassword"), k.password, NODEAGENT_NODE_ENCRYPTED | NODEAGENT_NODE_SIGNED);
        server->clear_records();
        // The log offset is taken before the exchange, so each case checks only its own lines.
        const size_t mark = log.text().size();
        input_holder h;
        prepare(h.in, "/who");
        const int rc = exec_http(&h.in, nullptr);
        if (!k.log) {
            ASSERT_EQ(rc, 0) << k.name << log.text().substr(mark);
            EXPECT_EQ(memory_body(h.in), "ok");
            const auto rec = server->records();
            ASSERT_EQ(rec.size(), 1u) << k.name;
            EXPECT_NE(rec[0].client_subject.find("CN=client.test"), std::string::npos) << rec[0].client_subject;
            continue;
        }
        // Every refusal here happens while the TLS context is being set up, so exec_http gives -6
        // and the server records no request.
        EXPECT_EQ(rc, -6) << k.name << ": the server was never accepted";
        EXPECT_EQ(memory_body(h.in), "") << k.name;
        EXPECT_TRUE(server->records().empty()) << k.name << ": no request without the client's key";
        const std::string lines = log.text().substr(mark);
        EXPECT_NE(lines.find(k.log), std::string::npos) << k.name << lines;
        // The pass phrase must not be logged, even when loading fails because of it.
        EXPECT_EQ(lines.find("s3cret"), std::string::npos) << k.name << ": the pass phrase stays out of the log";
    }
}

TEST_F(HttpTlsTest, ServerChainChecks) {
    // start_server in the loop builds a new server each time, so the route is added again there.
    server->add_route({.method = "*", .path = "/x", .body = "ok"});
    struct Case {
        const char *name;
        const char *chain, *key;
        bool omit_nonce;
        long next_update;
        bool is_public;
        int rc;
        int ocsp_requests;
        const char *log;
    } cases[] = {
        {"three links: two checks", "srvleaf-chain3.pem", "srvleaf.key", false, 3600, false, 0, 2, nullptr},
        {"leaf without AIA: one check", "srvnoaia-chain3.pem", "srvnoaia.key", false, 3600, false, 0, 1,
         "No AIA extension in the cert, skipping"},
        {"revoked", "srvrevoked-chain3.pem", "srvrevoked.key", false, 3600, false, -6, 2,
         "OCSP response indicates revocation!"},
        {"unknown", "srvunknown-chain3.pem", "srvunknown.key", false, 3600, false, -6, 2, "OCSP response status unknown"},
        {"no nonce", "srvleaf-chain3.pem", "srvleaf.key", true, 3600, false, -6, 1, "NONCE missing or did not verify"},
        {"next update 200 s ago", "srvleaf-chain3.pem", "srvleaf.key", false, -200, false, 0, 2, nullptr},
        {"next update 400 s ago", "srvleaf-chain3.pem", "srvleaf.key", false, -400, false, -6, 1,
         "OCSP response is outdated"},
        {"public: no OCSP", "srvrevoked-chain3.pem", "srvrevoked.key", false, 3600, true, 0, 0, nullptr},
    };
    debug = 1;
    for (const Case &k : cases) {
        start_server(k.chain, k.key);
        server->add_route({.method = "*", .path = "/x", .body = "ok"});
        // Responder knobs and its counter are set per case after the restart, and the next test's
        // SetUp restores the knobs.
        server_pki().ocsp.omit_nonce(k.omit_nonce);
        server_pki().ocsp.next_update_offset(k.next_update);
        server_pki().ocsp.reset_requests();
        input_holder h;
        prepare(h.in, "/x");
        // The public case uses the revoked server yet expects success with no OCSP request, so a
        // public URL skips revocation checks.
        h.in.public_url = k.is_public;
        if (k.is_public) // a public address takes its trust from the caller's file
            h.in.ca_file = strdup(pki_file("ca.pem").c_str());
        EXPECT_EQ(exec_http(&h.in, nullptr), k.rc) << k.name;
        EXPECT_EQ(server_pki().ocsp.requests(), k.ocsp_requests) << k.name;
        EXPECT_EQ(memory_body(h.in), k.rc == 0 ? "ok" : "") << k.name;
        if (k.log) {
            EXPECT_NE(log.text().find(k.log), std::string::npos) << k.name;
        }
    }
    debug = 0;
}

TEST_F(HttpTlsTest, LeafOnlyServerIsRefused) {
    // The trust store knows the intermediate, so the handshake passes; the chain check does not.
    save_chr(account("CABundle"), read_file(pki_file("ca.pem")) + read_file(srv_file("srvinter.pem")));
    start_server("srvleaf-only.pem", "srvleaf.key");
    server->add_route({.path = "/x", .body = "secret"});
    input_holder h;
    prepare(h.in, "/x");
    // -6 with an empty body: the route's "secret" never reaches the client.
    EXPECT_EQ(exec_http(&h.in, nullptr), -6);
    EXPECT_EQ(memory_body(h.in), "");
    EXPECT_NE(log.text().find("Less than 2 (1) certificates in the chain - incomplete chain?"), std::string::npos);
    // No "Failed request to" line appears, so the refusal comes from the chain check and not from
    // a failed request.
    EXPECT_EQ(log.text().find("Failed request to"), std::string::npos);
}

// A second exchange on the same input is a new connection: the server is checked again, and nothing
// of the first response (its status, ETag, accepted server) is taken for the second's.
TEST_F(HttpTlsTest, RunningAnInputAgainChecksTheServerAgain) {
    // Newest routes answer first: 200 with an ETag once, then 404.
    server->add_route({.path = "/again", .status = 404, .remaining = 1});
    server->add_route({.path = "/again", .headers = {{"ETag", "\"one\""}}, .body = "1", .remaining = 1});
    // The counter is reset so that only this test's two connections are counted.
    server_pki().ocsp.reset_requests();
    input_holder h;
    prepare(h.in, "/again");
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_STREQ(h.in.received_etag, "\"one\"");
    // The same input is run a second time; the 404 and the missing ETag show the first run's
    // fields were not kept.
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(h.in.http_code, 404);
    EXPECT_EQ(h.in.received_etag, nullptr);
    EXPECT_EQ(server_pki().ocsp.requests(), 4) << "two checks per connection";
}
