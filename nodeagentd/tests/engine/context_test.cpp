// The update context built from a tree: campaigns and packages, the executing campaigns and their
// conflict when campaigns are serialized, companions, reloads, restart requests and the log prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/timeutil.h"
#include "engine_fixture.h"
#include "runtime/update_records.h"

using namespace enginetest;

namespace {

// Follows the hh_members.next links from the campaign's first member, casting each back to
// package_context; a null campaign gives an empty vector, so a lookup result can be passed
// straight in.
std::vector<std::string> member_names(const campaign_context *c) {
    std::vector<std::string> out;
    for (package_context *p = c ? c->members : nullptr; p; p = static_cast<package_context *>(p->hh_members.next))
        out.push_back(p->name);
    return out;
}

// Follows next_executing from ctx->executing, so the ids come out in the context's execution
// order.
std::vector<std::string> executing_ids(const update_context *ctx) {
    std::vector<std::string> out;
    for (campaign_context *c = ctx->executing; c; c = c->next_executing)
        out.push_back(c->campaign);
    return out;
}

using ContextTest = EngineTest;

TEST_F(ContextTest, PackagesJoinTheirCampaignsAndTheNoCampaignRecordIsMadeOnDemand) {
    // The tree holds only an empty ./FUMO, so all three lists are null and no no_campaign record
    // exists yet.
    update_context *ctx = get_context(tree);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->packages, nullptr);
    EXPECT_EQ(ctx->campaigns, nullptr);
    EXPECT_EQ(ctx->no_campaign, nullptr);
    EXPECT_TRUE(ctx->flags & UC_SERVER_DOWNLOAD_REPORT);
    EXPECT_TRUE(ctx->flags & UC_UPDATES_REQUIRE_CAMPAIGN);

    add_package("a", "C1");
    add_package("b", "C1");
    add_package("c");
    save_chr(campaign("C1", "/Notes"), "notes of C1", 0);
    // The packages were written after the first build, so the context is rebuilt; ctx is then read
    // again from the tree instead of reusing the earlier pointer.
    rebuild_context(tree);
    ctx = tree->update_context;
    campaign_context *c1 = find_campaign_context(tree, "C1");
    ASSERT_NE(c1, nullptr);
    auto members = member_names(c1);
    // Member order is not part of the contract, so the names are sorted before comparing.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b"}));
    EXPECT_STREQ(c1->notes, "notes of C1");
    // Only C1 is in the campaign hash; package "c" has no campaign and goes to no_campaign, yet
    // all three packages are counted.
    EXPECT_EQ(HASH_CNT(hh, ctx->campaigns), 1u);
    ASSERT_NE(ctx->no_campaign, nullptr);
    EXPECT_EQ(member_names(ctx->no_campaign), (std::vector<std::string>{"c"}));
    EXPECT_EQ(HASH_CNT(hh_packages, ctx->packages), 3u);
    EXPECT_EQ(find_package_context(tree, "c", 1)->c_campaign, ctx->no_campaign);
    // An unknown name gives null and leaves the log line checked next.
    EXPECT_EQ(find_package_context(tree, "nope", 0), nullptr);
    EXPECT_NE(log.text().find("Failed to find package context for nope - not found in cache"), std::string::npos);

}

