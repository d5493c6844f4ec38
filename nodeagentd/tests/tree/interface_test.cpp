// The node interface: path rules, flags, value setters, the find and save families, listing and removal.
#include <json-c/json.h>

#include <set>
#include <string>
#include <vector>

#include "tree_fixture.h"

using namespace treetest;

namespace {

// InterfaceTest adds nothing to TreeTest; it gives these cases their own suite name while sharing
// the fixture's tree, log capture and file helpers.
struct InterfaceTest : TreeTest {};

// This test runs without the fixture, so paths are checked with a null tree, and only the log
// captured here shows the refusal lines.
TEST(NodePaths, CheckNormaliseAndContainment) {
    testsupport::log_capture log;
    // Each refused path is paired with the exact line check_node_path must log; a null path is
    // printed as <null>, and an empty one leaves two spaces in "node path  is".
    const std::vector<std::pair<const char *, const char *>> refused = {
        {"/a", "node path /a is NULL, empty, starts with /, or contains .."},
        {"", "node path  is NULL, empty, starts with /, or contains .."},
        {"a/", "node path a/ ends with /"},
        {"a/../b", "node path a/../b is NULL, empty, starts with /, or contains .."},
        {"a..b/c", "node path a..b/c is NULL, empty, starts with /, or contains .."},
        {nullptr, "node path <null> is NULL, empty, starts with /, or contains .."},
    };
    for (const auto &[path, line] : refused) {
        EXPECT_EQ(check_node_path(nullptr, path), 1);
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
    }
    // Normalising drops "." components and collapses repeated slashes, so "./a//b/." becomes "a/b"
    // in a new string that the caller frees.
    char *n = normalize_node_path(nullptr, "./a//b/.");
    EXPECT_STREQ(n, "a/b");
    free(n);
    // A path made only of "." components normalises to nothing, and the result is null, not an
    // empty string.
    EXPECT_EQ(normalize_node_path(nullptr, "./."), nullptr);

    // Each row is a path, a prefix and the expected result: 1 when the prefix is a whole leading
    // part after normalising, 2 for "a/b" against "./a/b", which name the same node, and 0 for a
    // longer prefix, a refused path ("a/../b") or a partial name ("a/bc" against "a/b").
    const std::vector<std::tuple<const char *, const char *, int>> starts = {
        {"./a/b", "a", 1}, {"a/b", "./a/b", 2}, {"a", "a/b", 0}, {"a/../b", "a", 0}, {"a/bc", "a/b", 0}, {"a/.", "a", 1},
    };
    for (const auto &[path, prefix, want] : starts)
        EXPECT_EQ(nodeagent_node_test_starts_with(path, prefix), want) << path << " " << prefix;

    // An unknown name such as "text" and a null both give 0, so a 0 result does not show whether
    // the name was known.
    EXPECT_EQ(nodeagent_node_format_to_enum("JSON"), 12u);
    EXPECT_EQ(nodeagent_node_format_to_enum("text"), 0u);
    EXPECT_EQ(nodeagent_node_format_to_enum(nullptr), 0u);
    EXPECT_EQ(node_format_to_str(14), nullptr);
}

// Each call uses a path that check_node_path refuses; nothing may reach the disk and changed must
// stay 0.
TEST_F(InterfaceTest, RefusedPathTouchesNothing) {
    int changed = 0;
    EXPECT_EQ(nodeagent_node_save_chr(tree, "a/../b", 0, "x", &changed), 1);
    EXPECT_EQ(nodeagent_node_find(tree, "/etc", 0), nullptr);
    EXPECT_EQ(nodeagent_node_make(tree, "a/", NODE_FORMAT_CHR), nullptr);
    EXPECT_EQ(changed, 0);
    EXPECT_FALSE(exists(file("b")));
    EXPECT_FALSE(exists(file("a")));
}

// Raising encrypted also sets both dirty flags and reports a change; raising a flag that is
// already set leaves the flags and changed untouched.
TEST_F(InterfaceTest, FlagsRaiseAndSet) {
    nodeagent_node_t *n = nodeagent_node_make(tree, "./n", NODE_FORMAT_CHR);
    n->flags = 0;
    int changed = 0;
    nodeagent_node_raise_flags(n, NODEAGENT_NODE_ENCRYPTED, &changed);
    EXPECT_EQ(n->flags, NODE_ENCRYPTED | NODE_DESC_DIRTY | NODE_VALUE_DIRTY);
    EXPECT_EQ(changed, 1);
    n->flags = NODE_ENCRYPTED;
    changed = 0;
    nodeagent_node_raise_flags(n, NODEAGENT_NODE_ENCRYPTED, &changed);
    EXPECT_EQ(n->flags, NODE_ENCRYPTED);
    EXPECT_EQ(changed, 0);
    // set_flags replaces the flags rather than adding to them: setting 0 clears encrypted, signed
    // and sensitive, yet still marks the descriptor and the value dirty.
    n->flags = NODE_ENCRYPTED | NODE_SIGNED | NODE_SENSITIVE;
    nodeagent_node_set_flags(n, 0, &changed);
    EXPECT_EQ(n->flags, NODE_DESC_DIRTY | NODE_VALUE_DIRTY);
    EXPECT_EQ(nodeagent_node_is_encrypted(n), 0);
    // is_signed gives -1, not 1, for a signed node, so a caller comparing the result with 1 would
    // read a signed node as unsigned.
    n->flags |= NODE_SIGNED;
    EXPECT_EQ(nodeagent_node_is_signed(n), -1);
    nodeagent_node_free(n);
}

TEST_F(InterfaceTest, SetValueFromTextByFormat) {
    nodeagent_node_t *n = nodeagent_node_make(tree, "./v", NODE_FORMAT_BOOL);
    // For a bool node the text is parsed: blank text gives 0, upper-case "TRUE" gives 1, "false"
    // gives 0, and a number such as "12" counts as true.
    const std::vector<std::pair<const char *, int>> bools = {{"  ", 0}, {"TRUE", 1}, {"false", 0}, {"12", 1}};
    for (const auto &[text, want] : bools) {
        ASSERT_EQ(nodeagent_node_set_value(n, text, nullptr), 0);
        int v = -1;
        nodeagent_node_get_value_bool(n, &v);
        EXPECT_EQ(v, want) << text;
    }
    // Once the node is JSON, setting "{}" returns 1, while a null value succeeds and turns the
    // node's format to NULL.
    nodeagent_node_set_format(n, NODE_FORMAT_JSON, nullptr);
    EXPECT_EQ(nodeagent_node_set_value(n, "{}", nullptr), 1);
    EXPECT_EQ(nodeagent_node_set_value(n, nullptr, nullptr), 0);
    EXPECT_EQ(n->format, static_cast<nodeagent_node_format_t>(NODE_FORMAT_NULL));
    nodeagent_node_free(n);
}

// save_chr_wo reports the previous value through old: "<NONE>" when the node did not exist, null
// with changed left at 0 when the value is the same, and the earlier value as text ("7" after the
// int save) when it changes.
TEST_F(InterfaceTest, SaveWithOldValue) {
    int changed = 0;
    char *old = nullptr;
    ASSERT_EQ(nodeagent_node_save_chr_wo(tree, "./w", 0, "x", &changed, &old), 0);
    EXPECT_STREQ(old, "<NONE>");
    changed = 0;
    ASSERT_EQ(nodeagent_node_save_chr_wo(tree, "./w", 0, "x", &changed, &old), 0);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(changed, 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./w", 0, 7, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_chr_wo(tree, "./w", 0, "x", &changed, &old), 0);
    EXPECT_STREQ(old, "7");
    EXPECT_EQ(changed, 1);
    free(old);
    EXPECT_EQ(read(file("w/value")), "x");
}

TEST_F(InterfaceTest, InteriorNodesAndFamilies) {
    // Saving ./p/c makes ./p an interior node, which refuses a chr value with 1 but accepts a save
    // as a node again with no change.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./p/c", 0, 1, nullptr), 0);
    int changed = 0;
    EXPECT_EQ(nodeagent_node_save_chr(tree, "./p", 0, "x", &changed), 1);
    EXPECT_EQ(nodeagent_node_save_node(tree, "./p", 0, nullptr, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./p/c", 0, 0), 1);

    ASSERT_EQ(nodeagent_node_save_bool(tree, "./bo", 0, 1, nullptr), 0);
    // find_int_wd gives the default 33 for a bool node, so a format mismatch reads as a missing
    // value; find_or_save_int then stores 44 over it and returns 44.
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./bo", 0, 33), 33);
    EXPECT_EQ(nodeagent_node_find_or_save_int(tree, "./bo", 0, 44, nullptr), 44);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./bo", 0, 0), 44);

    // find_json yields the text "null" both for a missing node and for a value that fails to
    // parse, and only the parse failure is logged.
    char *j = nodeagent_node_find_json(tree, "./missing", 0);
    EXPECT_STREQ(j, "null");
    free(j);
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./nj", 0, "not json", nullptr), 0);
    j = nodeagent_node_find_json(tree, "./nj", 0);
    EXPECT_STREQ(j, "null");
    free(j);
    EXPECT_NE(log.text().find("Failed to parse JSON: "), std::string::npos);
    // The object is stored in json-c's spaced form; asking for it as an array returns null because
    // its top level is an object.
    ASSERT_EQ(dm_save_by_path_json(tree, "./js", 0, json_tokener_parse("{\"a\":[1,2]}"), nullptr), 0);
    EXPECT_EQ(read(file("js/value")), "{ \"a\": [ 1, 2 ] }");
    json_object *arr = dm_find_json_node_ck_typed(tree, 0, "./js", 0, json_type_array);
    EXPECT_EQ(arr, nullptr);

    // Owned paths are freed whatever the outcome (the sanitizer sees a leak otherwise).
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, strdup("./nothing"), 1, 5), 5);
    EXPECT_EQ(nodeagent_node_save_int(tree, strdup("./own"), 1, 5, nullptr), 0);
    EXPECT_EQ(nodeagent_node_save_int(tree, strdup("/bad"), 1, 5, nullptr), 1);
}

TEST_F(InterfaceTest, ListParentMakeAndRemove) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./l/a", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./l/b", 0, 2, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_node(tree, "./empty", 0, nullptr, nullptr), 0);
    // list_nodes returns a null-terminated array of child nodes; each child and then the array are
    // freed here, and the names go into a set because the order is not fixed.
    nodeagent_node_t **kids = nodeagent_list_nodes(tree, "./l", 0);
    ASSERT_NE(kids, nullptr);
    std::set<std::string> names;
    for (nodeagent_node_t **k = kids; *k; ++k) {
        names.insert((*k)->name);
        nodeagent_node_free(*k);
    }
    free(kids);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    nodeagent_node_t *e = nodeagent_node_find(tree, "./empty", 0);
    // The empty interior node has no sub nodes (null, not an empty array), reads as "" text, and a
    // top-level node has no parent.
    EXPECT_EQ(nodeagent_list_sub_nodes(e), nullptr);
    char *text = nodeagent_node_get_value_as_chr(e);
    EXPECT_STREQ(text, "");
    free(text);
    EXPECT_EQ(nodeagent_node_parent(e), nullptr);
    nodeagent_node_free(e);

