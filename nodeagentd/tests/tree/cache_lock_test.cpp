// The node cache (eviction order, known-absent paths, dirty records, flush) and the node locks
// (re-entry, deadlock chain, release by a non-owner, waiting for a holder).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/thread_data.h"
#include "tree_fixture.h"

using namespace treetest;

namespace {

struct CacheTest : TreeTest {
    // This finds and frees at once, marking the node as used in the cache without keeping its
    // lock.
    void touch(const char *path) { nodeagent_node_free(nodeagent_node_find(tree, path, 0)); }
};

TEST_F(CacheTest, LimitOneKeepsOnlyTheLastUsed) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./x", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./y", 0, 2, nullptr), 0);
    // The flush empties the cache, so the touches below decide which records are cached.
    nodeagent_tree_flush(tree);
    tree->cache_limit = 1;
    log_tree_calls = 1;
    touch("./x");
    // With a limit of 1, touching y pushes out x, the least recently used record.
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
    // The order of last use is now b, c, a, so b is the oldest record.
    touch("./a");  // b is now the oldest
    log_tree_calls = 1;
    tree->cache_limit = 2;
    // Lowering the limit to 2 and touching c evicts exactly one record, which has to be b and not
    // a.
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
    // With a limit of 0 every find reads the disk, so the value written behind its back (5) shows
    // at once and nothing stays cached.
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./z", 0, 0), 5);
    EXPECT_EQ(node_cache_count(tree), 0u);
}

TEST_F(CacheTest, AbsentPathIsRememberedUntilMade) {
    EXPECT_EQ(nodeagent_node_find(tree, "./later", 0), nullptr);
    // Written behind the cache's back: the absent entry hides it.
    ASSERT_EQ(mkdir(file("later").c_str(), 0700), 0);
    write(file("later/desc.xml"), "<?xml version=\"1.0\"?><node><format>int</format><name>later</name><type/></node>");
    write(file("later/value"), "3");
    // The failed find above recorded ./later as absent, so the files made on disk stay unseen
    // until the store itself saves the node.
    EXPECT_EQ(nodeagent_node_find(tree, "./later", 0), nullptr);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./later", 0, 4, nullptr), 0);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./later", 0, 0), 4);
}

TEST_F(CacheTest, DirtyRecordGivenBackIsDropped) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./d", 0, 1, nullptr), 0);
    log_tree_calls = 1;
    nodeagent_node_t *n = nodeagent_node_find(tree, "./d", 0);
    nodeagent_node_set_value_int(n, 2, nullptr);
    // Freeing a record changed in memory but never saved drops it from the cache (EVICT), so the
    // next read gives the disk value 1.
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
    // Touching i leaves a record in the cache, so the flush below has something to drop besides
    // the held h.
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
    // The flush runs while the other thread still holds h; the cache is emptied anyway and the
    // held record stays readable until it is freed.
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
        // "w" names the same node as "./w", so this find blocks on the lock that the main thread
        // holds.
        EXPECT_EQ(nodeagent_node_find_int_wd(tree, "w", 0, 0), 1);  // same node, other spelling
        got = true;
    });
    // After 50 ms the waiter should still be blocked, and the main thread should still be seen as
    // the lock's owner.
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
                // (t + r) % 5 spreads the threads over all five nodes, so each node is updated by
                // several threads.
                std::string path = "./cnt/" + std::to_string((t + r) % nodes);
                // The lock is held from find to free, which makes each read-modify-write atomic. 4
                // × 150 = 600 increments must all arrive.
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

// ---- directories the cache has listed: finds of missing paths answered from memory ----

struct ListedTest : CacheTest {
    // A node written behind the store's back: only a read of the disk can see it.
    void write_behind(const std::string &rel) {
        ASSERT_EQ(mkdir(file(rel).c_str(), 0700), 0);
        // The node's name is the last path part, so "p/behind" is written as name "behind".
        write(file(rel + "/desc.xml"), "<?xml version=\"1.0\"?><node><format>int</format><name>" +
                                            rel.substr(rel.rfind('/') + 1) + "</name><type/></node>");
        write(file(rel + "/value"), "3");
    }
    bool found(const char *path) {
        nodeagent_node_t *n = nodeagent_node_find(tree, path, 0);
        // Only whether a record came back matters; it is freed before the answer is returned.
        nodeagent_node_free(n);
        return n != nullptr;
    }
};

