// The node cache (eviction order, known-absent paths, dirty records, flush) and the node locks
// (re-entry, deadlock chain, release by a non-owner, waiting for a holder).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_data.h"
#include "tree_fixture.h"

using namespace treetest;

namespace {

struct CacheTest : TreeTest {
    void touch(const char *path) { nodeagent_node_free(nodeagent_node_find(tree, path, 0)); }
};

TEST_F(CacheTest, LimitOneKeepsOnlyTheLastUsed) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./x", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./y", 0, 2, nullptr), 0);
    nodeagent_tree_flush(tree);
    tree->cache_limit = 1;
    log_tree_calls = 1;
    touch("./x");
    touch("./y");
    EXPECT_EQ(node_cache_count(tree), 1u);
    EXPECT_NE(log.text().find("LTC PUSH-OUT x"), std::string::npos) << log.text();
    // The survivor is served without the disk.
    write(file("y/value"), "99");
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./y", 0, 0), 2);
}

TEST_F(CacheTest, LeastRecentlyUsedGoesFirstAndEqualStampsInCheckInOrder) {
    for (const char *p : {"./a", "./b", "./c"})
        ASSERT_EQ(nodeagent_node_save_int(tree, p, 0, 1, nullptr), 0);
    nodeagent_tree_flush(tree);
    tree->cache_limit = 3;
    touch("./a");
    touch("./b");
    touch("./c");
    touch("./a");  // b is now the oldest
    log_tree_calls = 1;
    tree->cache_limit = 2;
    touch("./c");
    EXPECT_NE(log.text().find("LTC PUSH-OUT b"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("LTC PUSH-OUT a"), std::string::npos);
}

TEST_F(CacheTest, ZeroLimitStillLocksAndReadsDiskEveryTime) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./z", 0, 1, nullptr), 0);
    nodeagent_tree_flush(tree);
    tree->cache_limit = 0;
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./z", 0, 0), 1);
    write(file("z/value"), "5");
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./z", 0, 0), 5);
    EXPECT_EQ(node_cache_count(tree), 0u);
}

TEST_F(CacheTest, AbsentPathIsRememberedUntilMade) {
    EXPECT_EQ(nodeagent_node_find(tree, "./later", 0), nullptr);
    // Written behind the cache's back: the absent entry hides it.
    ASSERT_EQ(mkdir(file("later").c_str(), 0700), 0);
    write(file("later/desc.xml"), "<?xml version=\"1.0\"?><node><format>int</format><name>later</name><type/></node>");
    write(file("later/value"), "3");
    EXPECT_EQ(nodeagent_node_find(tree, "./later", 0), nullptr);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./later", 0, 4, nullptr), 0);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./later", 0, 0), 4);
}

TEST_F(CacheTest, DirtyRecordGivenBackIsDropped) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./d", 0, 1, nullptr), 0);
    log_tree_calls = 1;
    nodeagent_node_t *n = nodeagent_node_find(tree, "./d", 0);
    nodeagent_node_set_value_int(n, 2, nullptr);
    nodeagent_node_free(n);
    EXPECT_NE(log.text().find("LTC EVICT d"), std::string::npos);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./d", 0, 0), 1);
    n = nodeagent_node_find(tree, "./d", 0);
    nodeagent_node_force_update(n);
    nodeagent_node_free(n);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./d", 0, 0), 1);
}

TEST_F(CacheTest, FlushWhileAnotherThreadHoldsARecord) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./h", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./i", 0, 1, nullptr), 0);
    touch("./i");
    std::atomic<int> stage{0};
    std::thread holder([&] {
        nodeagent_node_t *n = nodeagent_node_find(tree, "./h", 0);
        stage = 1;
        while (stage != 2)
            usleep(1000);
        EXPECT_EQ(n->value.i, 1);  // still valid after the flush
        nodeagent_node_free(n);
    });
    while (stage != 1)
        usleep(1000);
    nodeagent_tree_flush(tree);
    EXPECT_EQ(node_cache_count(tree), 0u);
    stage = 2;
    holder.join();
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./h", 0, 0), 1);
}

