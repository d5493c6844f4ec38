// Fixture of the tree-store tests: a fresh tree directory with its own key-encryption key, the log
// captured, and small readers of the files on disk.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support.h"
#include "core/alloc.h"
#include "core/options.h"
#include "nodeagent_node.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace treetest {

std::string read(const std::string &path);
bool exists(const std::string &path);
mode_t mode_of(const std::string &path);
void write(const std::string &path, const std::string &bytes, mode_t mode = 0600);
// The node folders at and below rel (a folder of the tree at root, "" for its top; the store's own
// "_" folders at the top left out): how many are whole nodes, and those that are not: a folder without
// its descriptor, or one below a folder without one.
struct folders {
    size_t nodes = 0;
    std::vector<std::string> broken;
};
folders folders_below(const std::string &root, const std::string &rel);
// Writes 32 fixed bytes as the key-encryption key and points NODEAGENT_KEK_FILE at it.
void install_kek(const std::string &dir);


struct TreeTest : ::testing::Test {
    testsupport::temp_dir dir;
    std::string root;
    testsupport::log_capture log;
    nodeagent_tree_t *tree = nullptr;

    void SetUp() override;
    void TearDown() override;
    void reopen();  // frees and opens the tree again (cache empty)
    std::string file(const std::string &rel) const { return root + "/" + rel; }
};

}  // namespace treetest
