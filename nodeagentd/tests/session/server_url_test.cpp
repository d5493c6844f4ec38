// Server addresses: every kind from a main address with a path, without a path and with a trailing
// "/"; the recovery address; the account nodes in a tree.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "core/clock_seam.h"
#include "nodeagent_node.h"
#include "runtime/runtime_fixture.hpp"
#include "session/server_url.h"
#include "session/totp.h"
#include "support.h"

namespace {

std::string url(const char *address, server_url_kind kind, const char *custom = nullptr) {
    char *u = build_server_url(address, kind, custom, nullptr, nullptr);
    std::string s = u ? u : "<none>";
    free(u);
    return s;
}

// One kind with its expected address from each of three forms of the main address.
struct kind_case {
    server_url_kind kind;
    const char *with_path;     // from https://srv:8443/base/dm
    const char *without_path;  // from https://srv:8443
    const char *trailing;      // from https://srv:8443/base/dm/
};

// The last segment, dm, hangs off base. Upload and generate-id append below dm, while download,
// the sync paths and custom paths go under base. A trailing slash gives the same results as none.
// Without a path, the kind's path follows the host, and normal gives the bare host.
TEST(ServerUrl, EveryKindFromThreeFormsOfTheMainAddress) {
    const kind_case cases[] = {
        {SU_NORMAL, "https://srv:8443/base/dm/", "https://srv:8443", "https://srv:8443/base/dm/"},
        {SU_DOWNLOAD, "https://srv:8443/base/download", "https://srv:8443/download", "https://srv:8443/base/download"},
        {SU_UPLOAD, "https://srv:8443/base/dm/upload", "https://srv:8443/upload", "https://srv:8443/base/dm/upload"},
        {SU_GENERATE_ID, "https://srv:8443/base/dm/generate-id", "https://srv:8443/generate-id",
         "https://srv:8443/base/dm/generate-id"},
        {SU_REPORTS, "https://srv:8443/base/nodeagent/js/v1/sync/reports", "https://srv:8443/nodeagent/js/v1/sync/reports",
         "https://srv:8443/base/nodeagent/js/v1/sync/reports"},
        {SU_ECU_INFO, "https://srv:8443/base/nodeagent/js/v1/sync/ecu-info",
         "https://srv:8443/nodeagent/js/v1/sync/ecu-info", "https://srv:8443/base/nodeagent/js/v1/sync/ecu-info"},
        {SU_SECURITY_TOKEN, "https://srv:8443/base/nodeagent/js/v1/sync/security-token",
         "https://srv:8443/nodeagent/js/v1/sync/security-token",
         "https://srv:8443/base/nodeagent/js/v1/sync/security-token"},
        {SU_CHECK_IN, "https://srv:8443/base/nodeagent/js/v1/sync/check-in",
         "https://srv:8443/nodeagent/js/v1/sync/check-in", "https://srv:8443/base/nodeagent/js/v1/sync/check-in"},
        {SU_CUSTOM, "https://srv:8443/base/a/b", "https://srv:8443/a/b", "https://srv:8443/base/a/b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // The custom path "//a/b" is passed to every kind; only SU_CUSTOM uses it, and its doubled
        // slash still resolves to /a/b.
        EXPECT_EQ(url("https://srv:8443/base/dm", c.kind, "//a/b"), c.with_path);
        EXPECT_EQ(url("https://srv:8443", c.kind, "//a/b"), c.without_path);
        EXPECT_EQ(url("https://srv:8443/base/dm/", c.kind, "//a/b"), c.trailing);
    }
}

TEST(ServerUrl, CustomPathsStayBelowTheBaseParent) {
    // A custom path that climbs above base, or is only "/", yields no address; so does a main
    // address that is not a URI.
    EXPECT_EQ(url("https://srv/base/dm", SU_CUSTOM, "/svc/x"), "https://srv/base/svc/x");
    EXPECT_EQ(url("https://srv/base/dm", SU_CUSTOM, "/../../etc"), "<none>");
    EXPECT_EQ(url("https://srv/base/dm", SU_CUSTOM, "/a/../../x"), "<none>");
    EXPECT_EQ(url("https://srv/base/dm", SU_CUSTOM, "/"), "<none>");
    EXPECT_EQ(url("not a uri", SU_NORMAL), "<none>");
}

// The recovery address appends the device id and then the password as two path segments.
TEST(ServerUrl, RecoveryAddressCarriesDeviceIdAndPassword) {
    char *u = build_server_url("https://rec.example/recovery", SU_RECOVERY, nullptr, "urn:vin:WVW123", "012345");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "https://rec.example/recovery/urn:vin:WVW123/012345");
    free(u);
}

// Flag letters: V signs, E encrypts, and any other letter marks the node sensitive. "chr" saves a
// string; any other type saves the bytes of value without its terminating NUL.
void forge(rt::test_tree &t, const char *path, const char *type, const char *value, const char *flags = nullptr) {
    nodeagent_tree_t *tree = t.tree;
    int f = 0;
    for (const char *p = flags ? flags : ""; *p; ++p)
        f |= *p == 'V' ? NODEAGENT_NODE_SIGNED : *p == 'E' ? NODEAGENT_NODE_ENCRYPTED : NODEAGENT_NODE_SENSITIVE;
    if (std::string(type) == "chr")
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, f, path, 0, value, nullptr), 0) << path;
    else {
        nodeagent_buf_t buf{};
        buf.data = const_cast<char *>(value);
        buf.len = buf.cap = static_cast<uint32_t>(strlen(value));
        ASSERT_EQ(nodeagent_node_save_bin_ck(tree, f, path, 0, &buf, nullptr), 0) << path;
    }
}

