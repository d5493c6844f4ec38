// A fresh tree for the daemon's fuzz targets: log lines go to /dev/null, the tree's messaging runs on a
// transport that drops every send, and the directory goes when the process ends. `wipe` takes back what
// one input left, so that every input starts from the same tree.
#pragma once

#include <json-c/json.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <algorithm>
#include <set>
#include <vector>
#include <string>
#include <system_error>

#include "core/alloc.h"
#include "nodeagent_message.h"
#include "runtime/ws.h"
#include "session/report_queue.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"
#include "scratch_dir.h"

namespace fuzz_tree {

inline int discard(ws_instance *, json_object *envelope, bus_address *chain) {
    json_object_put(envelope);
    qm7bus_free_address(chain, 1);
    return 0;
}
inline void no_init(ws_instance *) {}
inline void no_stop() {}
inline const ws_transport_ops discard_ops = {discard, no_init, no_stop};

using fuzz_scratch::remove_at_exit;

// dir_template: a mkdtemp template ("/tmp/fuzz-…-XXXXXX"), changed in place. Aborts on failure.
inline nodeagent_tree_t *scratch_tree(char *dir_template) {
    output_file = fopen("/dev/null", "w");
    nodeagent_set_quiet(1);
    if (!mkdtemp(dir_template))
        abort();
    remove_at_exit(dir_template);
    nodeagent_tree_t *tree = dm_init(dir_template, 1);
    if (!tree)
        abort();
    ws_transport = &discard_ops;
    my_init(tree);
    return tree;
}

// Removes the node at rel (a path below the tree's directory, without "./") with everything below it,
// deepest first, through the store. A directory that lost its descriptor while it held children (what
// a non-recursive removal of an interior node leaves) is no node but holds nodes: it goes too, once
// emptied, through a record made for it.
inline void remove_subtree(nodeagent_tree_t *tree, const std::string &rel) {
    std::filesystem::path top = std::filesystem::path(tree->root) / rel;
    std::error_code ec;
    if (!std::filesystem::is_directory(top, ec))
        return;
    std::vector<std::string> dirs{rel};
    for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::end(it); ++it)
        if (it->is_directory())
            dirs.push_back(std::filesystem::relative(it->path(), tree->root).string());
    std::sort(dirs.begin(), dirs.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &d : dirs) {
        std::string path = "./" + d;
        nodeagent_node_t *node = nodeagent_node_find(tree, path.c_str(), 0);
        if (!node)
            node = nodeagent_node_make(tree, path.c_str(), NODE_FORMAT_NODE);
        if (node)
            nodeagent_node_remove(node);
    }
    if (std::filesystem::exists(top, ec))
        abort();  // the store could not take it back: no input may run on it
}

// Removes each root with every node below it, and the report queue's files. A removal that fails aborts:
// an input must never run on what an earlier one left (a finding would not reproduce from its file).
inline void wipe(nodeagent_tree_t *tree, std::initializer_list<const char *> roots) {
    for (const char *root : roots)
        remove_subtree(tree, std::string(root).substr(2));
    rq_unregister(tree);
    std::error_code ec;
    std::filesystem::remove_all(std::string(tree->root) + "/_report_queue", ec);
    if (ec)
        abort();
}

// The nodes a tree holds after a target's set-up (their directories): `restore` removes every node an
// input added since, so that each input meets the same nodes (values that an input rewrote in place are
// the target's own to reset).
class node_set {
  public:
    explicit node_set(nodeagent_tree_t *tree) : tree_(tree), known_(dirs()) {}
    void restore() {
        std::set<std::string> now = dirs();
        for (const std::string &rel : now) {
            if (known_.count(rel))
                continue;
            std::string parent = std::filesystem::path(rel).parent_path();
            if (!parent.empty() && !known_.count(parent))
                continue;  // goes with its new ancestor
            remove_subtree(tree_, rel);
        }
        wipe(tree_, {});
        for (const std::string &rel : dirs())
            if (!known_.count(rel))
                abort();  // a node of this input stayed
    }

  private:
    // Node directories below the root; the store's own entries ("_lock", "_tmp", …) start with '_'.
    std::set<std::string> dirs() const {
        std::set<std::string> out;
        std::filesystem::path root(tree_->root);
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
            if (it->path().filename().string().front() == '_') {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory())
                out.insert(std::filesystem::relative(it->path(), root).string());
        }
        return out;
    }
    nodeagent_tree_t *tree_;
    std::set<std::string> known_;
};

}  // namespace fuzz_tree
