// Node reads a package set-up would repeat, kept while it runs (see setup_reads.h).
#include "engine/setup_reads.h"

#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/alloc.h"
#include "tree/tree.h"

struct setup_reads_state {
    const update_info *info;
    bool download_id_removed = false;  // the State root's DownloadId removed, not saved since
    bool pkg_version_read = false;     // info->current_version holds PkgVersion
    std::optional<bool> ua_download;   // the package's UseUADownload
    struct version_reads {
        std::string version;
        std::optional<std::string> base;  // DownloadBase ("" stands for none only when base_null)
        bool base_null = false;
        bool manifest_known = false;
        json_object *manifest = nullptr;  // one reference held
    };
    std::vector<version_reads> versions;  // a few per package
    // Names of the package's directories as the node cache listed them, with the directory-change
    // generation they hold for.
    struct dir_names {
        std::string dir;
        std::string names;  // "/<name>/<name>/.../"
        uint64_t generation = 0;
        bool listed = false;
    };
    std::vector<dir_names> dirs;  // a few per package

    explicit setup_reads_state(const update_info *i) : info(i) {}
    ~setup_reads_state() {
        for (auto &v : versions)
            if (v.manifest)
                json_object_put(v.manifest);
    }
};

struct rebuild_reads_state {
    std::string tmp_dir;  // "" until read set
    std::vector<std::pair<std::string, int>> config;
};

namespace {

thread_local setup_reads_state *current_setup;
thread_local rebuild_reads_state *current_rebuild;

// The open scope of the package, or NULL.
setup_reads_state *scope_of(const char *package) {
    setup_reads_state *s = current_setup;
    return s && package && s->info->package && strcmp(s->info->package, package) == 0 ? s : nullptr;
}

setup_reads_state::version_reads *version_of(const download_binary *b, bool make) {
    setup_reads_state *s = scope_of(b->info->package);
    if (!s || !b->version)
        return nullptr;
    for (auto &v : s->versions)
        if (v.version == b->version)
            return &v;
    if (!make)
        return nullptr;
    s->versions.emplace_back();
    s->versions.back().version = b->version;
    return &s->versions.back();
}

}  // namespace

setup_reads_scope::setup_reads_scope(const update_info *info)
    : state_(new setup_reads_state(info)), outer_(current_setup) {
    current_setup = state_;
}

setup_reads_scope::~setup_reads_scope() {
    current_setup = outer_;
    delete state_;
}

rebuild_reads_scope::rebuild_reads_scope() : state_(new rebuild_reads_state), outer_(current_rebuild) {
    current_rebuild = state_;
}

rebuild_reads_scope::~rebuild_reads_scope() {
    current_rebuild = outer_;
    delete state_;
}

namespace {

void add_name(const char *name, size_t length, void *arg) {
    auto *names = static_cast<std::string *>(arg);
    names->append(name, length);
    *names += '/';
}

}  // namespace

bool setup_absent(nodeagent_tree_t *tree, const std::string &path) {
    setup_reads_state *s = current_setup;
    if (!s || s->info->tree != tree)
        return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    const std::string_view dir(path.data(), slash), name(path.data() + slash + 1, path.size() - slash - 1);
    setup_reads_state::dir_names *d = nullptr;
    for (auto &e : s->dirs)
        if (e.dir == dir)
            d = &e;
    if (!d) {
        if (s->dirs.size() >= 16)  // a package reads a few directories; more are not kept
            return false;
        s->dirs.emplace_back();
        d = &s->dirs.back();
        d->dir = dir;
    }
    if (!d->listed || d->generation != tree_dirs_generation(tree)) {
        d->names.assign(1, '/');
        d->listed = tree_listed_names(tree, d->dir.c_str(), add_name, &d->names, &d->generation) != 0;
        if (!d->listed)
            return false;
    }
    // names holds "/a/b/.../": the name is there when "/<name>/" is.
    for (size_t at = d->names.find(name); at != std::string::npos; at = d->names.find(name, at + 1))
        if (d->names[at - 1] == '/' && d->names[at + name.size()] == '/')
            return false;
    return true;
}

char *setup_find_chr(nodeagent_tree_t *tree, const std::string &path, int flags) {
    return setup_absent(tree, path) ? nullptr : nodeagent_node_find_chr_ck(tree, flags, path.c_str(), 0);
}

nodeagent_buf_t *setup_find_bin(nodeagent_tree_t *tree, const std::string &path) {
    return setup_absent(tree, path) ? nullptr : nodeagent_node_find_bin(tree, path.c_str(), 0);
}

json_object *setup_find_json(nodeagent_tree_t *tree, int flags, const std::string &path, int type) {
    return setup_absent(tree, path) ? nullptr
                                    : dm_find_json_node_ck_typed(tree, flags, path.c_str(), 0, static_cast<json_type>(type));
}

int setup_find_bool_wd(nodeagent_tree_t *tree, const std::string &path, int def) {
    return setup_absent(tree, path) ? def : nodeagent_node_find_bool_wd(tree, path.c_str(), 0, def);
}

