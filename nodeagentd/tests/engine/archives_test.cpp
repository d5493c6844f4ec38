// Downloaded archives: the signature check against the account's signing CA with the manifest stored,
// its failures as the package's status, and the clean-up of downloaded files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../crypto/zip_fixture.hpp"
#include "../support.h"
#include "engine_fixture.h"
#include "core/startup.h"
#include "session/report_queue.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

using namespace enginetest;

namespace {

// Fixture that stores the CA from ca.pem as the account's SigCABundle, adds package "p", and keeps
// that package's first binary so each test can point it at an archive of its own.
struct ArchivesTest : EngineTest {
    download_binary *binary = nullptr;
    void SetUp() override {
        EngineTest::SetUp();
        // Saved with save_chr's default flags; FailuresBecomeThePackagesStatus later re-saves it
        // with flags 0 to get a node that verify_zip treats as missing.
        save_chr(account("SigCABundle"), crypto_test::read_file(crypto_test::pki_file("ca.pem")));
        add_package("p");
        // Relies on add_package giving the package at least one binary.
        binary = context_package("p")->info.binaries[0];
    }
    // The binary owns its file path: the old string is freed and a strdup copy stored. The result
    // is verify_zip's, 0 for an accepted archive and 1 for a refused one in these tests.
    int check(const std::string &archive) {
        free(binary->file);
        binary->file = strdup(archive.c_str());
        return verify_zip(binary);
    }
    // Verification failures are recorded in the package's /Error/Message node.
    std::string message() { return chr(state("p", "/Error/Message")); }
};

TEST_F(ArchivesTest, AGoodArchiveStoresItsManifest) {
    EXPECT_EQ(check(crypto_test::build({})), 0) << log.text();
    const std::string manifest = json(ver("p", "2.0", "/ManifestJson"));
    // The manifest is stored as JSON arrays of the form [name, attributes or children...], as
    // ManifestsMustParse also shows with ["a",["b","text"]].
    EXPECT_NE(manifest.find(R"(["manifest",["package",{"name":"ecu-a","version":"2.0"}])"), std::string::npos) << manifest;
    EXPECT_EQ(alert_count(), 0u);
}

TEST_F(ArchivesTest, FailuresBecomeThePackagesStatus) {
    const std::string good = crypto_test::build({});
    std::string tampered = crypto_test::read_file(good);
    // Flips bit 0x20 of the byte a third of the way in (for a 900-byte archive, byte 300), so the
    // signature no longer matches the content.
    tampered[tampered.size() / 3] ^= 0x20;
    const std::string bad = good + ".bad";
    crypto_test::write_file(bad, tampered);
    EXPECT_EQ(check(bad), 1);
    // rfind(prefix, 0) == 0 is a starts-with test; the verifier's detail after the prefix is not
    // pinned.
    EXPECT_EQ(message().rfind("Verifying binary integrity: ", 0), 0u) << message();
    // A failed check also raises an alert on the package, read back from its /Alert node.
    EXPECT_EQ(get_int(state("p", "/Alert")), 451);

    // Text that is not PEM makes loading the trust bundle fail before any signature is checked.
    save_chr(account("SigCABundle"), "not a certificate");
    EXPECT_EQ(check(good), 1);
    EXPECT_EQ(message().rfind("Verifying binary integrity: Could not load trust bundle from ", 0), 0u) << message();
    // Unsigned nodes count as missing.
    ASSERT_EQ(nodeagent_node_remove_by_path(tree, account("SigCABundle").c_str(), 0, nullptr), 0);
    // The node is removed first, so the re-saved one carries flags 0 only.
    save_chr(account("SigCABundle"), crypto_test::read_file(crypto_test::pki_file("ca.pem")), 0);
    EXPECT_EQ(check(good), 1);
    EXPECT_EQ(message(), "Verifying binary integrity: No signature CA node?");
    // Without a server id the report can only be queued.
    ASSERT_EQ(nodeagent_node_remove_by_path(tree, "./DMAcc/Vantrelli/ServerID", 0, nullptr), 0);
    save_chr("./DMAcc/Vantrelli/ServerID", "srv", 0);
    // The flag is set for this one check and cleared, with the queue unregistered, right after.
    tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
    EXPECT_EQ(check(good), 1);
    tree_flag_clear(tree, TREE_USE_REPORT_QUEUE);
    rq_unregister(tree);
    EXPECT_EQ(message(), "Verifying binary integrity: No server ID");
    // A refused archive leaves no manifest behind; json() reads an absent node as "<missing>".
    EXPECT_EQ(json(ver("p", "2.0", "/ManifestJson")), "<missing>");
}

// The test extension module (testkit/httpext): its credential hook declines by default (operations
// left 0: the SigCABundle node is used) or supplies a trust chain of its own.
TEST_F(ArchivesTest, AModuleMaySupplyTheTrustChain) {
    using control_fn = void (*)(const char *, const char *);
    using calls_fn = int (*)(const char *);
    // One extension is loaded; the variable is unset at the end so later tests in the process load
    // none.
    setenv("ORVIX_CLIENT_EXTENSION_COUNT", "1", 1);
    load_extensions();
    auto control = reinterpret_cast<control_fn>(get_ext_function("httpext_control", nullptr));
    auto calls = reinterpret_cast<calls_fn>(get_ext_function("httpext_calls", nullptr));
    ASSERT_NE(control, nullptr);
    // reset starts the call counters at zero with the hook declining.
    control("reset", "");
    const std::string good = crypto_test::build({});
    EXPECT_EQ(check(good), 0) << message();
    EXPECT_EQ(calls("obtain"), 1);
    EXPECT_EQ(calls("free"), 0) << "a declined hook has nothing to give back";
    // Supplied: a chain without the signing CA refuses the archive, and is handed back.
    control("obtain", "supply");
    // The supplied chain trusts a different CA than the one that signed the archive.
    control("trust-file", crypto_test::pki_file("otherca.pem").c_str());
    EXPECT_EQ(check(good), 1);
    EXPECT_EQ(message().rfind("Verifying binary integrity: ", 0), 0u) << message();
    // At least one, not exactly one: the failure report's exchange adds more calls.
    EXPECT_GE(calls("free"), 1);  // also the failure report's own exchange uses the hooks
    release_extensions();
    unsetenv("ORVIX_CLIENT_EXTENSION_COUNT");
}

TEST_F(ArchivesTest, ManifestsMustParse) {
    // save_manifest turns the XML into the array form; malformed XML returns 1 and sets the error
    // message.
    EXPECT_EQ(save_manifest(binary, "<a><b>text</b></a>"), 0);
    EXPECT_EQ(json(ver("p", "2.0", "/ManifestJson")), R"(["a",["b","text"]])");
    EXPECT_EQ(save_manifest(binary, "<a><b>"), 1);
    EXPECT_EQ(message(), "Failed to parse manifest");
}

TEST_F(ArchivesTest, CleaningKeepsTheNamedVersionsAndOnlyTouchesTemporaryFiles) {
    update_info *info = &context_package("p")->info;
    // tree_temp_dir returns an allocated string; it is copied and freed at once.
    char *temp = tree_temp_dir(tree);
    const std::string dir = temp;
    free(temp);
    const std::string outside = this->dir.path + "/outside.bin";
    struct Version {
        std::string name, file;
    } versions[] = {{"1.0", dir + "/one"}, {"1.1", dir + "/two"}, {"1.2", dir + "/three"}, {"1.3", outside},
                    {"1.4", dir + "/gone"}};
    // Every version is marked downloaded; 1.3's file lies outside the temporary directory and
    // 1.4's file is never created.
    for (const auto &v : versions) {
        add_version("p", v.name);
        set_int(ver("p", v.name, "/IsDownloaded"), 1);
        save_chr(ver("p", v.name, "/DownloadFile"), v.file, 0);
        if (v.name != "1.4")
            std::ofstream(v.file) << "data";
    }
    json_object *keep = json_tokener_parse(R"(["1.1"])");
    // 1.0 is kept as the named version and 1.1 through the keep list; 1.2 is removed, and 1.3
    // stays, with a log line, because it is outside the temporary directory.
    clean_downloaded_files(info, "1.0", keep);
    json_object_put(keep);
    EXPECT_EQ(access(versions[0].file.c_str(), F_OK), 0);
    EXPECT_EQ(access(versions[1].file.c_str(), F_OK), 0);
    EXPECT_NE(access(versions[2].file.c_str(), F_OK), 0);
    EXPECT_EQ(access(outside.c_str(), F_OK), 0) << "a file outside the temporary directory stays";
    EXPECT_EQ(get_int(ver("p", "1.0", "/IsDownloaded")), 1);
    // Cleared: 1.2's flag now reads the same as that of 2.0, which was never set.
    EXPECT_EQ(get_int(ver("p", "1.2", "/IsDownloaded")), -12345);
    EXPECT_EQ(get_int(ver("p", "2.0", "/IsDownloaded")), -12345);
    EXPECT_NE(log.text().find("Not removing " + outside), std::string::npos);
    // A file already gone clears with success.
    EXPECT_EQ(clear_download_ver(info, "1.4", "test"), 0);
    // A file outside the temporary directory is refused with 1.
    EXPECT_EQ(clear_download_ver(info, "1.3", "test"), 1);
}

}  // namespace