TEST_F(ListedTest, EveryWriteOfTheStoreKeepsTheListingTrue) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/a", 0, 1, nullptr), 0);
    nodeagent_tree_flush(tree);
    // A find that misses below ./p makes the cache list the names in ./p.
    EXPECT_FALSE(found("./p/gone"));  // lists ./p
    EXPECT_GT(node_cache_dir_names(tree), 0u);
    write_behind("p/behind");
    EXPECT_FALSE(found("./p/behind")) << "answered from memory";
    // "p//behind/." spells the same node, and it is also answered from the listing.
    EXPECT_FALSE(found("p//behind/.")) << "in any spelling";

    struct step {
        const char *what;
        std::function<void()> write;
        std::vector<std::pair<const char *, bool>> then;
    };
    // The steps run in order, and later ones rely on earlier ones: a save after a removal, or a
    // save below a directory removed by the recursive step.
    const std::vector<step> steps = {
        {"save", [&] { nodeagent_node_save_int(tree, "./p/new", 0, 2, nullptr); }, {{"./p/new", true}}},
        {"save with missing parents",
         [&] { nodeagent_node_save_int(tree, "./p/deep/x/y", 0, 3, nullptr); },
         {{"./p/deep", true}, {"./p/deep/x", true}, {"./p/deep/x/y", true}, {"./p/deep/z", false}}},
        {"make, then save",
         [&] {
             nodeagent_node_t *n = nodeagent_node_make(tree, "./p/made", NODE_FORMAT_INT);
             nodeagent_node_set_value_int(n, 4, nullptr);
             nodeagent_node_save(n);
             nodeagent_node_free(n);
         },
         {{"./p/made", true}}},
        {"find or make",
         [&] { nodeagent_node_free(nodeagent_node_find_or_make2(tree, "./p/fom", 0, NODE_FORMAT_NODE, 1)); },
         {{"./p/fom", true}}},
        {"remove", [&] { nodeagent_node_remove_by_path(tree, "./p/new", 0, nullptr); }, {{"./p/new", false}}},
        {"save after remove", [&] { nodeagent_node_save_int(tree, "./p/new", 0, 5, nullptr); }, {{"./p/new", true}}},
        {"recursive remove",
         [&] { dm_node_remove_recursive(nodeagent_node_find(tree, "./p/deep", 0), nullptr, nullptr); },
         {{"./p/deep", false}, {"./p/deep/x", false}, {"./p/deep/x/y", false}}},
        {"save below a removed directory",
         [&] { nodeagent_node_save_int(tree, "./p/deep/x/y", 0, 6, nullptr); },
         {{"./p/deep/x/y", true}, {"./p/deep/x", true}}},
        {"flush", [&] { nodeagent_tree_flush(tree); }, {{"./p/behind", true}, {"./p/gone", false}}},
    };
    for (const auto &st : steps) {
        // Each step's expectations are checked right after its write, so a listing left stale by
        // that write is caught at once.
        st.write();
        for (const auto &[path, present] : st.then)
            EXPECT_EQ(found(path), present) << st.what << ": " << path;
    }
    // What the store said is what a fresh open of the tree reads from the disk.
    reopen();
    for (const char *p : {"./p/a", "./p/new", "./p/made", "./p/fom", "./p/deep/x/y", "./p/behind"})
        EXPECT_TRUE(found(p)) << p;
}

