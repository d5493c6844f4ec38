// treeforge: writes or reads one node of a device-management tree through the node store.
//   treeforge -t ROOT [-p] -W PATH [-N<flags>] -T <chr|int|bool|bin|node> -V <value|->
//   treeforge -t ROOT -W PATH -c
// Flag letters: V signed, E encrypted, S sensitive. "-V -" takes the value from standard input (at
// most the store's 16 MiB limit of a value).
// ROOT must exist; -p creates it (and missing parents, mode 0700) for a write.
// Exit status 0 when written or read; 1 when the tree or node cannot be used; 2 for bad arguments.
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/startup.h"
#include "nodeagent_node.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace {

int usage(const char *why) {
    fprintf(stderr, "treeforge: %s\n", why);
    fprintf(stderr,
            "usage: treeforge -t ROOT [-p] -W PATH [-N<flags>] -T <chr|int|bool|bin|node> -V <value|->\n"
            "       treeforge -t ROOT -W PATH -c\n"
            "  -p  create ROOT (and its missing parents, mode 0700) when it does not exist\n");
    return 2;
}

// Standard input as a value: at most the store's limit of a value file, so that an endless or huge
// input (a device, a FIFO that never ends, a big file) is refused instead of filling memory.
// 0, an errno value, or -1 when the input is larger than the limit.
int read_stdin(std::string &out) {
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(NODE_FILE_LIMIT))
        return -1;
    char buf[65536];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (static_cast<size_t>(n) > NODE_FILE_LIMIT - out.size())
            return -1;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool parse_int(const std::string &s, int64_t &v) {
    if (s.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long x = strtoll(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    v = x;
    return true;
}

bool parse_bool(const std::string &s, int &v) {
    if (strcasecmp(s.c_str(), "true") == 0 || s == "1") {
        v = 1;
        return true;
    }
    if (strcasecmp(s.c_str(), "false") == 0 || s == "0") {
        v = 0;
        return true;
    }
    return false;
}

int print_node(nodeagent_tree_t *tree, const char *path) {
    nodeagent_node_t *node = nodeagent_node_find(tree, path, 0);
    if (!node) {
        fprintf(stderr, "treeforge: no node at %s\n", path);
        return 1;
    }
    int rc = 0;
    nodeagent_node_format_t f = nodeagent_node_get_format(node);
    if (f == NODE_FORMAT_BIN || f == NODE_FORMAT_B64) {
        nodeagent_buf_t *b = nodeagent_node_get_bin(node);
        if (b && b->len && fwrite(b->data, 1, b->len, stdout) != b->len)
            rc = 1;
        nodeagent_free_buf(b);
    } else {
        char *text = nodeagent_node_get_value_as_chr(node);
        if (text && fputs(text, stdout) == EOF)
            rc = 1;
        free(text);
    }
    nodeagent_node_free(node);
    if (fflush(stdout) != 0)
        rc = 1;
    return rc;
}

}  // namespace

int treeforge_run(int argc, char **argv) {
    const char *root = nullptr, *path = nullptr, *type = nullptr, *value = nullptr, *flag_letters = "";
    bool read_mode = false, create_root = false;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "t:W:N:T:V:cp")) != -1) {
        switch (c) {
        case 't': root = optarg; break;
        case 'W': path = optarg; break;
        case 'N': flag_letters = optarg; break;
        case 'T': type = optarg; break;
        case 'V': value = optarg; break;
        case 'c': read_mode = true; break;
        case 'p': create_root = true; break;
        default: return usage("unknown option");
        }
    }
    if (optind != argc)
        return usage("unexpected argument");
    if (!root || !path)
        return usage("-t ROOT and -W PATH are required");
    if (!read_mode && (!type || !value))
        return usage("-T TYPE and -V VALUE are required to write");
    int flags = 0;
    for (const char *p = flag_letters; *p; ++p) {
        switch (*p) {
        case 'V': flags |= NODEAGENT_NODE_SIGNED; break;
        case 'E': flags |= NODEAGENT_NODE_ENCRYPTED; break;
        case 'S': flags |= NODEAGENT_NODE_SENSITIVE; break;
        default: return usage("flag letters are V (signed), E (encrypted) and S (sensitive)");
        }
    }
    if (check_node_path(nullptr, path))
        return usage("bad node path");
    nodeagent_node_format_t format = 0;
    if (!read_mode) {
        format = nodeagent_node_format_to_enum(type);
        if (format != NODE_FORMAT_CHR && format != NODE_FORMAT_INT && format != NODE_FORMAT_BOOL &&
            format != NODE_FORMAT_BIN && format != NODE_FORMAT_NODE)
            return usage("type is one of chr, int, bool, bin, node");
    }
    std::string text;
    if (!read_mode) {
        if (strcmp(value, "-") == 0) {
            const int err = read_stdin(text);
            if (err < 0) {
                fprintf(stderr, "treeforge: standard input is larger than a node value may be (%u bytes)\n",
                        NODE_FILE_LIMIT);
                return 1;
            }
            if (err) {
                fprintf(stderr, "treeforge: can not read standard input: %s\n", strerror(err));
                return 1;
            }
        } else {
            text = value;
        }
    }
    int64_t int_value = 0;
    int bool_value = 0;
    if (format == NODE_FORMAT_INT && !parse_int(text, int_value))
        return usage("value is not a decimal integer");
    if (format == NODE_FORMAT_BOOL && !parse_bool(text, bool_value))
        return usage("value is not a boolean (true, false, 1, 0)");
    if (format == NODE_FORMAT_CHR && memchr(text.data(), 0, text.size()))
        return usage("text value holds a NUL byte");

    // A root that does not exist is a mistyped path unless the caller asked for a new tree.
    struct stat st;
    if (stat(root, &st) != 0) {
        const int err = errno;
        if (err != ENOENT || read_mode || !create_root) {
            fprintf(stderr, "treeforge: tree root %s: %s%s\n", root, strerror(err),
                    err == ENOENT && !read_mode ? " (-p creates it)" : "");
            return 1;
        }
        char *copy = f_strdup(root);
        mkdirp(copy, 0700);
        free(copy);
    }
    nodeagent_tree_t *tree = nodeagent_tree_open(root);
    if (!tree) {
        fprintf(stderr, "treeforge: can not open tree %s: %s\n", root, strerror(errno));
        return 1;
    }
    int rc;
    if (read_mode) {
        rc = print_node(tree, path);
    } else {
        switch (format) {
        case NODE_FORMAT_CHR: rc = nodeagent_node_save_chr_ck(tree, flags, path, 0, text.c_str(), nullptr); break;
        case NODE_FORMAT_INT: rc = nodeagent_node_save_int64_ck(tree, flags, path, 0, int_value, nullptr); break;
        case NODE_FORMAT_BOOL: rc = nodeagent_node_save_bool_ck(tree, flags, path, 0, bool_value, nullptr); break;
        case NODE_FORMAT_NODE: rc = nodeagent_node_save_node_ck(tree, flags, path, 0, nullptr, nullptr); break;
        default: {
            nodeagent_buf_t buf{};
            nodeagent_buf_add(&buf, text.data(), text.size());
            rc = nodeagent_node_save_bin_ck(tree, flags, path, 0, &buf, nullptr);
            nodeagent_buf_wipe(&buf);
            nodeagent_free_buf(&buf);
        }
        }
        if (rc)
            fprintf(stderr, "treeforge: can not write %s (see the log above)\n", path);
    }
    if (nodeagent_tree_free(tree, nullptr) != 0)
        rc = 1;
    return rc;
}

int main(int argc, char **argv) {
    nodeagent_core_init();
    return treeforge_run(argc, argv);
}
