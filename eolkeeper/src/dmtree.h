// Writing the device-management tree through the tree tool <home>/bin/treeforge, one node per run.
// The tool gets an argument vector (no shell); binary values reach it on standard input.
#pragma once

#include <string>

namespace eolk {

// A row of the key table: configuration key (matched as a prefix), node type, node path, flags.
struct TreeKey {
    const char *key;
    const char *type;
    const char *path;
    const char *flags;  // "" for none
};

// The first row whose key is a prefix of key, or nullptr.
const TreeKey *find_tree_key(const std::string &key);

// True for rows whose values are secret (flags E or S): they never reach the log.
bool secret_row(const TreeKey &row);

struct TreeHandle {
    std::string home;  // the tool is <home>/bin/treeforge
    std::string root;  // the tree root (empty: none configured)
};

// Writes value under key: 0 written (or the key unknown, logged), -1 without a root or when the
// tool cannot be run, else the tool's non-zero wait status.
int tree_write_key(const TreeHandle &tree, const std::string &key, const std::string &value);

// Writes value into the row's node unless the node already holds it (for binary rows: the bytes of
// the file named by value). The write's result, 0 when unchanged, -1 when the node cannot be read.
int tree_write_if_changed(const TreeHandle &tree, const TreeKey &row, const std::string &value);

// Reads the server URL node into out (at most 1023 bytes). 0, or -1 when the tool cannot be run.
int tree_read_server_url(const TreeHandle &tree, std::string &out);

// The fourth colon-separated field of a device id ("urn:vantrelli:device:<serial>"): runs of
// colons count as one separator, leading colons are skipped. False when there are fewer fields.
bool devid_serial(const std::string &devid, std::string &serial);

}  // namespace eolk
