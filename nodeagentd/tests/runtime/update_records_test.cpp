// The builders of package messages and version descriptors, the version paths and the record forms of
// the download file and the network choice.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <uthash.h>

#include <string>

#include "core/util.h"
#include "support/fake_engine.h"
#include "runtime/ctl_msg.h"
#include "runtime/msg_body.h"
#include "runtime/network_config.h"
#include "runtime/update_records.h"
#include "runtime_fixture.hpp"

namespace {

// Converts an owned C string to a std::string and frees it, turning null into "<null>" so that
// tests can compare the result directly.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

std::string json_text(json_object *v) {
    std::string s = v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "<none>";
    json_object_put(v);
    return s;
}

// A package "pkg/A" of campaign "camp 1", with target "2.0 beta" and two rollback versions, on a
// fresh tree. The string fields point at literals that nothing here frees.
struct records : ::testing::Test {
    rt::test_tree t;
    campaign_context campaign{};
    package_context pkg{};
    download_binary one{};
    rollback_version rollbacks[2]{};
    json_object *policies = nullptr;

    void SetUp() override {
        fake_engine_reset();
        campaign.campaign = const_cast<char *>("camp 1");
        campaign.notes = const_cast<char *>("notes");
        pkg.name = const_cast<char *>("pkg/A");
        pkg.c_campaign = &campaign;
        update_info &i = pkg.info;
        i.tree = t.tree;
        i.package = pkg.name;
        i.type = const_cast<char *>("/ECU/A");
        i.correlator = const_cast<char *>("urn:x:corr7");
        i.target_version = const_cast<char *>("2.0 beta");
        i.campaign = campaign.campaign;
        i.rollback_choice = const_cast<char *>("1.0");
        // The fixture owns version_info and policies and releases both in TearDown.
        i.version_info = json_tokener_parse(R"({"2.0 beta":{}})");
        i.delays_left = 3;
        rollbacks[0].version = const_cast<char *>("1.0");
        rollbacks[1].version = const_cast<char *>("0.9");
        i.rollback_versions = rollbacks;
        i.rollback_version_count = 2;
        i.pkg_ctx = &pkg;
        policies = json_tokener_parse(R"([{"type":"BATTERY"}])");
        // The fake engine hands out the fixture's policies array, so tests can check whether a
        // message takes a reference or a copy.
        fake_engine::answer().get_package_policies = [this](update_info *) { return policies; };
        one.info = &i;
        one.version = const_cast<char *>("2.0 beta");
    }
    void TearDown() override {
        json_object_put(pkg.info.version_info);
        json_object_put(policies);
        fake_engine_reset();
    }
};

TEST_F(records, UpdateAndPackageMessagesCopyTheRecord) {
    ctl_msg m;
    init_update_ctl_msg(&pkg.info, &m, CTL_READY_DOWNLOAD);
    EXPECT_EQ(m.type, CTL_READY_DOWNLOAD);
    EXPECT_EQ(m.tree, t.tree);
    EXPECT_STREQ(m.package, "pkg/A");
    // The package name is duplicated, while version_list and policies are the same objects as the
    // record's.
    EXPECT_NE(m.package, pkg.name) << "a copy";
    EXPECT_STREQ(m.agent, "/ECU/A");
    EXPECT_STREQ(m.campaign_id, "camp 1");
    EXPECT_STREQ(m.release_notes, "notes");
    EXPECT_STREQ(m.installation_id, "urn:x:corr7");
    EXPECT_STREQ(m.version, "2.0 beta");
    EXPECT_STREQ(m.rollback_version, "1.0");
    EXPECT_EQ(m.version_list, pkg.info.version_info);
    EXPECT_EQ(m.policies, policies);
    EXPECT_EQ(m.delays_left, 3);
    // Takes an extra reference so that json_text's release leaves the message's own reference for
    // cleanup_msg.
    EXPECT_EQ(json_text(json_object_get(m.rollback_versions)), R"(["1.0","0.9"])");
    cleanup_msg(&m);
    // If cleanup_msg released a reference it did not take, policies would already be freed at this
    // point.
    EXPECT_EQ(json_object_get_type(policies), json_type_array) << "the references were the message's own";

    // A package message carries the package and campaign fields but no version, rollback or delay
    // fields.
    init_pkg_ctl_msg(&pkg.info, &m, CTL_QUERY_PACKAGE);
    EXPECT_STREQ(m.package, "pkg/A");
    EXPECT_STREQ(m.campaign_id, "camp 1");
    EXPECT_EQ(m.version, nullptr);
    EXPECT_EQ(m.rollback_version, nullptr);
    EXPECT_EQ(m.version_list, nullptr);
    EXPECT_EQ(m.rollback_versions, nullptr);
    EXPECT_EQ(m.delays_left, 0);
    cleanup_msg(&m);

    // Without a campaign there are no campaign id and no release notes, and a rollback count of 0
    // gives no rollback list.
    pkg.info.campaign = nullptr;
    pkg.info.rollback_version_count = 0;
    init_update_ctl_msg(&pkg.info, &m, CTL_START_DOWNLOAD);
    EXPECT_EQ(m.campaign_id, nullptr);
    EXPECT_EQ(m.release_notes, nullptr);
    EXPECT_EQ(m.rollback_versions, nullptr);
    cleanup_msg(&m);
}

TEST_F(records, PathsAndLogTagEscapeTheirParts) {
    // In path parts '/' becomes %2F, ' ' becomes '+' and ':' becomes %3A. A null suffix ends the
    // path at the version.
    EXPECT_EQ(take(version_node_path4("pkg/A", "2.0 beta", "/ETag")), "./FUMO/pkg%2FA/Ext/Versions/2.0+beta/ETag");
    EXPECT_EQ(take(version_node_path4("p", "v", nullptr)), "./FUMO/p/Ext/Versions/v");
    EXPECT_EQ(take(state_node_path(&pkg.info, "UpdatePrepared")), "./FUMO/pkg%2FA/Ext/State/urn%3Ax%3Acorr7/UpdatePrepared");
    // The log tag shows package, target version, campaign, and the correlator after its last ':'.
    // Missing parts are shown as <null>.
    EXPECT_EQ(take(package_log_tag(&pkg.info)), "<pkg/A:2.0 beta#camp 1@corr7>");
    pkg.info.correlator = nullptr;
    pkg.info.campaign = nullptr;
    EXPECT_EQ(take(state_node_path(&pkg.info, nullptr)), "./FUMO/pkg%2FA/Ext/State");
    EXPECT_EQ(take(package_log_tag(&pkg.info)), "<pkg/A:2.0 beta#<null>@<null>>");
    // A null version fails an assertion and does not produce a path.
    EXPECT_DEATH(version_node_path4("p", nullptr, ""), "Assertion version failed");
}

// The full image comes first, followed by each usable delta. d2 lacks DI_USABLE and is left out. A
// length of 5000000000 does not fit in 32 bits, and a delta's sha-256 is null.
TEST_F(records, DownloadDescriptorsListUsableImagesInOrder) {
    const std::string digest(32, '\x11');
    one.full.flags = DI_USABLE;
    one.full.url = const_cast<char *>("https://s/full");
    one.full.length = 5000000000LL;
    one.full.sha256 = nodeagent_buf_add(nullptr, digest.data(), digest.size());
    download_info d1{}, d2{};
    d1.base = const_cast<char *>("1.0");
    d1.base_sha256 = const_cast<char *>("AAAA");
    d1.url = const_cast<char *>("https://s/d1");
    d1.length = 7;
    d1.flags = DI_KEYED | DI_USABLE;
    d2 = d1;
    d2.base = const_cast<char *>("0.9");
    d2.flags = DI_KEYED;  // not usable
    HASH_ADD_KEYPTR(hh, one.bases, d1.base, strlen(d1.base), &d1);
    HASH_ADD_KEYPTR(hh, one.bases, d2.base, strlen(d2.base), &d2);
    const std::string b64 = take(base64_encode_s(digest.data(), 32));
    EXPECT_EQ(json_text(build_download_list(&one)),
              R"([{"sha-256":")" + b64 + R"(","length":5000000000,"url":"https://s/full"},)" +
                  R"({"against-sha-256":"AAAA","sha-256":null,"length":7,"url":"https://s/d1"}])");
    HASH_CLEAR(hh, one.bases);
    nodeagent_free_buf(one.full.sha256);
}

// A stored key without a method still gives method None. Once a method is set, the key is added in
// base64, and an empty key makes the builder return null.
TEST_F(records, EncryptionDescriptorNeedsAKeyOnlyWithAMethod) {
    EXPECT_EQ(json_text(build_encryption(&one)), R"({"method":"None"})");
    nodeagent_buf_t *key = nodeagent_buf_add(nullptr, "0123456789abcdef", 16);
    ASSERT_EQ(nodeagent_node_save_bin(t.tree, version_node_path4("pkg/A", "2.0 beta", "/EncryptionKey"), 1, key, nullptr), 0);
    EXPECT_EQ(json_text(build_encryption(&one)), R"({"method":"None"})") << "a key without method";
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, version_node_path4("pkg/A", "2.0 beta", "/EncryptionMethod"), 1,
                                      "AES/CTR/NoPadding", nullptr),
              0);
    EXPECT_EQ(json_text(build_encryption(&one)), R"({"method":"AES/CTR/NoPadding","key":"MDEyMzQ1Njc4OWFiY2RlZg=="})");
    nodeagent_buf_t *empty = nodeagent_buf_add(nullptr, "", 0);
    ASSERT_EQ(nodeagent_node_save_bin(t.tree, version_node_path4("pkg/A", "2.0 beta", "/EncryptionKey"), 1, empty, nullptr), 0);
    EXPECT_EQ(json_text(build_encryption(&one)), "<none>");
    nodeagent_free_buf(key);
    nodeagent_free_buf(empty);
}

