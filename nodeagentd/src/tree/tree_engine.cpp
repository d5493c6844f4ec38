// Private keys held by TLS-library engines, with a per-tree cache of loaded engines. The engine
// interface has no replacement for hardware keys referenced by id, so it is used as it stands.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <stdlib.h>
#include <string.h>

#include <openssl/engine.h>
#include <openssl/ui.h>

#include <string>
#include <unordered_map>

#include "core/alloc.h"
#include "core/log.h"
#include "core/util.h"
#include "tree/engine_keys.h"
#include "tree/tree.h"

struct engine_key_cache {
    std::unordered_map<std::string, ENGINE *> by_id;
};

namespace {

int ui_reader(UI *ui, UI_STRING *uis) {
    if (UI_get_string_type(uis) != UIT_PROMPT)
        return 1;
    auto *src = static_cast<key_password_source *>(UI_get0_user_data(ui));
    if (!src || !src->get_password) {
        NA_LOG(LOG_ERROR, nullptr, "No password structure or function");
        return 0;
    }
    char *pw = src->get_password(src->context);
    if (!pw) {
        NA_LOG(LOG_ERROR, nullptr, "No password");
        return 0;
    }
    int rc = UI_set_result(ui, uis, pw);
    OPENSSL_cleanse(pw, strlen(pw));
    free(pw);
    return rc >= 0 ? 1 : 0;
}

// A dynamic engine is loaded only from inside the configured engine directory. Returns the module's
// resolved path, which is what gets loaded: the loader would search its own path for a name without
// a "/" and would follow a link swapped in after the check. Empty when refused.
std::string dynamic_path_allowed(const char *so_path) {
    if (!engine_directory || !*engine_directory)
        return {};
    char *real_dir = realpath(engine_directory, nullptr);
    char *real_so = realpath(so_path, nullptr);
    std::string allowed;
    if (real_dir && real_so) {
        size_t n = strlen(real_dir);
        if (strncmp(real_so, real_dir, n) == 0 && real_so[n] == '/')
            allowed = real_so;
    }
    free(real_dir);
    free(real_so);
    return allowed;
}

ENGINE *load_engine(const char *id) {
    ENGINE *e = nullptr;
    if (strncmp(id, "dynamic:", 8) == 0) {
        const char *so = id + 8;
        std::string real_so = dynamic_path_allowed(so);
        if (real_so.empty()) {
            NA_LOG(LOG_ERROR, nullptr, "Engine %s lies outside the engine directory", id);
            return nullptr;
        }
        e = ENGINE_by_id("dynamic");
        if (e && (!ENGINE_ctrl_cmd_string(e, "SO_PATH", real_so.c_str(), 0) ||
                  !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0))) {
            ENGINE_free(e);
            e = nullptr;
        }
    } else {
        e = ENGINE_by_id(id);
    }
    if (e && !ENGINE_set_default(e, 0xFFFF)) {
        ENGINE_free(e);
        e = nullptr;
    }
    return e;
}

}  // namespace

extern "C" {

EVP_PKEY *load_key_from_engine(nodeagent_tree_t *tree, const char *engine_id, const char *key_id,
                               key_password_source *password) {
    if (!tree || !engine_id || !key_id)
        return nullptr;
    NA_CHECK_PTHREAD(pthread_mutex_lock(&tree->ssl_engine_lock));
    obtain_tree_lock(tree);
    if (!tree->engines)
        tree->engines = new engine_key_cache();
    auto it = tree->engines->by_id.find(engine_id);
    ENGINE *e = it == tree->engines->by_id.end() ? nullptr : it->second;
    release_tree_lock(tree);
    if (!e) {
        e = load_engine(engine_id);
        if (!e) {
            dump_openssl_errors(tree);
            NA_LOG(LOG_ERROR, tree, "Failed to load/init engine %s", engine_id);
            NA_CHECK_PTHREAD(pthread_mutex_unlock(&tree->ssl_engine_lock));
            return nullptr;
        }
        obtain_tree_lock(tree);
        tree->engines->by_id.emplace(engine_id, e);
        release_tree_lock(tree);
    }
    EVP_PKEY *key = nullptr;
    UI_METHOD *ui = UI_create_method("nodeagent-key-ui");
    if (ui && UI_method_set_reader(ui, ui_reader) == 0 && ENGINE_init(e)) {
        key = ENGINE_load_private_key(e, key_id, ui, password);
        ENGINE_finish(e);
    }
    if (ui)
        UI_destroy_method(ui);
    if (!key) {
        dump_openssl_errors(tree);
        NA_LOG(LOG_ERROR, tree, "Failed to load key %s", key_id);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&tree->ssl_engine_lock));
    return key;
}

}  // extern "C"

// Releases every cached engine (node_lock held by the caller).
void tree_engines_release(nodeagent_tree_t *tree) {
    if (!tree->engines)
        return;
    for (auto &kv : tree->engines->by_id)
        ENGINE_free(kv.second);
    delete tree->engines;
    tree->engines = nullptr;
}
