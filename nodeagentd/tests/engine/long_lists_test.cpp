// Long companion and rollback lists: a list of 100,000 names costs the same node reads as the same
// names listed once, and the model comes out as for the short list. The node reads are counted from
// the tree's call log, so the check does not depend on the machine's speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json-c/json.h>

#include "../support.h"
#include "core/options.h"
#include "engine_fixture.h"

using namespace enginetest;

namespace {

constexpr int names = 100000;

struct LongListsTest : EngineTest {
    // Node reads of one reload of the package, from the tree's call log.
    size_t reads_of_reload(const std::string &package) {
        const size_t before = log.text().size();
        log_tree_calls = 1;
        reload_package(tree, package.c_str());
        log_tree_calls = 0;
        const std::string added = log.text().substr(before);
        size_t count = 0;
        for (size_t at = added.find("LTC READ "); at != std::string::npos; at = added.find("LTC READ ", at + 1))
            ++count;
        return count;
    }
    // A JSON array of `count` entries cycling through `cycle` (entries given as JSON texts).
    static std::string cycled(const std::vector<std::string> &cycle, int count) {
        std::string out = "[";
        for (int i = 0; i < count; ++i)
            out += (i ? "," : "") + cycle[static_cast<size_t>(i) % cycle.size()];
        return out + "]";
    }
};

TEST_F(LongListsTest, ARollbackListIsReadOncePerName) {
    add_package("p");
    add_version("p", "1.0");
    add_version("p", "1.1");
    save_chr(ver("p", "2.0", "/Rollback"), "NO_DOWNLOAD", NODEAGENT_NODE_SIGNED);
    const std::vector<std::string> cycle = {R"("1.1")", R"("1.0")", "42"};  // a number is skipped
    set_json(state("p", "/RollbackTo"), cycled(cycle, 3), NODEAGENT_NODE_SIGNED);
    ASSERT_NE(context_package("p"), nullptr);
    reload_package(tree, "p");  // the first set-up writes the download files
    const size_t short_reads = reads_of_reload("p");

    set_json(state("p", "/RollbackTo"), cycled(cycle, names), NODEAGENT_NODE_SIGNED);
    const size_t long_reads = reads_of_reload("p");
    EXPECT_GT(short_reads, 0u);
    EXPECT_EQ(long_reads, short_reads) << "each name is set up once, however often it is listed";
    const update_info *info = &context_package("p")->info;
    ASSERT_EQ(info->rollback_version_count, 2u);
    EXPECT_STREQ(info->rollback_versions[0].version, "1.1");
    EXPECT_STREQ(info->rollback_versions[1].version, "1.0");
    EXPECT_TRUE(info->flags & UI_DOWNLOAD_SET_UP);
}

TEST_F(LongListsTest, ACompanionListOfManyNamesIsOneRead) {
    add_package("master", "C1");
    add_package("comp", "C1");
    set_bool(state("comp", "/Companion"), true);
    // The master is installed and has had its query-package: complete, and so is its companion.
    save_chr("./FUMO/master/PkgVersion", "2.0", 0);
    set_int64(state("master", "/QueryPackageReceived"), 1);
    set_json(state("master", "/Companions"), R"(["comp"])");
    ASSERT_NE(context_package("master"), nullptr);
    const size_t short_reads = reads_of_reload("master");

    std::string list = "[";
    for (int i = 0; i < names - 1; ++i)
        list += "\"other" + std::to_string(i) + "\",";
    list += "\"comp\"]";
    set_json(state("master", "/Companions"), list);
    const size_t long_reads = reads_of_reload("master");
    EXPECT_EQ(long_reads, short_reads);
    EXPECT_EQ(json_object_array_length(context_package("master")->info.companions), static_cast<size_t>(names));
    EXPECT_EQ(context_package("comp")->info.completion, UPDATE_COMPLETED);
    // The master no longer complete: neither is the companion.
    save_chr("./FUMO/master/PkgVersion", "1.0", 0);
    reload_package(tree, "master");
    EXPECT_EQ(context_package("comp")->info.completion, UPDATE_NOT_COMPLETED);
}

}  // namespace