TEST_F(ContextTest, SerializedCampaignsKeepOneExecutingCampaign) {
    struct Case {
        const char *name;
        std::vector<std::string> ids;  // in the order their packages are added
        const char *critical;          // the id of the critical campaign, if any
    } cases[] = {{"none critical: the one loaded first", {"A1", "A2", "A3"}, nullptr},
                 {"one critical", {"B1", "B2", "B3"}, "B2"}};
    std::vector<std::string> earlier;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // The previous case's campaigns are set to not executing, so each case starts with only
        // its own three executing.
        for (const auto &id : earlier)
            set_bool(campaign(id, "/Executing"), false);
        for (const auto &id : k.ids) {
            add_package("p" + id, id.c_str());
            set_bool(campaign(id, "/Executing"), true);
            // Only the named campaign is marked critical; every other one is written false
            // explicitly.
            set_bool(campaign(id, "/Critical"), k.critical && id == k.critical);
            earlier.push_back(id);
        }
        // Without serialization all three execute, the one loaded last first.
        set_bool("./DADiz/Config/SerializeCampaigns", false);
        rebuild_context(tree);
        auto all = executing_ids(tree->update_context);
        ASSERT_EQ(all.size(), 3u);
        // Example: A1, A2, A3 are added in that order, the unserialized list is A3, A2, A1, so
        // back() is A1, the one loaded first; a critical campaign wins regardless of its position.
        const std::string survivor = k.critical ? k.critical : all.back();
        set_bool("./DADiz/Config/SerializeCampaigns", true);
        rebuild_context(tree);
        EXPECT_EQ(executing_ids(tree->update_context), (std::vector<std::string>{survivor}));
        // The losers' campaigns are ended (not executing any more), their packages record the conflict.
        std::vector<std::string> stopped;
        for (const auto &id : k.ids)
            if (nodeagent_node_find_bool_wd(tree, campaign(id, "/Ended").c_str(), 0, 0)) {
                stopped.push_back(id);
                EXPECT_FALSE(nodeagent_node_find_bool_wd(tree, campaign(id, "/Executing").c_str(), 0, 1));
            }
        // Exactly two of the three campaigns lose in each case.
        EXPECT_EQ(stopped.size(), 2u);
        for (const auto &id : stopped) {
            EXPECT_NE(id, survivor);
            EXPECT_EQ(chr(state("p" + id, "/Error/Message")), "Campaign serialization conflict");
        }
        // chr gives "<missing>" when the survivor's package has no error message.
        EXPECT_EQ(chr(state("p" + survivor, "/Error/Message")), "<missing>");
    }
    EXPECT_NE(log.text().find("Processing executing campaign conflict, stopping campaign"), std::string::npos);
}

TEST_F(ContextTest, CompanionsFollowTheirMasters) {
    add_package("master", "C");
    add_package("comp", "C");
    add_package("orphan", "C");
    set_bool(state("comp", "/Companion"), true);
    set_bool(state("orphan", "/Companion"), true);
    // The master claims comp; orphan is a companion that no package lists.
    set_json(state("master", "/Companions"), R"(["comp"])");
    // The master is complete once its installed version is the target and an answer was seen.
    save_chr("./FUMO/master/PkgVersion", "2.0", 0);
    set_int64(state("master", "/QueryPackageReceived"), 1);
    get_context(tree);
    EXPECT_EQ(find_package_context(tree, "master", 1)->info.completion, UPDATE_COMPLETED);
    EXPECT_EQ(find_package_context(tree, "comp", 1)->info.completion, UPDATE_COMPLETED);
    EXPECT_EQ(find_package_context(tree, "orphan", 1)->info.completion, UPDATE_COMPLETED);
    // The tag has the form <package:target#campaign@tail>; the correlator urn:corr:orphan
    // contributes its tail "orphan".
    EXPECT_NE(log.text().find("<orphan:2.0#C@orphan> Nobody claimed this companion update"), std::string::npos);

    // With the master back at 1.0 and reloaded, its companion stops counting as completed.
    save_chr("./FUMO/master/PkgVersion", "1.0", 0);
    reload_package(tree, "master");
    EXPECT_EQ(find_package_context(tree, "comp", 1)->info.completion, UPDATE_NOT_COMPLETED);
}

TEST_F(ContextTest, AReloadedPackageMovesToItsNewCampaign) {
    add_package("a", "OLD");
    get_context(tree);
    save_chr(state("a", "/Campaign"), "NEW", 0);
    package_context *p = reload_package(tree, "a");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->c_campaign->campaign, "NEW");
    campaign_context *old = find_campaign_context(tree, "OLD");
    ASSERT_NE(old, nullptr);
    // The OLD record stays in the context but has no members left.
    EXPECT_TRUE(member_names(old).empty());
    EXPECT_EQ(member_names(find_campaign_context(tree, "NEW")), (std::vector<std::string>{"a"}));
    EXPECT_NE(log.text().find("Campaign changed: OLD to NEW"), std::string::npos);
    // A package the context has not seen yet is loaded.
    add_package("b");
    EXPECT_NE(reload_package(tree, "b"), nullptr);
    EXPECT_EQ(HASH_CNT(hh_packages, tree->update_context->packages), 2u);
}

