// The update record of a package as read from its nodes: unusable definitions, completion, the
// postponements left, and the reference-counted download records across a reload.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

using namespace enginetest;

namespace {

using RecordTest = EngineTest;

// Three broken definitions are set up: "nocorr" has a Type but no Correlator, "notype" has a
// Correlator but no Type, and "noversion" has neither a campaign nor a version argument. Each is
// marked UI_INIT_FAILURE, but only the two with a correlator get error state 80, alert 451 and a
// message.
TEST_F(RecordTest, UnusableDefinitionsAreMarkedAndOnlyThoseWithACorrelatorReported) {
    save_chr("./FUMO/nocorr/Ext/Type", "/ua/x", 0);
    save_chr("./FUMO/notype/Ext/Correlator", "urn:corr:notype", 0);
    // Both optional arguments are null, so this package ends up with no target version, which is
    // what its expected error message below names.
    add_package("noversion", nullptr, nullptr);
    get_context(tree);

    // The lookup with 0 still finds the failed package; the check after it shows that the same
    // lookup with 1 returns null for it.
    package_context *p = find_package_context(tree, "nocorr", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->info.flags & UI_INIT_FAILURE);
    EXPECT_EQ(find_package_context(tree, "nocorr", 1), nullptr);
    // Without a correlator nothing is written under the package's State, so not even the User node
    // exists.
    EXPECT_EQ(chr("./FUMO/nocorr/Ext/State/User"), "<missing>");

    struct Case {
        const char *package;
        int message;
        const char *text;
    } cases[] = {{"notype", 2, "Can't find type for notype"}, {"noversion", 3, "Can't find target version for noversion"}};
    // The two packages with a correlator get the same error state and alert number; only the
    // message text differs.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.package);
        p = find_package_context(tree, k.package, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->info.flags & UI_INIT_FAILURE);
        EXPECT_EQ(get_int(state(k.package, "/Error/State")), 80);
        EXPECT_EQ(get_int(state(k.package, "/Alert")), 451);
        EXPECT_EQ(chr(state(k.package, "/Error/Message")), k.text);
    }
    // Two failures reported, none for the package without correlator.
    EXPECT_EQ(alerts(), (std::vector<std::string>{"451", "451"}));
    // The missing correlator, type and version each appear as <null> in the package's log tag.
    EXPECT_NE(log.text().find("<nocorr:<null>#<null>@<null>> Non-OTA ECU definition"), std::string::npos);
}

// Completion needs QueryPackageReceived to be set, and a pending update holds it back. A signed
// rollback choice that matches the installed version gives ROLLBACK_COMPLETED, whether or not the
// rollback is forced; the same choice unsigned is dropped, so the package stays
// UPDATE_NOT_COMPLETED.
TEST_F(RecordTest, CompletionNeedsAnAnswerAndFollowsTheRollbackChoice) {
    struct Case {
        const char *name;
        bool query_seen, pending, forced, signed_choice;
        const char *installed, *choice;
        int completion;
    } cases[] = {
        {"target installed, no answer yet", false, false, false, true, "2.0", nullptr, UPDATE_NOT_COMPLETED},
        {"target installed", true, false, false, true, "2.0", nullptr, UPDATE_COMPLETED},
        {"target installed, update pending", true, true, false, true, "2.0", nullptr, UPDATE_NOT_COMPLETED},
        {"forced rollback reached", true, false, true, true, "2.0", "2.0", ROLLBACK_COMPLETED},
        {"rollback reached", true, false, false, true, "1.0", "1.0", ROLLBACK_COMPLETED},
        {"unsigned rollback choice", true, false, false, false, "1.0", "1.0", UPDATE_NOT_COMPLETED},
    };
    int i = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Each row gets its own package, "p0", "p1" and so on, so no row reads nodes another row
        // set.
        const std::string name = "p" + std::to_string(i++);
        add_package(name);
        add_version(name, "1.0");
        set_int64(state(name, "/QueryPackageReceived"), k.query_seen ? 1 : 0);
        set_bool(state(name, "/PendingUpdate"), k.pending);
        set_bool(state(name, "/ForceRollback"), k.forced);
        save_chr("./FUMO/" + name + "/PkgVersion", k.installed, 0);
        if (k.choice)
            save_chr(state(name, "/RollbackChoice"), k.choice, k.signed_choice ? NODEAGENT_NODE_SIGNED : 0);
        // When the reload yields no context, the test fetches the package's context through
        // context_package instead.
        package_context *p = reload_package(tree, name.c_str());
        if (!p)
            p = context_package(name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->info.completion, k.completion) << update_completion_name(p->info.completion);
        // The choice is kept on the context only when it was saved and signed.
        EXPECT_EQ(p->info.rollback_choice != nullptr, k.choice && k.signed_choice);
    }
}

// Worked rows: max 3 with count 1 leaves 2, count 3 reaching max 3 gives -1, and max 0 gives 0
// whatever the count.
TEST_F(RecordTest, PostponementsLeft) {
    struct Case {
        int max, count, left;
    } cases[] = {{3, 1, 2}, {3, 3, -1}, {0, 5, 0}};
    add_package("p");
    for (const auto &k : cases) {
        set_int("./DADiz/Config/MaxPostponeCount", k.max);
        set_int(state("p", "/PostponeCount"), k.count);
        // The context is rebuilt each round so the new max and count nodes are read.
        rebuild_context(tree);
        EXPECT_EQ(find_package_context(tree, "p", 1)->info.delays_left, k.left) << k.max << "/" << k.count;
    }
}

// An extra reference taken by the test keeps the old download record alive after the reload swaps
// in a new one.
TEST_F(RecordTest, AReloadReleasesTheDownloadRecordsButOneStillHeld) {
    add_package("p");
    package_context *p = context_package("p");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->info.flags & UI_DOWNLOAD_SET_UP);
    ASSERT_EQ(p->info.binary_count, 1);
    download_binary *held = p->info.binaries[0];
    ++held->refs;
    reload_package(tree, "p");
    p = find_package_context(tree, "p", 1);
    ASSERT_EQ(p->info.binary_count, 1);
    // The reload built a new record instead of reusing the held one.
    EXPECT_NE(p->info.binaries[0], held);
    // The reload dropped its own reference, so only the test's extra one is left.
    EXPECT_EQ(held->refs, 1);
    EXPECT_STREQ(held->version, "2.0");  // still readable (the sanitizer would see a freed record)
    // This drops the last reference and sets the caller's pointer to null.
    release_download_binary(&held);
    EXPECT_EQ(held, nullptr);
}

}  // namespace