    nodeagent_node_t *a = nodeagent_node_find(tree, "./l/a", 0);
    nodeagent_node_t *p = nodeagent_node_parent(a);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->path, "./l");
    nodeagent_node_free(p);
    nodeagent_node_free(a);

    // node_make builds a node in memory with a zero value and leaves the stored one alone, so
    // after the unsaved node is freed the find still reads 1.
    nodeagent_node_t *fresh = nodeagent_node_make(tree, "./l/a", NODE_FORMAT_INT);
    EXPECT_EQ(fresh->value.i, 0);
    nodeagent_node_free(fresh);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./l/a", 0, 0), 1);

    // Removal is not recursive: the interior node loses its files, the children stay.
    int removed = 0;
    // remove_by_path returns 1 and sets removed when it removed a node; a missing path returns 0
    // and leaves removed at 0.
    EXPECT_EQ(nodeagent_node_remove_by_path(tree, "./l", 0, &removed), 1);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(nodeagent_node_find(tree, "./l", 0), nullptr);
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./l/b", 0, 0), 2);
    removed = 0;
    EXPECT_EQ(nodeagent_node_remove_by_path(tree, "./nowhere", 0, &removed), 0);
    EXPECT_EQ(removed, 0);

    // The internal recursive removal takes the whole subtree.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./r/x/y", 0, 1, nullptr), 0);
    EXPECT_EQ(dm_node_remove_recursive(nodeagent_node_find(tree, "./r", 0), nullptr, nullptr), 0);
    EXPECT_FALSE(exists(file("r")));
}

