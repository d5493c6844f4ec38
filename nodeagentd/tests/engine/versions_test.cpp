// Version and download set-up: full and delta descriptions, the choice between them, versions that
// may not be downloaded, the per-version summary, and the download list with its rollback versions.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tree/tree.h"

using namespace enginetest;

namespace {

// Helpers that write the nodes a test needs and read back what the package context built from
// them; every reader goes through context_package, so it sees the context as it stands after the
// latest writes.
struct VersionsTest : EngineTest {
    // Writes the three nodes a delta description under <version>/Diff/<base> carries: length,
    // digest and URL. The digest is 32 bytes, the size the loader accepts (the first test shows
    // the error for one that is not), so this description loads.
    void add_delta(const std::string &package, const std::string &version, const std::string &base, int64_t length) {
        const std::string d = ver(package, version, "/Diff/" + base);
        set_int64(d + "/Length", length);
        save_bin(d + "/Sha256", std::string(32, 'd'), 0);
        save_chr(d + "/URL", "https://example.invalid/delta-" + base, 0);
    }
    // Gives the stored format of the node at the path, or -1 when no node is there; the tests use
    // -1 to see that a node was removed rather than nulled.
    int format(const std::string &path) {
        nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
        int f = n ? static_cast<int>(nodeagent_node_get_format(n)) : -1;
        nodeagent_node_free(n);
        return f;
    }
    std::string version_list(const std::string &package) {
        package_context *p = context_package(package);
        return p && p->info.version_info ? json_object_to_json_string_ext(p->info.version_info, JSON_C_TO_STRING_PLAIN)
                                         : "<none>";
    }
    // The versions of the download list in its order; in these tests the target 2.0 comes first
    // when it is on the list.
    std::vector<std::string> binaries(const std::string &package) {
        std::vector<std::string> out;
        package_context *p = context_package(package);
        for (int32_t i = 0; p && i < p->info.binary_count; ++i)
            out.push_back(p->info.binaries[i]->version);
        return out;
    }
    // Bit 1 of a rollback version's flags is shown as a trailing "*"; in the cases below it marks
    // the candidate set as held by the update agent ("1.1*").
    std::vector<std::string> rollback_versions(const std::string &package) {
        std::vector<std::string> out;
        package_context *p = context_package(package);
        for (uint32_t i = 0; p && i < p->info.rollback_version_count; ++i)
            out.push_back(std::string(p->info.rollback_versions[i].version) +
                          (p->info.rollback_versions[i].flags & 1 ? "*" : ""));
        return out;
    }
};

// The full description of 3.0 is given a digest the loader rejects as not 32 bytes, so the full
// download comes out unusable and the reason is logged with the delta shown as <null>.
TEST_F(VersionsTest, BadDescriptionsAreNotUsableAndNotReadTwice) {
    add_package("p");
    add_version("p", "3.0", 100, 31);
    // A delta of 2.0 from base B1, and an installed image whose digest node reads B1, make that
    // delta the one wanted for the target 2.0.
    add_delta("p", "2.0", "B1", 30);
    save_chr("./FUMO/p/Ext/Sha256", "B1", 0);
    package_context *p = context_package("p");
    download_binary *b = new_download_binary(&p->info, "3.0");
    download_info *full = prepare_download_base(b, nullptr);
    EXPECT_FALSE(full->flags & DI_USABLE);
    EXPECT_NE(log.text().find("Can not load info for delta <null> of version 3.0: SHA-256 aGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaA== is not 32 bytes!"),
              std::string::npos)
        << log.text();
    // A base with no description fails for want of a length. The second call at 68 fails again,
    // but the check at 71 (first and last match at the same place) proves the failure was logged
    // once, so a failed base is not read again.
    EXPECT_EQ(prepare_download_base(b, "missing"), nullptr);
    const std::string once = "Can not load info for delta missing of version 3.0: No binary length";
    EXPECT_EQ(prepare_download_base(b, "missing"), nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find(once), std::string::npos);
    EXPECT_EQ(text.find(once), text.rfind(once));
    // Frees only the binary made by new_download_binary; the context's own download list, used
    // next, is untouched.
    release_download_binary(&b);

    // The target's delta for the installed base is wanted, unless deltas are prohibited.
    download_binary *target = p->info.binaries[0];
    ASSERT_NE(target->wanted, nullptr);
    EXPECT_STREQ(target->wanted->base, "B1");
    // IncrementalFailed on 2.0 forbids deltas. The context reads it only when built, so it is
    // rebuilt, and the target is fetched again at 80 because the old pointer belonged to the freed
    // context.
    set_bool(ver("p", "2.0", "/IncrementalFailed"), true);
    rebuild_context(tree);
    target = find_package_context(tree, "p", 1)->info.binaries[0];
    EXPECT_EQ(target->current, &target->full);
    EXPECT_NE(log.text().find("Can not load info for delta B1 of version 2.0: Use of delta is prohibited"), std::string::npos);
}

// The full image is 100 bytes and the delta 30. With 90 bytes stored only 10 remain, fewer than
// 30, so the download stays full. With 50 stored, 50 remain, more than 30, so it switches, as the
// log at 107 states.
TEST_F(VersionsTest, ADeltaReplacesAPartialDownloadOnlyWhenItSavesBytes) {
    struct Case {
        int64_t stored;
        bool switched;
    } cases[] = {{90, false}, {50, true}};
    int i = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.stored);
        const std::string name = "p" + std::to_string(i++);
        add_package(name);
        add_delta(name, "2.0", "B1", 30);
        save_chr("./FUMO/" + name + "/Ext/Sha256", "B1", 0);
        ASSERT_EQ(nodeagent_node_save_offset(tree, ver(name, "2.0", "/DownloadLen").c_str(), 0, k.stored, nullptr), 0);
        download_binary *b = context_package(name)->info.binaries[0];
        // On a switch the base B1 is recorded in DownloadBase, the delta's URL in DeltaBinary,
        // DownloadLen is removed and the length becomes the delta's 30.
        EXPECT_EQ(b->current->base ? std::string(b->current->base) : "full", k.switched ? "B1" : "full");
        EXPECT_EQ(chr(ver(name, "2.0", "/DownloadBase")), k.switched ? "B1" : "<missing>");
        EXPECT_EQ(chr(state(name, "/DeltaBinary")), k.switched ? "https://example.invalid/delta-B1" : "<missing>");
        EXPECT_EQ(format(ver(name, "2.0", "/DownloadLen")), k.switched ? -1 : NODE_FORMAT_INT);
        EXPECT_EQ(b->length, k.switched ? 30u : 100u);
        // Frees the context so that the next case's context_package builds a fresh one with the
        // new package.
        free_context(tree);
    }
    EXPECT_NE(log.text().find("No benefits to switching delta found"), std::string::npos);
    EXPECT_NE(log.text().find("Switching to delta download, had 50, delta download would be 30 bytes"), std::string::npos);

    // Back to the full image: null DownloadBase and DeltaBinary.
    save_chr("./FUMO/p1/Ext/Sha256", "B2", 0);
    download_binary *b = context_package("p1")->info.binaries[0];
    EXPECT_EQ(b->current, &b->full);
    EXPECT_EQ(format(ver("p1", "2.0", "/DownloadBase")), NODE_FORMAT_NULL);
    EXPECT_EQ(format(state("p1", "/DeltaBinary")), NODE_FORMAT_NULL);
}