namespace {

// The daemon's -Z checks an archive against the tree's account and writes nothing to the tree.
TEST(DaemonArchiveCheck, PrintsTheResultOfGoodAndTamperedArchives) {
    testsupport::temp_dir dir;
    const std::string tree_dir = dir.file("tree");
    mkdir(tree_dir.c_str(), 0700);
    {
        testsupport::log_capture quiet;
        nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
        ASSERT_NE(tree, nullptr);
        // Both nodes are saved signed, since unsigned ones count as missing.
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr), 0);
        const std::string ca = crypto_test::read_file(crypto_test::pki_file("ca.pem"));
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/AppAuth/srv/SigCABundle", 0,
                                             ca.c_str(), nullptr),
                  0);
        nodeagent_tree_free(tree, nullptr);
    }
    const std::string good = crypto_test::build({});
    std::string bytes = crypto_test::read_file(good);
    bytes[bytes.size() / 3] ^= 0x20;
    const std::string bad = dir.file("bad.zip");
    crypto_test::write_file(bad, bytes);
    struct Case {
        std::string archive, out;
        int status;
    } cases[] = {{good, "verify_zip result: 0 (success)\n", 0}, {bad, "verify_zip result: 1 (failure)\n", 1}};
    for (const auto &k : cases) {
        // -Z checks the archive and prints the result; the daemon's log goes to z.log and is shown
        // on a mismatch.
        auto r = testsupport::run_program(NODEAGENTD_PATH, {"-t", tree_dir, "-Z", k.archive, "-E", dir.file("z.log")});
        EXPECT_EQ(r.out, k.out) << crypto_test::read_file(dir.file("z.log"));
        EXPECT_EQ(r.status, k.status);
    }
    struct stat st;
    // The absence of this node shows that the check wrote nothing to the tree.
    EXPECT_NE(stat((tree_dir + "/FUMO/-name-").c_str(), &st), 0) << "no node was written";
}

}  // namespace