// The file name is joined to the tree's temporary directory and stored in the version's /File
// node, and changed reports the write. Empty names, dot names, names containing a slash and
// absolute names give null with changed reset to 0.
TEST_F(records, DownloadFileStaysInTheTemporaryDirectory) {
    int changed = 0;
    const std::string file = take(temp_node_file(&one, "/File", "pkgA.bin", &changed));
    EXPECT_EQ(file, take(tree_temp_dir(t.tree)) + "/pkgA.bin");
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(take(nodeagent_node_find_chr(t.tree, version_node_path4("pkg/A", "2.0 beta", "/File"), 1)), file);
    for (const char *bad : {"", ".", "..", "../x", "a/b", "/abs"}) {
        EXPECT_EQ(temp_node_file(&one, "/File", bad, &changed), nullptr) << bad;
        EXPECT_EQ(changed, 0);
    }
}

TEST_F(records, NetworkChoiceThroughTheVersionRecord) {
    // With no networks configured there is no offer at all.
    EXPECT_EQ(json_text(get_network_interfaces_json(&one)), "<none>") << "no networks";
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, "./DevInfo/Networks/wifi", 0, "wlan0", nullptr), 0);
    load_network_config(t.tree, nullptr);
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, version_node_path4("pkg/A", "2.0 beta", "/DownloadInterface"), 1, "wlan0",
                                      nullptr),
              0);
    EXPECT_EQ(take(get_download_interface(&one)), "wlan0");
    EXPECT_EQ(json_text(get_network_interfaces_json(&one)), R"({"interfaces":[{"label":"wifi"}]})");
    // Building the offer clears the interface chosen earlier, so the next read gives null.
    EXPECT_EQ(take(get_download_interface(&one)), "<null>") << "an offer clears the earlier choice";
    // The test freed the configuration it loaded and clears the pointer before the tree is freed.
    free_network_config(t.tree->networks);
    t.tree->networks = nullptr;
}

}  // namespace