// With at most 3 verify failures, a count of 2 still lets the download be set up, while 3 stops it
// and the message names the count, the maximum and the last error.
TEST_F(VersionsTest, VersionsThatMayNotBeDownloaded) {
    add_package("p");
    set_int("./DADiz/Config/MaxVerifyFailures", 3);
    set_int(ver("p", "2.0", "/VerifyFailureCount"), 2);
    EXPECT_TRUE(context_package("p")->info.flags & UI_DOWNLOAD_SET_UP);
    set_int(ver("p", "2.0", "/VerifyFailureCount"), 3);
    save_chr(ver("p", "2.0", "/VerifyFailureMessage"), "bad digest", 0);
    rebuild_context(tree);
    package_context *p = find_package_context(tree, "p", 1);
    EXPECT_FALSE(p->info.flags & UI_DOWNLOAD_SET_UP);
    EXPECT_EQ(chr(state("p", "/Error/Message")),
              "Current verification count 3 is at or over maximum of 3 for 2.0, latest known verification error: bad digest");
    // DownloadDisabled then takes precedence: the message names the disabled version and the error
    // state becomes 80.
    set_int(ver("p", "2.0", "/DownloadDisabled"), 1);
    rebuild_context(tree);
    EXPECT_EQ(chr(state("p", "/Error/Message")), "Version 2.0 disabled for download");
    EXPECT_EQ(get_int(state("p", "/Error/State")), 80);
}

