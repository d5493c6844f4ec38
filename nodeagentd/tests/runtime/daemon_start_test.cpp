// Tree paths of the command line: "~" is the home directory of the process's user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "runtime/daemon_start.h"

namespace {

TEST(TreePath, TildeIsTheUsersHome) {
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    struct {
        std::string in, out;
    } cases[] = {
        {"~/trees/a", std::string(pw->pw_dir) + "/trees/a"},
        {"~", pw->pw_dir},
        {"/abs/~x", "/abs/~x"},
        {"rel/tree", "rel/tree"},
        {std::string(5000, 'a'), std::string(4095, 'a')},
    };
    for (const auto &c : cases) {
        char *p = expand_tree_path(c.in.c_str());
        EXPECT_EQ(p, c.out);
        free(p);
    }
}

}  // namespace
