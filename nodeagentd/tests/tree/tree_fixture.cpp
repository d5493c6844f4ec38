/*
 * Gives the tests small readers and writers of files under the tree, a walk that sorts node
 * folders into whole and broken ones, and a fixed key-encryption key. TreeTest::SetUp creates the
 * tree directory inside the test's temporary directory, installs the key, sets the node cache size
 * and tree-call logging, and opens the tree. TearDown frees it and resets the globals a test may
 * have changed, so the next test starts the same way.
 */
#include "tree_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace treetest {

std::string read(const std::string &path) { return testsupport::read_file(path); }

// lstat, not stat, so a symlink counts as existing even when its target does not.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A missing path leaves st zeroed and yields 0; the mask drops the type bits, so a directory of
// mode 040700 gives 0700.
mode_t mode_of(const std::string &path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The mode only applies when open creates the file; an existing file is truncated and keeps its
// mode.
void write(const std::string &path, const std::string &bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

folders folders_below(const std::string &root, const std::string &rel) {
    folders out;
    if (!rel.empty() && !exists(root + "/" + rel))
        return out;
    // Depth-first walk over a stack; a folder is whole only if it has desc.xml and its parent was
    // whole, so a folder below a broken one is broken too.
    std::vector<std::pair<std::string, bool>> todo{{rel, true}};  // a folder, whether its parent is whole
    while (!todo.empty()) {
        auto [dir, parent_whole] = todo.back();
        todo.pop_back();
        const std::string full = dir.empty() ? root : root + "/" + dir;
        const bool whole = dir.empty() || (parent_whole && exists(full + "/desc.xml"));
        if (whole && !dir.empty())
            ++out.nodes;
        else if (!whole)
            out.broken.push_back(dir);
        std::error_code ec;
        // The error_code overload makes an unreadable folder yield no entries instead of throwing.
        for (const auto &e : std::filesystem::directory_iterator(full, ec)) {
            const std::string name = e.path().filename().string();
            if (e.is_directory() && !e.is_symlink() && !(dir.empty() && name[0] == '_'))
                todo.push_back({dir.empty() ? name : dir + "/" + name, whole});
        }
    }
    return out;
}

void install_kek(const std::string &dir) {
    std::string kek;
    for (int i = 0; i < 32; ++i)
        kek += static_cast<char>(0xA0 + i);
    std::string path = dir + "/kek.bin";
    write(path, kek, 0600);
    // Needed when kek.bin already existed, since write keeps an existing file's mode.
    chmod(path.c_str(), 0600);
    setenv("NODEAGENT_KEK_FILE", path.c_str(), 1);
    kek_forget();
}


void TreeTest::SetUp() {
    root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    install_kek(dir.path);
    node_cache_size = 5000;
    log_tree_calls = 0;
    tree = nodeagent_tree_open(root.c_str());
    ASSERT_NE(tree, nullptr);
}

// Tests that free the tree themselves set it to nullptr, so it is not freed twice here.
void TreeTest::TearDown() {
    if (tree) {
        EXPECT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    }
    tree = nullptr;
    log_tree_calls = 0;
    node_save_fault_hook = nullptr;
}

void TreeTest::reopen() {
    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0);
    tree = nodeagent_tree_open(root.c_str());
    ASSERT_NE(tree, nullptr);
}

}  // namespace treetest
