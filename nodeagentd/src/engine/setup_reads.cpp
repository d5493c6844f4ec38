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
        node_at::kind_t kind = node_at::PATH;  // with version and base: which directory (PATH: by dir)
        std::string version, base;
        std::string dir;    // the directory's path
        std::string names;  // "/<name>/<name>/.../"
        uint64_t generation = 0;
        bool listed = false;
    };
    std::vector<dir_names> dirs;  // a few per package

    explicit setup_reads_state(const update_info *i) : info(i) {
        versions.reserve(4);
        dirs.reserve(8);
    }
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

// The path of at's directory (not for PATH).
std::string dir_path(const node_at &at) {
    switch (at.kind) {
    case node_at::EXT: return package_path(at.package, "/Ext");
    case node_at::STATE: return state_path(at.info, nullptr);
    case node_at::VERSION: return version_path(at.package, at.version, nullptr);
    case node_at::DIFF: return take_text(diff_node_path(at.package, at.version, at.base, nullptr));
    case node_at::PATH: break;
    }
    return *at.path;
}

// The open set-up's record of at's directory, made when new (NULL outside a set-up of at's package
// in tree, or for a PATH without a directory; tree NULL: any tree, for the path alone).
setup_reads_state::dir_names *dir_of(nodeagent_tree_t *tree, const node_at &at) {
    setup_reads_state *s = current_setup;
    if (!s || (tree && s->info->tree != tree))
        return nullptr;
    std::string_view dir;
    if (at.kind == node_at::PATH) {
        const size_t slash = at.path->rfind('/');
        if (slash == std::string::npos || slash == 0)
            return nullptr;
        dir = std::string_view(at.path->data(), slash);
        for (auto &e : s->dirs)
            if (e.dir == dir)
                return &e;
    } else {
        if (!at.package || !s->info->package || strcmp(at.package, s->info->package) != 0 ||
            (at.kind == node_at::STATE && at.info != s->info))
            return nullptr;
        for (auto &e : s->dirs)
            if (e.kind == at.kind && (!at.version || e.version == at.version) && (!at.base || e.base == at.base))
                return &e;
    }
    if (s->dirs.size() >= 16)  // a package reads a few directories; more are not kept
        return nullptr;
    auto &d = s->dirs.emplace_back();
    d.kind = at.kind;
    if (at.version)
        d.version = at.version;
    if (at.base)
        d.base = at.base;
    d.dir = at.kind == node_at::PATH ? std::string(dir) : dir_path(at);
    return &d;
}

void take_names(const char *names, size_t length, void *arg) { static_cast<std::string *>(arg)->assign(names, length); }

// true when the open set-up's names of d's directory hold no name (d NULL: not known).
bool names_lack(nodeagent_tree_t *tree, setup_reads_state::dir_names *d, std::string_view name) {
    if (!d || name.empty() || name.find('/') != std::string_view::npos)
        return false;
    if (!d->listed || d->generation != tree_dirs_generation(tree)) {
        d->listed = tree_listed_names(tree, d->dir.c_str(), take_names, &d->names, &d->generation) != 0;
        if (!d->listed)
            return false;
    }
    // names holds "/a/b/.../": the name is there when "/<name>/" is.
    for (size_t at = d->names.find(name); at != std::string::npos; at = d->names.find(name, at + 1))
        if (d->names[at - 1] == '/' && d->names[at + name.size()] == '/')
            return false;
    return true;
}

thread_local std::string path_buffer;

// The path of the node named at.name in its directory, d when the set-up has listed it.
const char *name_path(const setup_reads_state::dir_names *d, const node_at &at) {
    if (d)
        path_buffer.assign(d->dir);
    else
        path_buffer.assign(dir_path(at));
    if (path_buffer.empty())
        return "";  // a refused directory (an empty name in it): "/<name>" would be another path
    path_buffer += '/';
    path_buffer += at.name;
    return path_buffer.c_str();
}