// A recursive removal takes children before their parent, and when it is held back or fails between
// nodes what is left is whole: every node left has its descriptor and its parent, and the cache finds
// exactly the nodes the disk holds.
TEST_F(InterfaceTest, ARecursiveRemovalLeavesAWholeTree) {
    // These are the node folders at and below ./t; only the three leaves are saved in each round,
    // and t and t/a are made as their parents.
    const std::vector<std::string> paths = {"t", "t/a", "t/a/x", "t/a/y", "t/b"};
    struct row {
        const char *what;
        int allowed;   // removals the walk may make; -1 every one
        bool no_node;  // a folder that is no node inside ./t/a/x
        int rc;
        int left;        // node folders left at and below ./t; -1 not known (the listing order decides)
        bool top_asked;  // whether the walk came to ./t itself, after everything below it
    } rows[] = {
        {"all of it", -1, false, SUBTREE_REMOVED, 0, true},
        {"held back after two nodes", 2, false, SUBTREE_HELD_BACK, 3, false},
        {"held back at the node itself", 4, false, SUBTREE_HELD_BACK, 1, true},
        {"a folder that is no node", -1, true, SUBTREE_FAILED, -1, false},
    };
    // Each row rebuilds the tree, runs one limited removal, checks what is left, then clears ./t
    // with an unlimited removal so that the next row starts empty.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        for (const char *leaf : {"./t/a/x", "./t/a/y", "./t/b"})
            ASSERT_EQ(nodeagent_node_save_int(tree, leaf, 0, 1, nullptr), 0);
        if (r.no_node) {
            ASSERT_EQ(mkdir(file("t/a/x/no-node").c_str(), 0700), 0);
        }
        struct budget {
            int allowed, asked_top;
        } b{r.allowed, 0};
        // The walk asks before each removal, with top set only for ./t, which is counted in
        // asked_top. With allowed 2 the first two asks pass (2 to 1, 1 to 0) and the third fails,
        // so three of the five folders stay; allowed 4 passes the four nodes below and refuses
        // ./t, leaving one.
        auto next = [](void *arg, int top) -> int {
            auto *w = static_cast<budget *>(arg);
            w->asked_top += top;
            return w->allowed < 0 || w->allowed-- > 0;
        };
        EXPECT_EQ(dm_node_remove_recursive(nodeagent_node_find(tree, "./t", 0), next, &b), r.rc);
        const folders left = folders_below(root, "t");
        // folders_below splits the remaining folders into whole nodes and broken ones; the only
        // broken folder allowed is the planted one that is no node.
        EXPECT_EQ(left.broken, r.no_node ? std::vector<std::string>{"t/a/x/no-node"} : std::vector<std::string>{})
            << "the folder that is no node is all that is not a whole node";
        if (r.left >= 0) {
            EXPECT_EQ(left.nodes, static_cast<size_t>(r.left));
        }
        EXPECT_EQ(b.asked_top, r.top_asked ? 1 : 0);
        // Cache and disk must agree: a node is found exactly when its desc.xml exists.
        for (const auto &p : paths) {
            nodeagent_node_t *n = nodeagent_node_find(tree, ("./" + p).c_str(), 0);
            EXPECT_EQ(n != nullptr, exists(file(p + "/desc.xml"))) << p;
            nodeagent_node_free(n);
        }
        if (r.no_node) {
            // After the failure on the folder that is no node, the ancestors t, t/a and t/a/x keep
            // their descriptors; that folder is removed so that the closing full removal can
            // succeed.
            for (const char *kept : {"t", "t/a", "t/a/x"})
                EXPECT_TRUE(exists(file(std::string(kept) + "/desc.xml"))) << kept;
            ASSERT_EQ(rmdir(file("t/a/x/no-node").c_str()), 0);
        }
        ASSERT_EQ(dm_node_remove_recursive(nodeagent_node_find(tree, "./t", 0), nullptr, nullptr), SUBTREE_REMOVED);
        EXPECT_FALSE(exists(file("t")));
    }
}

TEST_F(InterfaceTest, RequiredFlagsOnFind) {
    ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED, "./e", 0, "x", nullptr), 0);
    // With mask 3 the log names the missing signature but not encryption, and find_ck returns
    // null; mask 5 is met by the encrypted node, so it is returned.
    EXPECT_EQ(nodeagent_node_find_ck(tree, "./e", 0, 3), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find("Node ./e must be signed"), std::string::npos);
    EXPECT_EQ(text.find("Node ./e must be encrypted"), std::string::npos);
    nodeagent_node_t *n = nodeagent_node_find_ck(tree, "./e", 0, 5);
    ASSERT_NE(n, nullptr);  // reading an encrypted node also flags it sensitive
    nodeagent_node_free(n);
}

}  // namespace
