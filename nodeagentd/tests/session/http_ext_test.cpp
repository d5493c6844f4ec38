// The extension hooks of the HTTP layer, with the test modules of testkit/httpext (module 0: the
// hooks, module 1: also a replacement back end), loaded from their own link directory.
#include <openssl/pem.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crypto/crypto_fixture.hpp"
#include "core/startup.h"
#include "http_fixture.h"
#include "session/report_queue.h"

using namespace httptest;

namespace {
using control_fn = void (*)(const char *, const char *);
using calls_fn = int (*)(const char *);
using seen_fn = const char *(*)();
} // namespace

struct HttpExtTest : HttpTest {
    control_fn control = nullptr;
    calls_fn calls = nullptr;
    seen_fn repeat_seen = nullptr;

    void load(int count) {
        release_extensions();
        setenv("ORVIX_CLIENT_EXTENSION_COUNT", std::to_string(count).c_str(), 1);
        load_extensions();
        control = reinterpret_cast<control_fn>(get_ext_function("httpext_control", nullptr));
        calls = reinterpret_cast<calls_fn>(get_ext_function("httpext_calls", nullptr));
        repeat_seen = reinterpret_cast<seen_fn>(get_ext_function("httpext_repeat_seen", nullptr));
        ASSERT_NE(control, nullptr);
        control("reset", "");
    }
    void TearDown() override {
        release_extensions();
        unsetenv("ORVIX_CLIENT_EXTENSION_COUNT");
        HttpTest::TearDown();
    }
    int run(const std::string &path, bool is_public = false) {
        input_holder h;
        prepare(h.in, path);
        h.in.public_url = is_public;
        if (is_public) // a public address takes its trust from the caller's file
            h.in.ca_file = strdup(crypto_test::pki_file("ca.pem").c_str());
        return exec_http(&h.in, nullptr);
    }
};

TEST_F(HttpExtTest, ServerCheckOfTheExtensionReplacesOcsp) {
    load(1);
    server->add_route({.path = "/x", .body = "ok"});
    server_pki().ocsp.reset_requests();
    EXPECT_EQ(run("/x"), 0);
    EXPECT_EQ(server_pki().ocsp.requests(), 0);
    EXPECT_EQ(calls("verify"), 1);
    control("verify", "fail");
    EXPECT_EQ(run("/x"), -6);
    // A public request also gets the check; its refusal stops the transfer (no -6: nothing to authenticate).
    EXPECT_EQ(run("/x", true), -3);
    EXPECT_NE(log.text().find("Failed to authenticate server certificate : refused by the test module"),
              std::string::npos);
    // Each request reached the server: the answer is what the refused check keeps from the caller.
    EXPECT_EQ(server->records().size(), 3u);
}

TEST_F(HttpExtTest, CredentialsFromTheExtensionAreReleasedOnce) {
    load(1);
    server->add_route({.path = "/x", .body = "ok"});
    // The module hands out the trust chain (the CA as DER) in place of the account's CA bundle.
    const std::string der = crypto_test::cert_der(crypto_test::pki_file("ca.pem"));
    const std::string der_file = dir.file("ca.der");
    std::ofstream(der_file, std::ios::binary) << der;
    control("trust-file", der_file.c_str());
    control("obtain", "supply");
    EXPECT_EQ(run("/x"), 0);
    EXPECT_EQ(calls("obtain"), 1);
    EXPECT_EQ(calls("free"), 1);
    control("obtain", "fail");
    EXPECT_EQ(run("/x"), -6);
    EXPECT_EQ(calls("free"), 2) << "also after a failure";
}

