// Node reads a package set-up would repeat, kept while it runs. A set-up reads some nodes several
// times (a version's stored base and manifest, the package's UseUADownload, the settings under
// ./DADiz), and removes the State root's DownloadId once per version; each repeat costs a node
// lookup. While a setup_reads_scope is open on this thread, these helpers answer a repeat from what
// was read or written before, and every engine write of such a node updates or drops the kept value.
// Outside a scope (and for another package than the scope's) every call reads the node.
// A rebuild opens one scope for the settings, so they are read once per rebuild instead of once per
// package or version; the settings are not written by a set-up.
#ifndef NODEAGENTD_ENGINE_SETUP_READS_H
#define NODEAGENTD_ENGINE_SETUP_READS_H

#include <string>

#include "engine/engine.h"

struct setup_reads_state;
struct rebuild_reads_state;

// Open for the length of one package set-up (nested scopes stack: the innermost one holds).
class setup_reads_scope {
public:
    explicit setup_reads_scope(const update_info *info);
    ~setup_reads_scope();
    setup_reads_scope(const setup_reads_scope &) = delete;
    setup_reads_scope &operator=(const setup_reads_scope &) = delete;

private:
    setup_reads_state *state_, *outer_;
};

// Open for the length of one rebuild of the update context.
class rebuild_reads_scope {
public:
    rebuild_reads_scope();
    ~rebuild_reads_scope();
    rebuild_reads_scope(const rebuild_reads_scope &) = delete;
    rebuild_reads_scope &operator=(const rebuild_reads_scope &) = delete;

private:
    rebuild_reads_state *state_, *outer_;
};

// ./DADiz/TmpDir ("" when unset; only a set value is kept, as finding the directory may set it).
std::string setup_tmp_dir(nodeagent_tree_t *tree);
// ./DADiz/Config/<name> as an integer, default def.
int setup_config_int(nodeagent_tree_t *tree, const char *path, int def);
// ./FUMO/<package>/Ext/UseUADownload, default false.
bool setup_package_ua_download(nodeagent_tree_t *tree, const char *package);
// The version's DownloadBase (new text or NULL).
char *setup_download_base(const download_binary *b);
// After the version's DownloadBase was saved as base (saved: the save succeeded) or found to hold it.
void setup_note_download_base(const download_binary *b, const char *base, bool saved);
// The version's ManifestJson array (a new reference or NULL).
struct json_object *setup_manifest(const download_binary *b);
// Drops what is kept of a version whose download nodes change (cleared, manifest saved).
void setup_forget_version(const update_info *info, const char *version);
// Saves the State root's DownloadId, or removes it for NULL; a removal of a DownloadId this set-up
// has already removed is skipped.
void setup_set_download_id(update_info *info, const char *id);
// The package's PkgVersion (new text or NULL): the value the open set-up has read, once it has
// noted the read (setup_note_pkg_version).
char *setup_pkg_version(nodeagent_tree_t *tree, const char *package);
void setup_note_pkg_version(const update_info *info);


// A node a set-up reads: a whole path, or a package directory and a name in it given by their parts
// (the escaped path is built only when the node is looked up, into a buffer of the thread, and a
// directory's path once per set-up).
struct node_at {
    enum kind_t : uint8_t { PATH, EXT, STATE, VERSION, DIFF };
    // A whole path (not explicit: a call may give a path where a node_at is asked for).
    node_at(const std::string &p) : kind(PATH), path(&p) {}
    // ./FUMO/<package>/Ext/<name>
    static node_at in_ext(const char *package, const char *name) { return node_at(EXT, package, nullptr, nullptr, name); }
    // The package's State root (state_path) /<name>
    static node_at in_state(const update_info *info, const char *name) {
        node_at at(STATE, info->package, nullptr, nullptr, name);
        at.info = info;
        return at;
    }
    // ./FUMO/<package>/Ext/Versions/<version>/<name>
    static node_at in_version(const char *package, const char *version, const char *name) {
        return node_at(VERSION, package, version, nullptr, name);
    }
    // ./FUMO/<package>/Ext/Versions/<version>/Diff/<base>/<name>
    static node_at in_diff(const char *package, const char *version, const char *base, const char *name) {
        return node_at(DIFF, package, version, base, name);
    }

    kind_t kind;
    const std::string *path = nullptr;
    const update_info *info = nullptr;
    const char *package = nullptr, *version = nullptr, *base = nullptr;
    const char *name = nullptr;  // one component, or a relative path such as "Error/State"

private:
    node_at(kind_t k, const char *p, const char *v, const char *b, const char *n)
        : kind(k), package(p), version(v), base(b), name(n) {}
};

// The node's whole path, in the thread's buffer: valid until the next call on this thread (use it at
// once, one per expression).
const char *setup_path(const node_at &at);

// Reads of a node of the open set-up's package: a node its listed directory has no name for is
// answered as missing without a lookup (while no directory of the tree was made or removed since
// the names were taken); every other read, and every read outside a set-up, looks the node up.
// Each answers as the tree function of its name does.
char *setup_find_chr(nodeagent_tree_t *tree, const node_at &at, int flags = 0);
struct json_object *setup_find_json(nodeagent_tree_t *tree, int flags, const node_at &at, int type);
int setup_find_bool_wd(nodeagent_tree_t *tree, const node_at &at, int def);
int setup_find_int_wd(nodeagent_tree_t *tree, const node_at &at, int def);
int64_t setup_find_int64_wd(nodeagent_tree_t *tree, const node_at &at, int64_t def);
off_t setup_find_offset_wd(nodeagent_tree_t *tree, const node_at &at, off_t def);
int setup_find_int(nodeagent_tree_t *tree, const node_at &at, int *out);
// A read looked up directly, without taking its directory's names first: for nodes every sound
// package has (Correlator, Type, a version's URL, ...) and for the only read of a directory, where
// taking the names costs more than it can save. Answers as nodeagent_node_find_chr.
char *find_direct_chr(nodeagent_tree_t *tree, const node_at &at);

#endif
