// Crash safety of saves: the writing process is killed (or a chosen step fails) at every step of a
// save; the tree, read again, holds every node whole, old or new, and no temporary file survives.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tree_fixture.h"

using namespace treetest;

namespace {

const std::vector<std::string> steps = {"marker",    "value-open", "value-write",  "value-sync",   "desc-write",
                                        "desc-sync", "desc-rename", "value-rename", "marker-remove"};

std::string stop_at;
bool stop_kills;
bool stop_reached;

int stop_hook(const char *step) {
    if (stop_at != step)
        return 0;
    stop_reached = true;
    if (stop_kills)
        _exit(0);
    return 1;
}

struct change {
    const char *path;
    const char *old_value;  // nullptr: no node before
    const char *new_value;
    std::function<void(nodeagent_tree_t *)> make_old, make_new;
};

struct CrashTest : TreeTest {
    // The node's value as text, or "<missing>".
    std::string current(const char *path) {
        nodeagent_tree_flush(tree);
        nodeagent_node_t *n = nodeagent_node_find(tree, path, 0);
        if (!n)
            return "<missing>";
        char *t = nodeagent_node_get_value_as_chr(n);
        std::string s = t ? t : "<none>";
        free(t);
        nodeagent_node_free(n);
        return s;
    }
};

TEST_F(CrashTest, EveryStepOfEverySaveLeavesTheOldOrTheNewNode) {
    const std::vector<change> changes = {
        {"./k/int", "1", "2", [](nodeagent_tree_t *t) { nodeagent_node_save_int(t, "./k/int", 0, 1, nullptr); },
         [](nodeagent_tree_t *t) { nodeagent_node_save_int(t, "./k/int", 0, 2, nullptr); }},
        {"./k/enc", "old secret", "new secret",
         [](nodeagent_tree_t *t) { nodeagent_node_save_chr_ck(t, NODEAGENT_NODE_ENCRYPTED, "./k/enc", 0, "old secret", nullptr); },
         [](nodeagent_tree_t *t) { nodeagent_node_save_chr_ck(t, NODEAGENT_NODE_ENCRYPTED, "./k/enc", 0, "new secret", nullptr); }},
        {"./k/fmt", "old", "5", [](nodeagent_tree_t *t) { nodeagent_node_save_chr(t, "./k/fmt", 0, "old", nullptr); },
         [](nodeagent_tree_t *t) { nodeagent_node_save_int(t, "./k/fmt", 0, 5, nullptr); }},
        {"./k/new", nullptr, "fresh", [](nodeagent_tree_t *) {},
         [](nodeagent_tree_t *t) { nodeagent_node_save_chr(t, "./k/new", 0, "fresh", nullptr); }},
        {"./k/null", "gone", "<none>", [](nodeagent_tree_t *t) { nodeagent_node_save_chr(t, "./k/null", 0, "gone", nullptr); },
         [](nodeagent_tree_t *t) { nodeagent_node_save_null(t, "./k/null", 0, nullptr, nullptr); }},
    };
    ASSERT_EQ(nodeagent_node_save_node(tree, "./k", 0, nullptr, nullptr), 0);
    for (const auto &c : changes) {
        for (bool kill : {true, false}) {
            for (const auto &s : steps) {
                SCOPED_TRACE(std::string(c.path) + " at " + s + (kill ? " (killed)" : " (failed)"));
                nodeagent_tree_flush(tree);  // a child may have written behind the cache
                nodeagent_node_t *n = nodeagent_node_find(tree, c.path, 0);
                if (n)
                    nodeagent_node_remove(n);
                c.make_old(tree);
                const std::string old_value = c.old_value ? c.old_value : "<missing>";
                ASSERT_EQ(current(c.path), old_value);
                stop_at = s;
                stop_kills = kill;
                stop_reached = false;
                if (kill) {
                    pid_t pid = fork();
                    if (pid == 0) {
                        node_save_fault_hook = stop_hook;
                        c.make_new(tree);
                        _exit(stop_reached ? 0 : 3);  // 3: the save never came to this step
                    }
                    int status = 0;
                    waitpid(pid, &status, 0);
                    ASSERT_TRUE(WIFEXITED(status));
                    if (WEXITSTATUS(status) == 3)
                        continue;
                } else {
                    node_save_fault_hook = stop_hook;
                    c.make_new(tree);
                    node_save_fault_hook = nullptr;
                    if (!stop_reached)
                        continue;
                }
                std::string now = current(c.path);
                EXPECT_TRUE(now == old_value || now == c.new_value) << now;
                std::string dir = file(std::string(c.path).substr(2));
                EXPECT_FALSE(exists(dir + "/value-"));
                EXPECT_FALSE(exists(dir + "/desc.xml-"));
                // The tree goes on working: the next save succeeds and reads back.
                c.make_new(tree);
                EXPECT_EQ(current(c.path), c.new_value);
            }
        }
    }
}

}  // namespace