TEST(ServerUrl, AccountNodesOfTheTree) {
    testsupport::temp_dir keys;
    {
        // A 32-byte key file at 0600, named in the environment before the tree below is built, for
        // nodes saved encrypted such as OTPKey.
        FILE *f = fopen(keys.file("kek.bin").c_str(), "wb");
        fwrite("0123456789abcdef0123456789abcdef", 1, 32, f);
        fclose(f);
        chmod(keys.file("kek.bin").c_str(), 0600);
    }
    setenv("NODEAGENT_KEK_FILE", keys.file("kek.bin").c_str(), 1);
    rt::test_tree t;
    ASSERT_NE(t.tree, nullptr);
    testsupport::log_capture log;
    // Each step adds one node and meets the next failure: no server ID, an unsupported address
    // type, no address, then success.
    EXPECT_EQ(get_server_url(t.tree, SU_NORMAL, nullptr), nullptr);
    EXPECT_NE(log.text().find("Failed to determine server ID"), std::string::npos);

    forge(t, "./DMAcc/Vantrelli/ServerID", "chr", "srv1", "V");
    forge(t, "./DMAcc/Vantrelli/AppAddr/srv1/AddrType", "chr", "IPv4");
    EXPECT_EQ(get_server_url(t.tree, SU_NORMAL, nullptr), nullptr);
    EXPECT_NE(log.text().find("Can't handle address of type IPv4"), std::string::npos);

    forge(t, "./DMAcc/Vantrelli/AppAddr/srv1/AddrType", "chr", "uri");
    EXPECT_EQ(get_server_url(t.tree, SU_NORMAL, nullptr), nullptr);
    EXPECT_NE(log.text().find("Server address not found"), std::string::npos);

    forge(t, "./DMAcc/Vantrelli/AppAddr/srv1/Addr", "chr", "https://dm.example/base/dm", "V");
    char *u = get_server_url(t.tree, SU_CHECK_IN, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "https://dm.example/base/nodeagent/js/v1/sync/check-in");
    free(u);

    // A recovery address alone is not enough, because the password needs the OTP key.
    forge(t, "./DMAcc/Vantrelli/AppAddr/srv1/Recovery", "chr", "https://rec.example/r", "V");
    EXPECT_EQ(get_server_url(t.tree, SU_RECOVERY, nullptr), nullptr);
    EXPECT_NE(log.text().find("Can't load OTP key material"), std::string::npos);

    forge(t, "./DMAcc/Vantrelli/AppAuth/srv1/OTPKey", "bin", "otp-key-bytes", "VES");
    free(t.tree->device_id);
    t.tree->device_id = strdup("urn:vin:WVW0000001");
    // The expected password is computed at the same frozen time as the call, and the clock is
    // released right after; 13 is the length of the key text.
    clock_seam_freeze(1000, 1700000000000);
    char *expected_otp = calc_totp("otp-key-bytes", 13);
    u = get_server_url(t.tree, SU_RECOVERY, nullptr);
    clock_seam_reset();
    ASSERT_NE(u, nullptr);
    std::string expected = std::string("https://rec.example/r/urn:vin:WVW0000001/") + expected_otp;
    EXPECT_EQ(u, expected);
    // The password may appear only in the URL, never in the log.
    EXPECT_EQ(log.text().find(expected_otp), std::string::npos) << "the password is never logged";
    free(u);
    free(expected_otp);
}

}  // namespace
