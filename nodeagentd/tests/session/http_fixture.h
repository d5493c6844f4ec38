// Fixture of the HTTP layer's tests: a tree with the management server's account, the server
// stand-in on loopback (HTTPS with a three-link chain whose certificates name an in-process OCSP
// responder), and helpers to run one exchange.
#pragma once

#include <memory>
#include <string>

#include "mgmtserver/mgmtserver.h"
#include "ocsp_server.h"
#include "session/http.h"
#include "tree/tree_fixture.h"

namespace httptest {

// Per test process: the crypto PKI, the server chain made for the responder, and the responder.
struct ServerPki {
    std::string dir; // srv* files of crypto_fixtures.sh server
    OcspServer ocsp;
    ServerPki();
};
ServerPki &server_pki();
std::string srv_file(const std::string &name);

struct HttpTest : treetest::TreeTest {
    std::unique_ptr<mgmtserver::Server> server;
    std::string files; // the server's file directory

    void SetUp() override;
    void TearDown() override;
    // (Re)starts the server with this chain and key (files of the server PKI).
    void start_server(const std::string &chain = "srvleaf-chain3.pem", const std::string &key = "srvleaf.key",
                      const std::string &client_ca = "");
    void save_chr(const std::string &path, const std::string &value, int flags = NODEAGENT_NODE_SIGNED);
    void save_bin(const std::string &path, const std::string &value, int flags = NODEAGENT_NODE_SIGNED);
    std::string account(const std::string &leaf) const { return "./DMAcc/Vantrelli/AppAuth/srv/" + leaf; }
    // Prepares input for the server's path (tree set), with a memory target.
    void prepare(http_input &input, const std::string &path, unsigned target = HTTP_TARGET_MEMORY);
};

// An input released at the end of the scope.
struct input_holder {
    http_input in{};
    ~input_holder() { cleanup_receiver(&in); }
};

std::string memory_body(const http_input &in);

} // namespace httptest