TEST_F(ListedTest, NamesHeldStayWithinTheCacheLimitAndLinksAreNotListed) {
    // Six directories get two nodes each, and ./wide gets six, which is more than the limit of 5
    // set below.
    for (int d = 0; d < 6; ++d)
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(nodeagent_node_save_int(tree, ("./d" + std::to_string(d) + "/k" + std::to_string(k)).c_str(), 0,
                                              1, nullptr),
                      0);
    for (int k = 0; k < 6; ++k)
        ASSERT_EQ(nodeagent_node_save_int(tree, ("./wide/k" + std::to_string(k)).c_str(), 0, 1, nullptr), 0);
    nodeagent_tree_flush(tree);
    tree->cache_limit = 5;
    for (int d = 0; d < 6; ++d) {
        // Each miss lists another directory, yet the names held never go above the limit.
        EXPECT_FALSE(found(("./d" + std::to_string(d) + "/none").c_str()));
        EXPECT_LE(node_cache_dir_names(tree), 5u);
    }
    // Older listings gave way to newer ones: d0 is read from the disk again.
    write_behind("d0/behind");
    // By now d0's listing has given way to later ones, so the node written behind its back is read
    // from the disk.
    EXPECT_TRUE(found("./d0/behind"));
    // A directory with more sub-directories than the limit is not listed (it answers nothing).
    EXPECT_FALSE(found("./wide/none"));
    EXPECT_LE(node_cache_dir_names(tree), 5u);
    write_behind("wide/behind");
    EXPECT_TRUE(found("./wide/behind"));
    // Nor one that holds a link: what is made through a link is made elsewhere.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./l/k", 0, 1, nullptr), 0);
    // ./l holds a link to d1, so ./l is not listed, and its miss below does not hide the node
    // written behind.
    ASSERT_EQ(symlink(file("d1").c_str(), file("l/link").c_str()), 0);
    nodeagent_tree_flush(tree);
    EXPECT_FALSE(found("./l/none"));
    write_behind("l/behind");
    EXPECT_TRUE(found("./l/behind"));
    // Without a cache nothing is listed.
    nodeagent_tree_flush(tree);
    // After the flush and with a limit of 0, even a miss leaves no listing.
    tree->cache_limit = 0;
    EXPECT_FALSE(found("./d1/none"));
    EXPECT_EQ(node_cache_dir_names(tree), 0u);
}