int setup_find_int_wd(nodeagent_tree_t *tree, const std::string &path, int def) {
    return setup_absent(tree, path) ? def : nodeagent_node_find_int_wd(tree, path.c_str(), 0, def);
}

int64_t setup_find_int64_wd(nodeagent_tree_t *tree, const std::string &path, int64_t def) {
    return setup_absent(tree, path) ? def : nodeagent_node_find_int64_wd(tree, path.c_str(), 0, def);
}

off_t setup_find_offset_wd(nodeagent_tree_t *tree, const std::string &path, off_t def) {
    return setup_absent(tree, path) ? def : nodeagent_node_find_offset_wd(tree, path.c_str(), 0, def);
}

int setup_find_int(nodeagent_tree_t *tree, const std::string &path, int *out) {
    return setup_absent(tree, path) ? 1 : nodeagent_node_find_int(tree, path.c_str(), 0, out);
}

int setup_find_int64(nodeagent_tree_t *tree, const std::string &path, int64_t *out) {
    return setup_absent(tree, path) ? 1 : nodeagent_node_find_int64(tree, path.c_str(), 0, out);
}

std::string setup_tmp_dir(nodeagent_tree_t *tree) {
    rebuild_reads_state *r = current_rebuild;
    if (r && !r->tmp_dir.empty())
        return r->tmp_dir;
    std::string dir = take_text(nodeagent_node_find_chr(tree, "./DADiz/TmpDir", 0));
    if (r)
        r->tmp_dir = dir;
    return dir;
}

int setup_config_int(nodeagent_tree_t *tree, const char *path, int def) {
    rebuild_reads_state *r = current_rebuild;
    if (r)
        for (const auto &c : r->config)
            if (c.first == path)
                return c.second;
    const int value = nodeagent_node_find_int_wd(tree, path, 0, def);
    if (r)
        r->config.emplace_back(path, value);
    return value;
}

bool setup_package_ua_download(nodeagent_tree_t *tree, const char *package) {
    setup_reads_state *s = scope_of(package);
    if (s && s->ua_download)
        return *s->ua_download;
    const bool ua = setup_find_bool_wd(tree, package_path(package, "/Ext/UseUADownload"), 0);
    if (s)
        s->ua_download = ua;
    return ua;
}

char *setup_download_base(const download_binary *b) {
    if (auto *v = version_of(b, false); v && v->base)
        return v->base_null ? nullptr : f_strdup(v->base->c_str());
    char *stored = setup_find_chr(b->info->tree, version_path(b->info->package, b->version, "/DownloadBase"));
    setup_note_download_base(b, stored, true);
    return stored;
}

void setup_note_download_base(const download_binary *b, const char *base, bool saved) {
    auto *v = version_of(b, saved);
    if (!v)
        return;
    if (!saved) {
        v->base.reset();
        return;
    }
    v->base = base ? base : "";
    v->base_null = !base;
}

json_object *setup_manifest(const download_binary *b) {
    auto *v = version_of(b, true);
    if (v && v->manifest_known)
        return v->manifest ? json_object_get(v->manifest) : nullptr;
    json_object *manifest =
        setup_find_json(b->info->tree, 0, version_path(b->info->package, b->version, "/ManifestJson"), json_type_array);
    if (v) {
        v->manifest_known = true;
        v->manifest = manifest ? json_object_get(manifest) : nullptr;
    }
    return manifest;
}

void setup_forget_version(const update_info *info, const char *version) {
    setup_reads_state *s = scope_of(info->package);
    if (!s || !version)
        return;
    for (auto &v : s->versions) {
        if (v.version != version)
            continue;
        v.base.reset();
        if (v.manifest)
            json_object_put(v.manifest);
        v.manifest = nullptr;
        v.manifest_known = false;
    }
}

void setup_set_download_id(update_info *info, const char *id) {
    setup_reads_state *s = scope_of(info->package);
    if (s && s->info != info)
        s = nullptr;
    const std::string path = state_path(info, "/DownloadId");
    if (id) {
        nodeagent_node_save_chr(info->tree, path.c_str(), 0, id, nullptr);
        if (s)
            s->download_id_removed = false;
        return;
    }
    if (s && s->download_id_removed)
        return;
    nodeagent_node_remove_by_path(info->tree, path.c_str(), 0, nullptr);
    if (s)
        s->download_id_removed = true;
}

char *setup_pkg_version(nodeagent_tree_t *tree, const char *package) {
    if (setup_reads_state *s = scope_of(package); s && s->pkg_version_read)
        return s->info->current_version ? f_strdup(s->info->current_version) : nullptr;
    return nodeagent_node_find_chr(tree, package_path(package, "/PkgVersion").c_str(), 0);
}

void setup_note_pkg_version(const update_info *info) {
    if (setup_reads_state *s = scope_of(info->package); s && s->info == info)
        s->pkg_version_read = true;
}
