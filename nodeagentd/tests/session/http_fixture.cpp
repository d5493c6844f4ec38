/*
 * Builds the server PKI once per process and gives each HTTP test a tree that trusts the test CA,
 * plus a fresh HTTPS server on loopback. ServerPki runs the fixture script to make the server
 * chain, passing the in-process OCSP responder's URL so the certificates carry it. It then
 * registers the two issuers and the statuses the responder reports. SetUp resets the responder
 * knobs a test may have changed, writes the account nodes and starts the server. prepare ties an
 * input to the tree and to a URL on that server.
 */
#include "http_fixture.h"

#include <openssl/ocsp.h>

#include <filesystem>
#include <stdexcept>

#include "crypto/crypto_fixture.hpp"

namespace httptest {

ServerPki::ServerPki() {
    dir = crypto_test::scratch_dir();
    // The responder already listens when this runs, because its URL is an argument of the script.
    // Any nonzero exit of the shell aborts the construction, and with it the first test that asks
    // for the PKI.
    if (crypto_test::sh("sh " CRYPTO_FIXTURES_SCRIPT " server " + crypto_test::pki() + " " + dir + " " + ocsp.url()) != 0)
        throw std::runtime_error("making the server chain failed");
    ocsp.add_issuer(crypto_test::pki_file("ca.pem"), crypto_test::pki_file("ca.key"));
    ocsp.add_issuer(dir + "/srvinter.pem", dir + "/srvinter.key");
    // A certificate needs a status to be answered as good or revoked. The responder reports any
    // serial left out here as unknown, which the srvunknown chain relies on.
    for (const char *good : {"srvinter.pem", "srvleaf.pem", "srvnoaia.pem"})
        ocsp.set_status(dir + "/" + good, V_OCSP_CERTSTATUS_GOOD);
    ocsp.set_status(dir + "/srvrevoked.pem", V_OCSP_CERTSTATUS_REVOKED);
}

ServerPki &server_pki() {
    // A function-local static is built on first use and kept for the whole process, so the script
    // runs once however many tests ask.
    static ServerPki pki;
    return pki;
}

std::string srv_file(const std::string &name) { return server_pki().dir + "/" + name; }

void HttpTest::SetUp() {
    TreeTest::SetUp();
    // The responder is shared by every test, so nonce and next-update settings changed by an
    // earlier test are put back here before the server starts.
    server_pki().ocsp.omit_nonce(false);
    server_pki().ocsp.next_update_offset(3600);
    files = dir.file("files");
    std::filesystem::create_directories(files);
    save_chr("./DMAcc/Vantrelli/ServerID", "srv");
    save_chr(account("AAuthLevel"), "NETWORK", 0);
    save_chr(account("AAuthType"), "TRANSPORT", 0);
    save_chr(account("CABundle"), crypto_test::read_file(crypto_test::pki_file("ca.pem")));
    start_server();
}

void HttpTest::TearDown() {
    server.reset();
    TreeTest::TearDown();
}

void HttpTest::start_server(const std::string &chain, const std::string &key, const std::string &client_ca) {
    // Any running server is stopped first, so a test may call this again with another chain. The
    // client CA path is passed as given rather than through srv_file; empty is the default.
    server.reset();
    mgmtserver::Config c;
    c.cert_chain_file = srv_file(chain);
    c.key_file = srv_file(key);
    c.client_ca_file = client_ca;
    c.files_dir = files;
    server = std::make_unique<mgmtserver::Server>(c);
    server->start();
}

void HttpTest::save_chr(const std::string &path, const std::string &value, int flags) {
    ASSERT_EQ(nodeagent_node_save_chr_ck(tree, flags, path.c_str(), 0, value.c_str(), nullptr), 0) << path;
}

void HttpTest::save_bin(const std::string &path, const std::string &value, int flags) {
    // The tree's binary save takes a buffer, so the bytes are wrapped first. Using data() with
    // size() keeps embedded zero bytes, which a PKCS#12 bundle contains.
    nodeagent_buf_t *b = nodeagent_buf_add(nullptr, value.data(), value.size());
    ASSERT_EQ(nodeagent_node_save_bin_ck(tree, flags, path.c_str(), 0, b, nullptr), 0) << path;
    nodeagent_free_buf(b);
}

void HttpTest::prepare(http_input &input, const std::string &path, unsigned target) {
    input.tree = tree;
    ASSERT_EQ(init_http(&input, server->url(path).c_str()), 0);
    input.target_how = target;
}

std::string memory_body(const http_input &in) {
    // Returns an empty string when nothing was received, so a failed exchange can be compared to
    // "".
    return in.target.memory.data ? std::string(in.target.memory.data, in.target.memory.len) : std::string();
}

} // namespace httptest