// The 10 stored bytes still leave p's 2.0 not downloaded. The delta adds delta-sha-256 and
// delta-length, and the manifest is copied as JSON. For ua, InUpdateAgent alone makes it
// downloaded, with length 0 and no delta keys.
TEST_F(VersionsTest, TheVersionListSummarisesEachVersionInKeyOrder) {
    add_package("p");
    add_delta("p", "2.0", "B1", 30);
    save_chr("./FUMO/p/Ext/Sha256", "B1", 0);
    ASSERT_EQ(nodeagent_node_save_offset(tree, ver("p", "2.0", "/DownloadLen").c_str(), 0, 10, nullptr), 0);
    set_json(ver("p", "2.0", "/ManifestJson"), R"(["manifest",{"v":"2"}])");
    add_package("ua");
    set_int(ver("ua", "2.0", "/InUpdateAgent"), 1);
    // The full image's digest as add_package writes it, in the base64 form the summary uses.
    const std::string h = "aGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGg=";
    EXPECT_EQ(version_list("p"), R"({"2.0":{"downloaded":false,"sha-256":")" + h +
                                     R"(","delta-sha-256":"ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ=","manifest":["manifest",{"v":"2"}],"length":100,"delta-length":30}})");
    EXPECT_EQ(version_list("ua"), R"({"2.0":{"downloaded":true,"sha-256":")" + h + R"(","length":0}})");
}

// Each case lists the expected download list and rollback versions. Without a Rollback type on the
// target, only the target is downloaded and no rollback versions are set up. NO_DOWNLOAD adds only
// the candidate the agent already holds, flagged. DOWNLOAD adds the first listed candidate, 1.0.
TEST_F(VersionsTest, RollbackCandidatesAndTheDownloadList) {
    struct Case {
        const char *name;
        const char *type;            // target /Rollback (signed), or nullptr
        const char *downloaded;      // the candidate marked downloaded, or nullptr
        std::vector<std::string> binaries, rollback;
        // A number is skipped with its error, a repeated version is set up once.
        const char *list = R"(["1.0", 7, "1.1", "1.0"])";
    } cases[] = {
        {"no rollback", nullptr, "1.1", {"2.0"}, {}},
        {"no download, second downloaded", "NO_DOWNLOAD", "1.1", {"2.0", "1.1"}, {"1.0", "1.1*"}},
        {"download, none downloaded", "DOWNLOAD", nullptr, {"2.0", "1.0"}, {"1.0", "1.1"}},
        // A name holding a NUL is skipped as a number is: cut short, it would name version 1.1.
        {"name holding a NUL", "DOWNLOAD", nullptr, {"2.0", "1.0"}, {"1.0"}, R"(["1.1\u0000x", "1.0"])"},
    };
    int i = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "p" + std::to_string(i++);
        add_package(name);
        for (const char *v : {"1.0", "1.1"})
            add_version(name, v);
        if (k.type)
            save_chr(ver(name, "2.0", "/Rollback"), k.type);
        // The list is saved signed, and the context builds from it as the cases expect.
        set_json(state(name, "/RollbackTo"), k.list, NODEAGENT_NODE_SIGNED);
        if (k.downloaded) {
            set_int(ver(name, k.downloaded, "/InUpdateAgent"), 1);
        }
        EXPECT_EQ(binaries(name), k.binaries);
        EXPECT_EQ(rollback_versions(name), k.rollback);
        EXPECT_TRUE(context_package(name)->info.flags & UI_DOWNLOAD_SET_UP);
        free_context(tree);
    }
    // 3 is json-c's json_type_int, the type of the element 7 that was skipped.
    EXPECT_NE(log.text().find("Rollback element 7 is not string but 3"), std::string::npos);
}

