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
    const bool ua = nodeagent_node_find_bool_wd(tree, package_path(package, "/Ext/UseUADownload").c_str(), 0, 0);
    if (s)
        s->ua_download = ua;
    return ua;
}

char *setup_download_base(const download_binary *b) {
    if (auto *v = version_of(b, false); v && v->base)
        return v->base_null ? nullptr : f_strdup(v->base->c_str());
    char *stored = nodeagent_node_find_chr(b->info->tree,
                                           version_path(b->info->package, b->version, "/DownloadBase").c_str(), 0);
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
        dm_find_json_node_ck_typed(b->info->tree, 0,
                                   version_path(b->info->package, b->version, "/ManifestJson").c_str(), 0,
                                   json_type_array);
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
