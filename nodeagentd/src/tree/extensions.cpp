// Extension modules: "orvix-client-ext.<n>.so" for n below ORVIX_CLIENT_EXTENSION_COUNT, loaded
// before anything else runs, checked for the interface version, searched for hooks by name; the
// secret operations are chosen once, at their first use.
#include <ctype.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "core/alloc.h"
#include "core/log.h"
#include "tree/node/node_internal.h"

namespace {

// Handles of the modules that passed the version check, in load order. get_ext_function searches
// them in this order, and release_extensions closes them.
std::vector<void *> extensions;
std::mutex secret_mutex;
// Set at the first get_secret_ops call even when no module supplies operations, so the search runs
// once until release_extensions clears it.
bool secret_selected = false;
nodeagent_secret_ops_t *secret_ops = nullptr;

}  // namespace

extern "C" {

void load_extensions(void) {
    const char *env = getenv("ORVIX_CLIENT_EXTENSION_COUNT");
    // atoi gives 0 for non-numeric text, so an unset or unreadable count loads nothing.
    int count = env ? atoi(env) : 0;
    NA_LOG(LOG_INFO, nullptr, "Extension count: %d", count);
    if (count <= 0)
        return;
    for (int i = 0; i < count; ++i) {
        char *name = f_asprintf("orvix-client-ext.%d.so", i);
        // RTLD_NOW resolves every symbol at load, so a module with an unresolved dependency fails
        // here rather than at a later call.
        void *h = dlopen(name, RTLD_NOW);
        if (!h) {
            const char *err = dlerror();
            NA_LOG(LOG_ERROR, nullptr, "Extensions: %s can not be loaded: %s", name, err ? err : "?");
            free(name);
            continue;
        }
        NA_LOG(LOG_INFO, nullptr, "Loading extension %p from %s", h, name);
        free(name);
        auto api_fn = reinterpret_cast<nodeagent_get_extension_api_version_fn>(
            dlsym(h, "nodeagent_get_extension_api_version"));
        auto ver_fn =
            reinterpret_cast<nodeagent_get_extension_version_fn>(dlsym(h, "nodeagent_get_extension_version"));
        const char *api = api_fn ? api_fn() : nullptr;
        const char *ver = ver_fn ? ver_fn() : nullptr;
        // Both version hooks must exist and return text; a module lacking either is closed and
        // skipped.
        if (!api || !ver) {
            NA_LOG(LOG_ERROR, nullptr,
                   "Extension: %p: either API version (%s) or version (%s) were not provided by extension", h,
                   api ? api : "(null)", ver ? ver : "(null)");
            dlclose(h);
            continue;
        }
        NA_LOG(LOG_INFO, nullptr, "Extension %p API version %s, version %s", h, api, ver);
        if (strcmp(api, NODEAGENT_EXTENSION_API_VERSION) != 0) {
            NA_LOG(LOG_ERROR, nullptr, "Extension %p API version different from %s, disabling", h,
                   NODEAGENT_EXTENSION_API_VERSION);
            dlclose(h);
            continue;
        }
        extensions.push_back(h);
    }
}

void release_extensions(void) {
    {
        // The secret operations are released before any module is closed, because the release
        // function pointer was obtained from a module.
        std::lock_guard<std::mutex> g(secret_mutex);
        if (secret_ops) {
            if (secret_ops->release)
                secret_ops->release(secret_ops);
            free(secret_ops);
        }
        secret_ops = nullptr;
        // Cleared so that a later get_secret_ops searches the modules again.
        secret_selected = false;
    }
    for (void *h : extensions)
        if (dlclose(h) != 0)
            NA_LOG(LOG_ERROR, nullptr, "Error releasing extension %p", h);
    extensions.clear();
}

void *get_ext_function(const char *name, int *iterator) {
    if (name && isupper(static_cast<unsigned char>(name[0])))
        NA_LOG(LOG_FATAL(4), nullptr,
               "Requesting extension name %s that starts with a capital letter - incorrect name used?", name);
    // iterator lets a caller resume after the last hit. With the hook in modules 0 and 2,
    // successive calls set *iterator to 1, then 3, then leave it at 3 and return NULL.
    int start = iterator ? *iterator : 0;
    for (size_t i = static_cast<size_t>(start < 0 ? 0 : start); i < extensions.size(); ++i) {
        void *fn = dlsym(extensions[i], name);
        if (fn) {
            if (iterator)
                *iterator = static_cast<int>(i + 1);
            if (debug)
                NA_LOG(LOG_INFO, nullptr, "Returning %p for extension %s", fn, name);
            return fn;
        }
    }
    if (iterator)
        *iterator = static_cast<int>(extensions.size());
    return nullptr;
}

nodeagent_secret_ops_t *get_secret_ops(void) {
    std::lock_guard<std::mutex> g(secret_mutex);
    if (secret_selected)
        return secret_ops;
    secret_selected = true;
    int it = 0;
    // Modules offering the hook are asked in order. The first that fills ops and returns 0 is
    // kept, and each refused attempt frees its buffer.
    while (void *fn = get_ext_function("nodeagent_secret_ops_get", &it)) {
        auto *ops = static_cast<nodeagent_secret_ops_t *>(f_malloc(sizeof(nodeagent_secret_ops_t)));
        if (reinterpret_cast<nodeagent_secret_ops_get_fn>(fn)(ops) == 0) {
            secret_ops = ops;
            break;
        }
        free(ops);
    }
    return secret_ops;
}

}  // extern "C"
