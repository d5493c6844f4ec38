/*
 * Builds the tree node paths and the log tag of a package's update records, url-encoding the
 * package, version and correlator before they enter a path. It also forwards the download file,
 * network offer and interface lookups of a download_binary to their tree-level functions, passing
 * the version's tree, package and version. The anonymous helpers let a record without info or
 * texts reach those calls as null values.
 */
#include "runtime/update_records.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "runtime/network_config.h"
#include "tree/tree.h"

namespace {

// Null is encoded as the empty text, and a null result of url_encode also gives an empty string;
// the encoder's buffer is freed once it has been copied.
std::string escaped(const char *text) {
    char *e = url_encode(text ? text : "");
    std::string s = e ? e : "";
    free(e);
    return s;
}

const char *or_null(const char *text) { return text ? text : "<null>"; }

// A version without info passes a null tree and package to the functions it calls.
nodeagent_tree_t *tree_of(const download_binary *version) { return version->info ? version->info->tree : nullptr; }
const char *package_of(const download_binary *version) { return version->info ? version->info->package : nullptr; }

}  // namespace

extern "C" char *version_node_path4(const char *package, const char *version, const char *suffix) {
    if (!version)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "version");
    if (!*version) {
        // No escaped form: "Versions//x" is "Versions/x" to the tree. NULL, which the tree refuses.
        NA_LOG(LOG_ERROR, nullptr, "Refusing node path with an empty name after ./FUMO/%s/Ext/Versions/",
               escaped(package).c_str());
        return nullptr;
    }
    return f_asprintf("./FUMO/%s/Ext/Versions/%s%s", escaped(package).c_str(), escaped(version).c_str(),
                      suffix ? suffix : "");
}

extern "C" char *state_node_path(const update_info *info, const char *leaf) {
    // The correlator segment appears only when a correlator is set: package "p", correlator "c"
    // and leaf "x" give "./FUMO/p/Ext/State/c/x", while no correlator and a null leaf give
    // "./FUMO/p/Ext/State".
    std::string corr = info->correlator ? "/" + escaped(info->correlator) : "";
    return f_asprintf("./FUMO/%s/Ext/State%s%s%s", escaped(info->package).c_str(), corr.c_str(), leaf ? "/" : "",
                      leaf ? leaf : "");
}

extern "C" char *package_log_tag(const update_info *info) {
    const char *corr = info->correlator;
    if (corr) {
        // Only the text after the last colon is kept, and only when it is not empty: "a:b:c" gives
        // "c", while "a:" stays whole.
        const char *colon = strrchr(corr, ':');
        if (colon && colon[1])
            corr = colon + 1;
    }
    return f_asprintf("<%s:%s#%s@%s>", or_null(info->package), or_null(info->target_version), or_null(info->campaign),
                      or_null(corr));
}

extern "C" char *temp_node_file(download_binary *version, const char *suffix, const char *file_name, int *changed) {
    // The reset comes first, so a refused name also reports no change.
    if (changed)
        *changed = 0;
    if (!file_name || !*file_name || strchr(file_name, '/') || strcmp(file_name, ".") == 0 ||
        strcmp(file_name, "..") == 0) {
        NA_LOG(LOG_ERROR, tree_of(version), "Refusing download file name %s", file_name ? file_name : "<null>");
        return nullptr;
    }
    // The name check runs before this one, so a bad name is refused with null even when the
    // version is missing.
    if (!version->version)
        NA_LOG(LOG_FATAL(4), tree_of(version), "Assertion %s failed", "version");
    return temp_node_file_for(tree_of(version), package_of(version), version->version, suffix, file_name, changed);
}

extern "C" json_object *get_network_interfaces_json(download_binary *version) {
    if (!version->version)
        NA_LOG(LOG_FATAL(4), tree_of(version), "Assertion %s failed", "version");
    return get_network_interfaces_json_for(tree_of(version), package_of(version), version->version);
}

extern "C" char *get_download_interface(download_binary *version) {
    if (!version->version)
        NA_LOG(LOG_FATAL(4), tree_of(version), "Assertion %s failed", "version");
    return get_download_interface_for(tree_of(version), package_of(version), version->version);
}