// RollbackChoice 0.9 is not in the signed list, so both the node and the context take the
// candidate the agent holds, 1.1, and the download list holds only that choice.
TEST_F(VersionsTest, ARegisteredRollbackChoiceOutsideTheListIsSubstituted) {
    add_package("p");
    add_version("p", "1.0");
    add_version("p", "1.1");
    save_chr(ver("p", "2.0", "/Rollback"), "NO_DOWNLOAD");
    set_json(state("p", "/RollbackTo"), R"(["1.0","1.1"])", NODEAGENT_NODE_SIGNED);
    set_int(ver("p", "1.1", "/InUpdateAgent"), 1);
    save_chr(state("p", "/RollbackChoice"), "0.9");
    EXPECT_EQ(binaries("p"), (std::vector<std::string>{"1.1"}));
    EXPECT_EQ(chr(state("p", "/RollbackChoice")), "1.1");
    EXPECT_STREQ(context_package("p")->info.rollback_choice, "1.1");
}

// After the agent's answer, a package whose instructions are current (LatestInstructions true, or no
// such node: the server never marked them stale) records the failure; stale ones still wait.
TEST_F(VersionsTest, UpdateAgentRollbackWaitsForTheAgentsAnswer) {
    const struct {
        const char *name;
        int latest;  // -1: no node
        bool fails;
    } cases[] = {{"current", 1, true}, {"no node", -1, true}, {"stale", 0, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const size_t before = alert_count();
        const std::string name = std::string("p-") + k.name;
        add_package(name);
        set_bool(ver(name, "2.0", "/UseUARollback"), true);
        package_context *p = context_package(name);
        EXPECT_EQ(p->info.flags & (UI_DOWNLOAD_SET_UP | UI_ROLLBACK_NOT_READY), UI_DOWNLOAD_SET_UP | UI_ROLLBACK_NOT_READY);
        EXPECT_EQ(alert_count(), before);
        set_int64(state(name, "/QueryPackageReceived"), 1);
        if (k.latest >= 0)
            set_bool("./FUMO/" + name + "/Ext/LatestInstructions", k.latest == 1);
        p = reload_package(tree, name.c_str());
        if (k.fails) {
            EXPECT_FALSE(p->info.flags & UI_DOWNLOAD_SET_UP);
            EXPECT_EQ(alert_count(), before + 1);
            EXPECT_EQ(alerts().back(), "451");
            EXPECT_EQ(chr(state(name, "/Error/Message")),
                      "Rollback is required, but no viable rollback possibilities have been found");
        } else {
            EXPECT_EQ(p->info.flags & (UI_DOWNLOAD_SET_UP | UI_ROLLBACK_NOT_READY), UI_DOWNLOAD_SET_UP | UI_ROLLBACK_NOT_READY);
            EXPECT_EQ(alert_count(), before);
        }
        free_context(tree);
    }
}

// A package whose installation record has ended needs its binary no more: a rebuild (after a restart
// that found the temporary directory cleared, say) keeps the version downloaded without looking at its
// file, records nothing and sends nothing. A record still under way has its missing file found as before.
TEST_F(VersionsTest, AnEndedRecordsDownloadIsNotCheckedAgain) {
    // Alert 251 and error state 100 are set beforehand so the kept cases can show them untouched.
    const struct {
        const char *name;
        bool ended;
        const char *version;  // the version marked downloaded: the target, or the rollback candidate
        const char *file;     // its download file's content; nullptr: no file
        bool kept;            // still downloaded, the status untouched
    } cases[] = {
        {"ended, file missing", true, "2.0", nullptr, true},
        {"ended, length differs", true, "2.0", "short", true},
        {"ended, rollback candidate's file missing", true, "1.0", nullptr, true},
        {"under way, file missing", false, "2.0", nullptr, false},
    };
    int i = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "p" + std::to_string(i++);
        add_package(name);
        set_bool(state(name, "/Ended"), k.ended);
        set_int(state(name, "/Alert"), 251);
        set_int(state(name, "/Error/State"), 100);
        add_version(name, "1.0");
        save_chr(ver(name, "2.0", "/Rollback"), "NO_DOWNLOAD");
        set_json(state(name, "/RollbackTo"), R"(["1.0"])", NODEAGENT_NODE_SIGNED);
        set_int(ver(name, k.version, "/IsDownloaded"), 1);
        if (k.file) {
            char *dir = tree_temp_dir(tree);
            // The download file sits in the tree's temporary directory as <package>-<version>.x;
            // "short" gives it content with a length that does not match.
            std::ofstream(std::string(dir) + "/" + name + "-" + k.version + ".x") << k.file;
            free(dir);
        }
        const size_t before = alert_count();
        package_context *p = context_package(name);
        ASSERT_NE(p, nullptr);
        json_object *entry = nullptr, *downloaded = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(p->info.version_info, k.version, &entry));
        ASSERT_TRUE(json_object_object_get_ex(entry, "downloaded", &downloaded));
        EXPECT_EQ(json_object_get_boolean(downloaded) != 0, k.kept);
        // -12345 is the default get_int returns here for an absent node: a download found missing
        // loses its IsDownloaded node.
        EXPECT_EQ(get_int(ver(name, k.version, "/IsDownloaded")), k.kept ? 1 : -12345);
        if (k.kept) {
            EXPECT_EQ(alert_count(), before);
            EXPECT_EQ(get_int(state(name, "/Alert")), 251);
            EXPECT_EQ(get_int(state(name, "/Error/State")), 100);
            EXPECT_EQ(chr(state(name, "/Error/Message")), "<missing>");
            EXPECT_EQ(get_int(ver(name, k.version, "/VerifyFailureCount")), -12345);
        } else {
            EXPECT_GT(alert_count(), before);
            EXPECT_EQ(get_int(state(name, "/Alert")), 451);
            // rfind at position 0 checks that the message starts with this text.
            EXPECT_EQ(chr(state(name, "/Error/Message")).rfind("Failed to read previously saved file ", 0), 0u);
            EXPECT_EQ(get_int(ver(name, k.version, "/VerifyFailureCount")), 1);
        }
        free_context(tree);
    }
}