// The shortest delay wins, and a single request that does not yield clears UC_RESTART_YIELDS.
TEST_F(ContextTest, RestartRequestsKeepTheSmallestDelay) {
    update_context *ctx = get_context(tree);
    adjust_context_restart(tree, 5000, 1, "first");
    EXPECT_TRUE(ctx->flags & UC_RESTART_REQUESTED);
    EXPECT_TRUE(ctx->flags & UC_RESTART_YIELDS);
    adjust_context_restart(tree, 100, 1, "second");
    EXPECT_EQ(ctx->restart_delay_ms, 100u);
    // A longer delay leaves restart_delay_ms at 100.
    adjust_context_restart(tree, 9000, 1, "later, yielding");
    EXPECT_TRUE(ctx->flags & UC_RESTART_YIELDS);
    adjust_context_restart(tree, 9000, 0, "later, not yielding");
    EXPECT_EQ(ctx->restart_delay_ms, 100u);
    EXPECT_FALSE(ctx->flags & UC_RESTART_YIELDS);
    // A time 60 s in the past gives a delay of 0 rather than a negative or wrapped value.
    adjust_context_restart_at(tree, static_cast<uint64_t>(epoch_millis()) - 60000, 0, "in the past");
    EXPECT_EQ(ctx->restart_delay_ms, 0u);
}

TEST_F(ContextTest, LogPrefixShowsNullsAndTheCorrelatorTail) {
    struct Case {
        const char *package, *target, *campaign, *correlator, *tag;
    } cases[] = {
        {"p", "2.0", "C", "urn:corr:42", "<p:2.0#C@42>"},
        {"p", nullptr, nullptr, nullptr, "<p:<null>#<null>@<null>>"},
        {"p", "1", nullptr, "ends-with:", "<p:1#<null>@ends-with:>"},
        {"p", "1", nullptr, "plain", "<p:1#<null>@plain>"},
    };
    for (const auto &k : cases) {
        update_info info{};
        // update_info holds non-const char pointers, so the literals are cast to fit.
        info.package = const_cast<char *>(k.package);
        info.target_version = const_cast<char *>(k.target);
        info.campaign = const_cast<char *>(k.campaign);
        info.correlator = const_cast<char *>(k.correlator);
        EXPECT_EQ(engine_tag(&info), k.tag);
    }
}

TEST_F(ContextTest, PathComponentsAreEscaped) {
    update_info info{};
    info.package = const_cast<char *>("../x y");
    info.correlator = const_cast<char *>("urn:a/b");
    // '/' becomes %2F, ':' becomes %3A and a space becomes '+', while dots stay as they are.
    EXPECT_EQ(state_path(&info, "/User"), "./FUMO/..%2Fx+y/Ext/State/urn%3Aa%2Fb/User");
    info.correlator = nullptr;
    // Without a correlator, the leaf follows State directly.
    EXPECT_EQ(state_path(&info, "/User"), "./FUMO/..%2Fx+y/Ext/State/User");
    EXPECT_EQ(campaign_path("../c", "/Notes"), "./DevInfo/Ext/Vantrelli/Campaigns/..%2Fc/Notes");
    EXPECT_EQ(take_text(diff_node_path("p", "1/2", "b/a", "/URL")), "./FUMO/p/Ext/Versions/1%2F2/Diff/b%2Fa/URL");
    // With a null second argument, the path ends at the escaped id.
    EXPECT_EQ(take_text(policy_check_node_path("7/..", nullptr)), "./DADiz/PolicyRequest/7%2F..");
}

}  // namespace