// The path to look up, or NULL when the open set-up knows that no node is there.
const char *resolve(nodeagent_tree_t *tree, const node_at &at) {
    setup_reads_state::dir_names *d = dir_of(tree, at);
    if (at.kind == node_at::PATH) {
        const size_t slash = at.path->rfind('/');
        return d && names_lack(tree, d, std::string_view(*at.path).substr(slash + 1)) ? nullptr : at.path->c_str();
    }
    if (names_lack(tree, d, at.name))
        return nullptr;
    return name_path(d, at);
}

}  // namespace

const char *setup_path(const node_at &at) {
    if (at.kind == node_at::PATH)
        return at.path->c_str();
    return name_path(dir_of(nullptr, at), at);
}

namespace {

// Runs a read of the node at `at` by its path, or answers `missing` when the set-up's names already
// tell that the node is not there.
template <typename T, typename Read>
T read_at(nodeagent_tree_t *tree, const node_at &at, T missing, Read read) {
    const char *path = resolve(tree, at);
    return path ? read(path) : missing;
}

}  // namespace

char *setup_find_chr(nodeagent_tree_t *tree, const node_at &at, int flags) {
    return read_at<char *>(tree, at, nullptr,
                           [&](const char *p) { return nodeagent_node_find_chr_ck(tree, flags, p, 0); });
}

char *find_direct_chr(nodeagent_tree_t *tree, const node_at &at) {
    return nodeagent_node_find_chr_ck(tree, 0, setup_path(at), 0);
}

json_object *setup_find_json(nodeagent_tree_t *tree, int flags, const node_at &at, int type) {
    return read_at<json_object *>(tree, at, nullptr, [&](const char *p) {
        return dm_find_json_node_ck_typed(tree, flags, p, 0, static_cast<json_type>(type));
    });
}

int setup_find_bool_wd(nodeagent_tree_t *tree, const node_at &at, int def) {
    return read_at(tree, at, def, [&](const char *p) { return nodeagent_node_find_bool_wd(tree, p, 0, def); });
}

int setup_find_int_wd(nodeagent_tree_t *tree, const node_at &at, int def) {
    return read_at(tree, at, def, [&](const char *p) { return nodeagent_node_find_int_wd(tree, p, 0, def); });
}

int64_t setup_find_int64_wd(nodeagent_tree_t *tree, const node_at &at, int64_t def) {
    return read_at(tree, at, def, [&](const char *p) { return nodeagent_node_find_int64_wd(tree, p, 0, def); });
}

off_t setup_find_offset_wd(nodeagent_tree_t *tree, const node_at &at, off_t def) {
    return read_at(tree, at, def, [&](const char *p) { return nodeagent_node_find_offset_wd(tree, p, 0, def); });
}

int setup_find_int(nodeagent_tree_t *tree, const node_at &at, int *out) {
    return read_at(tree, at, 1, [&](const char *p) { return nodeagent_node_find_int(tree, p, 0, out); });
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
    const bool ua = setup_find_bool_wd(tree, node_at::in_ext(package, "UseUADownload"), 0);
    if (s)
        s->ua_download = ua;
    return ua;
}

char *setup_download_base(const download_binary *b) {
    if (auto *v = version_of(b, false); v && v->base)
        return v->base_null ? nullptr : f_strdup(v->base->c_str());
    char *stored = setup_find_chr(b->info->tree, node_at::in_version(b->info->package, b->version, "DownloadBase"));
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
        setup_find_json(b->info->tree, 0, node_at::in_version(b->info->package, b->version, "ManifestJson"), json_type_array);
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
    if (!id && s && s->download_id_removed)
        return;
    const std::string path = state_path(info, "/DownloadId");
    if (id) {
        nodeagent_node_save_chr(info->tree, path.c_str(), 0, id, nullptr);
        if (s)
            s->download_id_removed = false;
        return;
    }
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