// Setting the same rollback version again keeps the retry budget, while a different version
// removes ActualRetriesLeft.
TEST_F(VersionsTest, RollbackTargetAndABRepair) {
    add_package("p");
    package_context *p = context_package("p");
    set_rollback_version(p, "1.0");
    set_int(state("p", "/ActualRetriesLeft"), 2);
    set_rollback_version(p, "1.0");  // unchanged: the retry budget stays
    EXPECT_EQ(get_int(state("p", "/ActualRetriesLeft")), 2);
    EXPECT_EQ(chr(state("p", "/RollbackChoice")), "1.0");
    set_rollback_version(p, "1.1");
    EXPECT_EQ(get_int(state("p", "/ActualRetriesLeft")), -12345);

    // With A installed in AB mode, fix_ab_ecu with 1 leaves the order B,A. With 0 it puts A first
    // and marks A as held by the agent.
    save_chr("./FUMO/ab/PkgVersion", "A", 0);
    set_bool("./FUMO/ab/Ext/ABMode", true);
    save_chr("./FUMO/ab/Ext/UARollback", R"(["B","A"])");
    EXPECT_EQ(fix_ab_ecu(tree, "ab", 1, "test"), 0);
    EXPECT_EQ(chr("./FUMO/ab/Ext/UARollback"), R"(["B","A"])");
    EXPECT_EQ(fix_ab_ecu(tree, "ab", 0, "test"), 0);
    EXPECT_EQ(chr("./FUMO/ab/Ext/UARollback"), R"(["A","B"])");
    EXPECT_EQ(get_int("./FUMO/ab/Ext/Versions/A/InUpdateAgent"), 1);
}

}  // namespace