TEST_F(CacheTest, WaiterGetsTheNodeWhenItsHolderGivesItBack) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./w", 0, 1, nullptr), 0);
    nodeagent_node_t *mine = nodeagent_node_find(tree, "./w", 0);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        EXPECT_EQ(nodeagent_node_find_int_wd(tree, "w", 0, 0), 1);  // same node, other spelling
        got = true;
    });
    usleep(50 * 1000);
    EXPECT_FALSE(got);
    EXPECT_EQ(probe_own_node_lock(tree, "./w"), 1);
    nodeagent_node_free(mine);
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(probe_own_node_lock(tree, "./w"), 0);
}

TEST_F(CacheTest, ConcurrentIncrementsOfSharedNodesLoseNothing) {
    constexpr int threads = 4, rounds = 150, nodes = 5;
    for (int n = 0; n < nodes; ++n)
        ASSERT_EQ(nodeagent_node_save_int(tree, ("./cnt/" + std::to_string(n)).c_str(), 0, 0, nullptr), 0);
    tree->cache_limit = 3;  // eviction and re-reads while others hold records
    no_fsync = 1;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([this, t] {
            for (int r = 0; r < rounds; ++r) {
                std::string path = "./cnt/" + std::to_string((t + r) % nodes);
                nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
                ASSERT_NE(n, nullptr);
                int v = 0;
                nodeagent_node_get_value_int(n, &v);
                nodeagent_node_set_value_int(n, v + 1, nullptr);
                EXPECT_EQ(nodeagent_node_save(n), 0);
                nodeagent_node_free(n);
            }
        });
    for (auto &w : workers)
        w.join();
    no_fsync = 0;
    nodeagent_tree_flush(tree);
    int total = 0;
    for (int n = 0; n < nodes; ++n)
        total += nodeagent_node_find_int_wd(tree, ("./cnt/" + std::to_string(n)).c_str(), 0, -10000);
    EXPECT_EQ(total, threads * rounds);
}

// ---- fatal lock errors: each ends the process with its own status ----
using LockDeathTest = TreeTest;

TEST_F(LockDeathTest, SecondFindOnTheSameThreadIsStatus28) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./r", 0, 1, nullptr), 0);
    EXPECT_EXIT(
        {
            output_file = stderr;
            nodeagent_node_find(tree, "./r", 0);
            nodeagent_node_find(tree, "r/.", 0);
        },
        ::testing::ExitedWithCode(28), "Attempt to lock r multiple times on the same thread");
}

TEST_F(LockDeathTest, DeadlockChainIsStatus29) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./X", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./Y", 0, 1, nullptr), 0);
    EXPECT_EXIT(
        {
            output_file = stderr;
            set_thread_name(strdup("B"), nullptr, 0);
            nodeagent_node_t *y = nodeagent_node_find(tree, "./Y", 0);
            std::thread a([&] {
                set_thread_name(strdup("A"), nullptr, 0);
                nodeagent_node_find(tree, "./X", 0);
                nodeagent_node_find(tree, "./Y", 0);  // waits for B
            });
            // Once A waits for Y, B asks for X.
            for (;;) {
                usleep(10 * 1000);
                char *held = node_locks_held_text(tree, a.native_handle());
                bool a_holds = held != nullptr;
                free(held);
                if (a_holds)
                    break;
            }
            usleep(50 * 1000);
            nodeagent_node_find(tree, "./X", 0);
            (void)y;
        },
        ::testing::ExitedWithCode(29), "Deadlock: B needs X, owned by A; A needs Y, owned by B");
}

TEST_F(LockDeathTest, ReleaseByANonOwnerIsStatus31) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./o", 0, 1, nullptr), 0);
    EXPECT_EXIT(
        {
            output_file = stderr;
            nodeagent_node_t *n = nodeagent_node_find(tree, "./o", 0);
            std::thread other([&] {
                set_thread_name(strdup("other"), nullptr, 0);
                nodeagent_node_free(n);
            });
            other.join();
        },
        ::testing::ExitedWithCode(31), "Attempt to unlock o from non-owning thread other");
}

TEST_F(LockDeathTest, TreeFreeWithAnOwnNodeHeldKeepsTheTree) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./k", 0, 1, nullptr), 0);
    nodeagent_node_t *n = nodeagent_node_find(tree, "./k", 0);
    EXPECT_EQ(nodeagent_tree_free(tree, nullptr), 1);
    EXPECT_NE(log.text().find("Node k is still locked"), std::string::npos);
    nodeagent_node_free(n);
}

}  // namespace