TEST_F(HttpExtTest, RepeatRuleOfThePostAuthHook) {
    load(1);
    control("authenticate", "accept");
    control("post-auth", "repeat");
    struct Case {
        const char *name;
        const char *post_auth;
        int status;
        bool pipe_body;
        size_t requests;
        const char *seen;
    } cases[] = {
        {"401: repeated once", "repeat", 401, false, 2, "01"},
        {"401 with a pipe body: no repeat", "repeat", 401, true, 1, "1"},
        {"200: no repeat", "repeat", 200, false, 1, "1"},
        {"401, the hook asks and fails: no repeat", "fail", 401, false, 1, "0"},
    };
    for (const Case &k : cases) {
        control("reset", "");
        control("authenticate", "accept");
        control("post-auth", k.post_auth);
        server->clear_records();
        server->add_route({.method = "*", .path = "/auth", .status = k.status});
        input_holder h;
        prepare(h.in, "/auth");
        int p[2] = {-1, -1};
        if (k.pipe_body) {
            ASSERT_EQ(pipe(p), 0);
            ASSERT_EQ(write(p[1], "body", 4), 4);
            close(p[1]);
            h.in.source.kind = HTTP_SOURCE_FD;
            h.in.source.handle.fd = p[0];
            h.in.source.flags = SOURCE_OPEN_FD;
        }
        EXPECT_EQ(exec_http(&h.in, nullptr), 0) << k.name;
        EXPECT_EQ(h.in.http_code, k.status) << k.name;
        EXPECT_EQ(server->records().size(), k.requests) << k.name;
        EXPECT_STREQ(repeat_seen(), k.seen) << k.name;
        EXPECT_EQ(calls("authenticate"), static_cast<int>(k.requests)) << k.name;
    }
    EXPECT_NE(log.text().find("post auth returned non-OK 3"), std::string::npos);
    // A compressed file body is sent whole again on the repeat.
    control("reset", "");
    control("authenticate", "accept");
    control("post-auth", "repeat");
    ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/CompressPost", 0, 1, nullptr), 0);
    server->clear_records();
    server->add_route({.method = "POST", .path = "/gzfile", .status = 401});
    const std::string body(50000, 'z');
    const std::string path = dir.file("upload.bin");
    std::ofstream(path, std::ios::binary) << body;
    {
        input_holder h;
        prepare(h.in, "/gzfile");
        h.in.source.kind = HTTP_SOURCE_FD;
        h.in.source.handle.fd = open(path.c_str(), O_RDONLY);
        h.in.source.flags = SOURCE_OPEN_FD;
        EXPECT_EQ(exec_http(&h.in, nullptr), 0);
    }
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].body, body);
    EXPECT_EQ(rec[1].body, body);

    control("authenticate", "fail");
    EXPECT_EQ(run("/auth"), -6);
    EXPECT_NE(log.text().find("Extension returned error 9 while applying authentication"), std::string::npos);
}

TEST_F(HttpExtTest, BackEndOfTheExtension) {
    load(2);
    server->add_route({.path = "/x", .body = "ok"});
    input_holder h;
    prepare(h.in, "/x");
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(memory_body(h.in), "from the extension's back end");
    EXPECT_TRUE(server->records().empty());
    // Both modules have the server check: the first loaded one's is used, also by module 1's back end.
    int it = 0;
    auto first = reinterpret_cast<calls_fn>(get_ext_function("httpext_calls", &it));
    auto second = reinterpret_cast<calls_fn>(get_ext_function("httpext_calls", &it));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first("verify"), 1);
    EXPECT_EQ(second("verify"), 0);
    EXPECT_EQ(second("execute"), 1);
    // Without a tree the built-in back end serves.
    input_holder g;
    ASSERT_EQ(init_http(&g.in, server->url("/x").c_str()), 0);
    g.in.target_how = HTTP_TARGET_MEMORY;
    g.in.public_url = 1;
    g.in.ca_file = strdup(crypto_test::pki_file("ca.pem").c_str());
    ASSERT_EQ(exec_http(&g.in, nullptr), 0);
    EXPECT_EQ(memory_body(g.in), "ok");
}

// The JSON services (report queues, token, server services, check-in) take the module's back end as
// the OMA-DM and download exchanges do; none of them reaches the server's own address.
TEST_F(HttpExtTest, JsonServicesGoThroughTheBackEndOfTheExtension) {
    load(2);
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI", 0);
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", server->url("/dm"));
    // The back end is module 1's: its functions are the second ones found.
    const auto of_backend = [](const char *name) {
        int it = 0;
        get_ext_function(name, &it);
        return get_ext_function(name, &it);
    };
    auto backend_control = reinterpret_cast<control_fn>(of_backend("httpext_control"));
    auto urls_seen = reinterpret_cast<seen_fn>(of_backend("httpext_urls_seen"));
    ASSERT_NE(urls_seen, nullptr);
    backend_control("reset", "");
    backend_control("answer", "json");

    // A report through the queue's own worker.
    static bool workers = (rq_init(1), true);
    (void)workers;
    rq_register(tree);
    rq_submit_report(tree, json_tokener_parse(R"({"n":1})"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::string(urls_seen()).find("/sync/reports") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rq_unregister(tree);

    // The token and the server-service relay as their queues call the exchange, and the check-in.
    for (server_url_kind kind : {token_queue_descriptor.server_kind, server_service_descriptor.server_kind, SU_CHECK_IN}) {
        json_object *reply = nullptr;
        EXPECT_EQ(exec_json_service(tree, nullptr, kind, "/svc/relay", nullptr, nullptr, &reply, 0), 0)
            << kind << log.text();
        EXPECT_STREQ(json_object_to_json_string(reply), R"({ "from": "extension" })") << kind;
        json_object_put(reply);
    }

    const std::string seen = urls_seen();
    for (const char *path : {"/nodeagent/js/v1/sync/reports", "/nodeagent/js/v1/sync/security-token", "/svc/relay",
                             "/nodeagent/js/v1/sync/check-in"})
        EXPECT_NE(seen.find(server->url(path)), std::string::npos) << path << " not in\n" << seen;
    EXPECT_TRUE(server->records().empty());
}
