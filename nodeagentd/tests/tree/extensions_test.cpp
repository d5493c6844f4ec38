// Extension modules loaded in this process from a fixed set (see CMakeLists: orvix-client-ext.<n>.so
// links in the test's library path): version checks, hook lookup with an iterator, and the choice of
// secret operations.
#include <stdlib.h>

#include <string>

#include "tree_fixture.h"

using namespace treetest;

namespace {

using hook_fn = const char *(*)();

struct ExtensionTest : ::testing::Test {
    testsupport::log_capture log;
    void TearDown() override {
        release_extensions();
        unsetenv("ORVIX_CLIENT_EXTENSION_COUNT");
    }
};

TEST_F(ExtensionTest, LoadsCheckedModulesAndFindsHooksInOrder) {
    setenv("ORVIX_CLIENT_EXTENSION_COUNT", "7", 1);
    load_extensions();
    std::string text = log.text();
    EXPECT_NE(text.find("Extension count: 7"), std::string::npos);
    EXPECT_NE(text.find("Extensions: orvix-client-ext.0.so can not be loaded: "), std::string::npos);
    EXPECT_NE(text.find("API version different from 0x000f0000, disabling"), std::string::npos);
    EXPECT_NE(text.find("or version ((null)) were not provided by extension"), std::string::npos);

    int it = 0;
    std::string order;
    while (void *fn = get_ext_function("nodeagent_test_hook", &it))
        order += std::string(reinterpret_cast<hook_fn>(fn)()) + " ";
    EXPECT_EQ(order, "right decline wrap ");  // the wrong and the version-less module are never asked
    EXPECT_EQ(get_ext_function("nodeagent_no_such_hook", nullptr), nullptr);

    // The declining module is asked first; the wrapping one supplies the operations.
    nodeagent_secret_ops_t *ops = get_secret_ops();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(get_secret_ops(), ops);
    EXPECT_EQ(nodeagent_are_nodes_secured(), 1);
    nodeagent_buf_t *key = nodeagent_buf_add(nullptr, "0123456789abcdef0123456789abcdef", 32);
    nodeagent_buf_t *wrapped = ops->encrypt(ops, key);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->len, 40u);
    nodeagent_buf_t *back = ops->decrypt(ops, wrapped);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->data, back->len), "0123456789abcdef0123456789abcdef");
    for (auto *b : {key, wrapped, back})
        nodeagent_free_buf(b);
}

TEST_F(ExtensionTest, WithoutModulesNothingIsFound) {
    load_extensions();
    EXPECT_EQ(get_secret_ops(), nullptr);
    EXPECT_EQ(get_ext_function("nodeagent_test_hook", nullptr), nullptr);
    EXPECT_NE(log.text().find("Extension count: 0"), std::string::npos);
}

TEST(ExtensionDeathTest, CapitalisedHookNameIsAProgrammingError) {
    EXPECT_EXIT(
        {
            output_file = stderr;
            get_ext_function("Nodeagent_secret_ops_get", nullptr);
        },
        ::testing::ExitedWithCode(4), "starts with a capital letter - incorrect name used");
}

}  // namespace
