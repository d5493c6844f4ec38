// The lower library (core, tree, crypto, HTTP layer) links alone, as the client library links it: of
// the ports upward it needs only free_context and the bus version, which such a program provides.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "nodeagent_node.h"
#include "tree/tree.h"

namespace {
int contexts_freed = 0;
}

extern "C" void free_context(nodeagent_tree_t *tree) {
    ++contexts_freed;
    tree->update_context = nullptr;
}

extern "C" const char *bus_library_version(void) { return "none"; }

namespace {

TEST(CoreWithoutEngine, TreeStoreRunsWithItsOwnFreeContext) {
    char dir[] = "/tmp/core-without-engine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    nodeagent_tree_t *tree = nodeagent_tree_open(dir);
    ASSERT_NE(tree, nullptr);
    int changed = 0;
    EXPECT_EQ(nodeagent_node_save_chr(tree, "./DevInfo/DevId", 0, "unit-1", &changed), 0);
    EXPECT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    EXPECT_EQ(contexts_freed, 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
