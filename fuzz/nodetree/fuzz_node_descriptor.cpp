// A node directory holding any desc.xml (the input up to its first NUL) and any value file (the rest):
// reading it either loads a whole node or counts it as missing, and never reaches outside the tree.
// A part that is exactly "@dev-zero", "@fifo", "@dir" or "@huge" puts a link to /dev/zero, a FIFO, a
// directory or a 2 GiB sparse file in that file's place: the read must neither block nor grow.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "tree/node/node_internal.h"
#include "../driver/scratch_dir.h"

namespace {

struct fixture {
    std::string root;
    nodeagent_tree_t *tree = nullptr;
    fixture() {
        char tmpl[] = "/tmp/fuzz-node-XXXXXX";
        root = mkdtemp(tmpl);
        fuzz_scratch::remove_at_exit(root);
        std::string kek = root + "/kek";
        int fd = open(kek.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, "0123456789abcdef0123456789abcdef", 32) != 32)
            abort();
        close(fd);
        setenv("NODEAGENT_KEK_FILE", kek.c_str(), 1);
        nodeagent_set_quiet(1);
        std::string t = root + "/tree";
        mkdir(t.c_str(), 0700);
        mkdir((t + "/n").c_str(), 0700);
        tree = nodeagent_tree_open(t.c_str());
        if (!tree)
            abort();
        root = t;
    }
};

void clear(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        rmdir(path.c_str());
}

bool is(const uint8_t *data, size_t size, const char *tag) {
    return size == strlen(tag) && memcmp(data, tag, size) == 0;
}

void put(const std::string &path, const uint8_t *data, size_t size) {
    clear(path);
    int rc = 0;
    if (is(data, size, "@dev-zero")) {
        rc = symlink("/dev/zero", path.c_str());
    } else if (is(data, size, "@fifo")) {
        rc = mkfifo(path.c_str(), 0600);
    } else if (is(data, size, "@dir")) {
        rc = mkdir(path.c_str(), 0700);
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            abort();
        if (is(data, size, "@huge"))
            rc = ftruncate(fd, off_t(2) << 30);
        else if (size && write(fd, data, size) != static_cast<ssize_t>(size))
            rc = -1;
        close(fd);
    }
    if (rc != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fixture f;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t desc_len = nul ? static_cast<size_t>(nul - data) : size;
    put(f.root + "/n/desc.xml", data, desc_len);
    if (nul)
        put(f.root + "/n/value", nul + 1, size - desc_len - 1);
    else
        clear(f.root + "/n/value");
    nodeagent_tree_flush(f.tree);
    nodeagent_node_t *n = nodeagent_node_find(f.tree, "./n", 0);
    if (n) {
        if (strcmp(n->path, "./n") != 0 || !n->name || strcmp(n->name, "n") != 0 || n->format < 1 || n->format > 13)
            abort();
        char *text = nodeagent_node_get_value_as_chr(n);
        free(text);
        nodeagent_node_free(n);
    }
    return 0;
}
