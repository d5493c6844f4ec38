// A request for a node whose holder never gives it back ends the process after 10 seconds, however
// many other locks of the tree come and go meanwhile.
#include <unistd.h>

#include <thread>

#include "core/thread_data.h"
#include "tree_fixture.h"

using namespace treetest;

namespace {

using LockWaitDeathTest = TreeTest;

TEST_F(LockWaitDeathTest, WaitingTenSecondsIsStatus30) {
    ASSERT_EQ(nodeagent_node_save_int(tree, "./held", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./busy", 0, 1, nullptr), 0);
    EXPECT_EXIT(
        {
            output_file = stderr;
            set_thread_name(strdup("keeper"), nullptr, 0);
            nodeagent_node_find(tree, "./held", 0);
            std::thread churn([&] {
                set_thread_name(strdup("churn"), nullptr, 0);
                for (;;) {
                    nodeagent_node_free(nodeagent_node_find(tree, "./busy", 0));
                    usleep(100 * 1000);
                }
            });
            std::thread waiter([&] {
                set_thread_name(strdup("waiter"), nullptr, 0);
                nodeagent_node_find(tree, "./held", 0);
            });
            waiter.join();
        },
        ::testing::ExitedWithCode(30),
        "Waited for 10 or over seconds to get node lock for held, owned by keeper, crashing");
}

}  // namespace