// The names a reader of many children takes at once, and the generation that tells it they still hold.
TEST_F(ListedTest, ListedNamesComeWithTheGenerationTheyHoldFor) {
    // The callback gets all names joined between slashes. For "/a/b/": at=1 and end=2 give "a",
    // then at=3 and end=4 give "b", then at=5 ends the loop. A directory that is not listed yields
    // "<not listed>", and the names are sorted so the checks do not depend on order.
    auto names_of = [&](const char *dir, uint64_t *generation) {
        std::vector<std::string> names;
        if (!tree_listed_names(
                tree, dir,
                [](const char *joined, size_t length, void *arg) {
                    // "/<name>/<name>/.../"
                    auto *out = static_cast<std::vector<std::string> *>(arg);
                    const std::string_view all(joined, length);
                    EXPECT_EQ(all.front(), '/');
                    EXPECT_EQ(all.back(), '/');
                    for (size_t at = 1; at < all.size();) {
                        const size_t end = all.find('/', at);
                        out->emplace_back(all.substr(at, end - at));
                        at = end + 1;
                    }
                },
                &names, generation))
            names.push_back("<not listed>");
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/a", 0, 1, nullptr), 0);
    nodeagent_tree_flush(tree);
    uint64_t generation = 0;
    // The flush left ./p unlisted, so no names are given until a miss lists it.
    EXPECT_EQ(names_of("./p", &generation), std::vector<std::string>{"<not listed>"});
    EXPECT_FALSE(found("./p/gone"));  // lists ./p
    EXPECT_EQ(names_of("./p", &generation), std::vector<std::string>{"a"});
    // The generation given with the names equals the store's current one, so the names are still
    // valid.
    EXPECT_EQ(tree_dirs_generation(tree), generation);
    // A save, even of a node that is there, changes the generation; the names follow what was made.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/a", 0, 2, nullptr), 0);
    EXPECT_NE(tree_dirs_generation(tree), generation);
    // Saving ./p/b/c makes b, and b joins ./p's names.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/b/c", 0, 1, nullptr), 0);
    EXPECT_EQ(names_of("./p", &generation), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(nodeagent_node_remove_by_path(tree, "./p/a", 0, nullptr), 0);
    EXPECT_NE(tree_dirs_generation(tree), generation);
    EXPECT_EQ(names_of("./p", &generation), std::vector<std::string>{"b"});
    // A name that is part of others is removed alone.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/ab", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/a", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/ba", 0, 1, nullptr), 0);
    // With ab, a, b and ba listed, removing a must not cut the "a" out of ab or ba.
    ASSERT_EQ(nodeagent_node_remove_by_path(tree, "./p/a", 0, nullptr), 0);
    EXPECT_EQ(names_of("./p", &generation), (std::vector<std::string>{"ab", "b", "ba"}));
    EXPECT_FALSE(found("./p/a"));
    EXPECT_TRUE(found("./p/ab"));
    // Traced tree calls read the tree: no names are given.
    log_tree_calls = 1;
    EXPECT_EQ(names_of("./p", &generation), std::vector<std::string>{"<not listed>"});
    log_tree_calls = 0;
    nodeagent_tree_flush(tree);
    EXPECT_EQ(names_of("./p", &generation), std::vector<std::string>{"<not listed>"});
}

TEST_F(ListedTest, ThreadsSavingRemovingAndFindingInOneDirectoryAgree) {
    constexpr int threads = 4, rounds = 60;
    ASSERT_EQ(nodeagent_node_save_node(tree, "./s", 0, nullptr, nullptr), 0);
    no_fsync = 1;
    std::atomic<bool> stop{false};
    // Flushes make the others list ./s again while saves and removals go on.
    std::thread flusher([&] {
        while (!stop) {
            obtain_tree_lock(tree);
            flush_tree_cache(tree);
            release_tree_lock(tree);
            sched_yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const std::string mine = "./s/n" + std::to_string(t), other = "./s/none" + std::to_string(t);
            for (int r = 0; r < rounds; ++r) {
                // Each thread uses only its own names, so any wrong answer comes from a listing
                // that another thread's writes made stale.
                EXPECT_FALSE(found(other.c_str()));
                ASSERT_EQ(nodeagent_node_save_int(tree, mine.c_str(), 0, r, nullptr), 0);
                EXPECT_EQ(nodeagent_node_find_int_wd(tree, mine.c_str(), 0, -1), r);
                nodeagent_node_remove_by_path(tree, mine.c_str(), 0, nullptr);
                EXPECT_FALSE(found(mine.c_str()));
            }
            // The final save of 7 is what the checks after the join read back.
            ASSERT_EQ(nodeagent_node_save_int(tree, mine.c_str(), 0, 7, nullptr), 0);
        });
    for (auto &w : workers)
        w.join();
    stop = true;
    flusher.join();
    no_fsync = 0;
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(nodeagent_node_find_int_wd(tree, ("./s/n" + std::to_string(t)).c_str(), 0, -1), 7);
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

TEST_F(LockDeathTest, AMadeNodeFoundAgainInAListedDirectoryIsStatus28) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./q/a", 0, 1, nullptr), 0);
    // This lists ./q, so ./q/m is answered from the listing after it is made.
    nodeagent_node_free(nodeagent_node_find(tree, "./q/none", 0));  // lists ./q
    EXPECT_EXIT(
        {
            output_file = stderr;
            nodeagent_node_make(tree, "./q/m", NODE_FORMAT_INT);  // no directory yet
            nodeagent_node_find(tree, "./q/m", 0);
        },
        ::testing::ExitedWithCode(28), "Attempt to lock q/m multiple times on the same thread");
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
                // The loop waits until A holds a lock; the 50 ms after that give A time to block
                // on Y before B asks for X, closing the chain that exits with status 29.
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
                // A thread named "other" frees a record that the test thread locked, so the
                // process exits with status 31.
                nodeagent_node_free(n);
            });
            other.join();
        },
        ::testing::ExitedWithCode(31), "Attempt to unlock o from non-owning thread other");
}

TEST_F(LockDeathTest, TreeFreeWithAnOwnNodeHeldKeepsTheTree) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./k", 0, 1, nullptr), 0);
    nodeagent_node_t *n = nodeagent_node_find(tree, "./k", 0);
    // With an own node still locked, freeing the tree returns 1, logs the held node, and keeps the
    // tree, so freeing n afterwards still works.
    EXPECT_EQ(nodeagent_tree_free(tree, nullptr), 1);
    EXPECT_NE(log.text().find("Node k is still locked"), std::string::npos);
    nodeagent_node_free(n);
}

}  // namespace
