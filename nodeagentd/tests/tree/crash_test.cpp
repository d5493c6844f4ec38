// Crash safety of saves: the writing process is killed (or a chosen step fails) at every step of a
// save; the tree, read again, holds every node whole, old or new, and no temporary file survives.
// A power cut can also leave a temporary file torn: those states are laid out by hand below.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <string>
#include <vector>

#include "tree_fixture.h"

using namespace treetest;

namespace {

const std::vector<std::string> steps = {"marker",    "value-open",  "value-write", "value-sync",
                                        "desc-write", "desc-sync", "desc-rename", "dir-sync",   "value-rename"};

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

// The regular files of a node directory.
std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_type == DT_REG)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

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
                for (const auto &f : files_in(dir))
                    EXPECT_TRUE(f == "desc.xml" || f == "value") << f;
                // The tree goes on working: the next save succeeds and reads back.
                c.make_new(tree);
                EXPECT_EQ(current(c.path), c.new_value);
            }
        }
    }
}

// What a power cut can leave in a node directory, whatever the order the disk kept: the save's
// temporary files torn or whole. ./p/n holds the int 7; the new node would be the chr "new".
TEST_F(CrashTest, InterruptedSavesFoundOnDiskSettleToTheOldOrTheNewNode) {
    struct state {
        const char *what;
        std::vector<std::pair<const char *, std::string>> files;  // written over the old node
        const char *expect;
    };
    const std::string new_desc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<node><acl><none/></acl><format>chr</format><name>n</name>"
        "<type/></node>\n";
    const std::vector<state> states = {
        {"value-only save, temporary torn", {{"value~", "1"}}, "7"},
        {"value-only save, temporary empty", {{"value~", ""}}, "7"},
        {"value-only save, temporary whole, not renamed", {{"value~", "8"}}, "7"},
        {"descriptor change, marker only", {{"desc.xml-", ""}}, "7"},
        {"descriptor change, value torn", {{"desc.xml-", ""}, {"value-", "ne"}}, "7"},
        {"descriptor change, descriptor torn", {{"desc.xml-", new_desc.substr(0, 40)}, {"value-", "new"}}, "7"},
        {"descriptor change, not renamed", {{"desc.xml-", new_desc}, {"value-", "new"}}, "7"},
        {"descriptor committed, value not renamed", {{"desc.xml", new_desc}, {"value-", "new"}}, "new"},
        {"descriptor committed, stale value-only temporary",
         {{"desc.xml", new_desc}, {"value-", "new"}, {"value~", "9"}}, "new"},
    };
    for (const auto &st : states) {
        SCOPED_TRACE(st.what);
        nodeagent_tree_flush(tree);
        if (nodeagent_node_t *n = nodeagent_node_find(tree, "./p/n", 0))
            nodeagent_node_remove(n);
        ASSERT_EQ(nodeagent_node_save_int(tree, "./p/n", 0, 7, nullptr), 0);
        reopen();
        for (const auto &[name, bytes] : st.files)
            write(file(std::string("p/n/") + name), bytes);
        EXPECT_EQ(current("./p/n"), st.expect);
        EXPECT_EQ(files_in(file("p/n")), (std::set<std::string>{"desc.xml", "value"}));
    }
}

// A new node's save has no old value to keep apart from its new descriptor, so it flushes its files
// but not its directory; a power cut can then keep the value's rename and lose the descriptor's.
TEST_F(CrashTest, ANewNodeSkipsTheDirectoryFlushAndAPowerCutLeavesItWholeOrMissing) {
    static std::vector<std::string> seen;
    node_save_fault_hook = [](const char *s) {
        seen.push_back(s);
        return 0;
    };
    struct save {
        const char *what;
        std::function<void(nodeagent_tree_t *)> run;
        bool flushes_dir;
    };
    const std::vector<save> saves = {
        {"a new node", [](nodeagent_tree_t *t) { nodeagent_node_save_chr(t, "./q/a", 0, "x", nullptr); }, false},
        {"a new encrypted node",
         [](nodeagent_tree_t *t) { nodeagent_node_save_chr_ck(t, NODEAGENT_NODE_ENCRYPTED, "./q/e", 0, "s", nullptr); },
         false},
        {"a node changing its format", [](nodeagent_tree_t *t) { nodeagent_node_save_int(t, "./q/a", 0, 3, nullptr); },
         true},
        {"a node changing its key",
         [](nodeagent_tree_t *t) { nodeagent_node_save_chr_ck(t, NODEAGENT_NODE_ENCRYPTED, "./q/e", 0, "t", nullptr); },
         true},
    };
    for (const auto &sv : saves) {
        SCOPED_TRACE(sv.what);
        seen.clear();
        sv.run(tree);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "value-rename"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "dir-sync"), sv.flushes_dir ? 1 : 0);
    }
    node_save_fault_hook = nullptr;

    // What a power cut can leave of the new node ./r/n ("new") when its directory was not flushed.
    const std::string new_desc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<node><acl><none/></acl><format>chr</format><name>n</name>"
        "<type/></node>\n";
    struct state {
        const char *what;
        std::vector<std::pair<const char *, std::string>> files;
        const char *expect;
        std::set<std::string> left;
    };
    const std::vector<state> states = {
        {"value renamed, descriptor not", {{"desc.xml-", new_desc}, {"value", "new"}}, "<missing>", {}},
        {"value renamed, marker lost", {{"value", "new"}}, "<missing>", {}},
        {"value not renamed, marker lost", {{"value-", "new"}}, "<missing>", {}},
        {"descriptor renamed, value not", {{"desc.xml", new_desc}, {"value-", "new"}}, "new", {"desc.xml", "value"}},
        {"both renamed", {{"desc.xml", new_desc}, {"value", "new"}}, "new", {"desc.xml", "value"}},
    };
    for (const auto &st : states) {
        SCOPED_TRACE(st.what);
        nodeagent_tree_flush(tree);
        if (nodeagent_node_t *n = nodeagent_node_find(tree, "./r/n", 0))
            nodeagent_node_remove(n);
        ASSERT_EQ(nodeagent_node_save_node(tree, "./r", 0, nullptr, nullptr), 0);
        reopen();
        ASSERT_EQ(mkdir(file("r/n").c_str(), 0700), 0);
        for (const auto &[name, bytes] : st.files)
            write(file(std::string("r/n/") + name), bytes);
        EXPECT_EQ(current("./r/n"), st.expect);
        EXPECT_EQ(files_in(file("r/n")), st.left);
        // The node can be saved again and reads back.
        ASSERT_EQ(nodeagent_node_save_chr(tree, "./r/n", 0, "again", nullptr), 0);
        EXPECT_EQ(current("./r/n"), "again");
    }
}

}  // namespace
