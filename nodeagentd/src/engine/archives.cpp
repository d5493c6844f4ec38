// Downloaded archives: the signature check of a version's archive with its manifest stored in the tree,
// and the clean-up of downloaded files.
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <json-c/json.h>
#include <libxml/parser.h>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/update_message.h"
#include "core/util.h"
#include "core/xml2json.h"
#include "crypto/nac_keys.h"
#include "crypto/zip_verify.h"
#include "engine/engine.h"
#include "engine/setup_reads.h"
#include "nodeagent_ext.h"
#include "nodeagent_http.h"
#include "runtime/update_records.h"
#include "session/server_account.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace {

nodeagent_tree_t *tree_of(const download_binary *b) { return b->info->tree; }

// Reports a download failure with update message 17 carrying text, and returns 1 so callers can
// return its result directly.
int archive_failure(download_binary *b, const char *reason, const char *text) {
    pui_download_failure(reason, b, make_update_message(17, text));
    return 1;
}

// The module's check of the signer, adapted to the archive check.
int module_signer_check(void *data, const certificate_chain_t *signer, char **error) {
    // data is the module's signing-certificate check, passed through verify_zip_file's opaque
    // pointer; it is cast back and called with the same signer and error arguments.
    return reinterpret_cast<nodeagent_verify_signing_certificate_fn>(data)(signer, error);
}

// Whether path names a file inside the tree's temporary directory: the directory part is resolved, the
// file itself is not followed.
bool inside_temp_dir(nodeagent_tree_t *tree, const char *path) {
    char *temp = tree_temp_dir(tree);
    char temp_real[PATH_MAX], dir_real[PATH_MAX];
    bool ok = false;
    // Splits at the last slash: "/tmp/na/x.zip" gives dir "/tmp/na" and base "x.zip", and "/x"
    // gives dir "/". A path without a slash, or with an empty, "." or ".." base, never counts as
    // inside.
    std::string dir = path, base;
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
        base = dir.substr(slash + 1);
        dir = slash ? dir.substr(0, slash) : "/";
    }
    // Both directories go through realpath, so symlinks and ".." in them are resolved before the
    // compare; a failing realpath leaves the answer false.
    if (temp && slash != std::string::npos && !base.empty() && base != "." && base != ".." &&
        realpath(temp, temp_real) && realpath(dir.c_str(), dir_real))
        ok = strcmp(temp_real, dir_real) == 0;
    free(temp);
    return ok;
}

// Whether a version's DownloadFile already holds "<temporary directory>/<file name>" (the directory as
// tree_temp_dir gives it when ./DADiz/TmpDir is set); a file name that could leave the directory never
// matches.
bool download_file_unchanged(nodeagent_tree_t *tree, const char *stored, const char *file_name) {
    // Only a plain file name can match: an empty name, one containing a slash, "." and ".." are
    // refused at once.
    if (!*file_name || strchr(file_name, '/') || strcmp(file_name, ".") == 0 || strcmp(file_name, "..") == 0)
        return false;
    std::string dir = setup_tmp_dir(tree);
    if (dir.empty())
        return false;
    // Trailing slashes are dropped, but a lone "/" is kept. Example: dir "/var/tmp/" becomes
    // "/var/tmp", and stored "/var/tmp/nav-1.x" matches file name "nav-1.x".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const size_t n = dir.size();
    return strncmp(stored, dir.c_str(), n) == 0 && stored[n] == '/' && strcmp(stored + n + 1, file_name) == 0;
}

}  // namespace

extern "C" {

int save_manifest(download_binary *b, const char *manifest_xml) {
    // xmlReadMemory takes an int length, so the length is capped at INT_MAX. XML_PARSE_NONET keeps
    // the parser from loading anything over the network, and the other two flags silence libxml's
    // error and warning output.
    const int length = manifest_xml ? static_cast<int>(strnlen(manifest_xml, INT_MAX)) : 0;
    xmlDocPtr doc = manifest_xml ? xmlReadMemory(manifest_xml, length, "manifest.xml", nullptr,
                                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)
                                 : nullptr;
    // A NULL manifest and a text that does not parse both fail as manifest integrity, with message
    // 18.
    if (!doc) {
        pui_download_failure("manifest integrity", b, make_update_message(18));
        return 1;
    }
    json_object *json = xml2json(reinterpret_cast<xmlNodePtr>(doc));
    xmlFreeDoc(doc);
    // A check-only download converts the manifest but stores nothing, so the tree is not written.
    if (b->flags & DB_CHECK_ONLY) {
        if (json)
            json_object_put(json);
        return 0;
    }
    // If the conversion gives no JSON, the text "null" is stored; the version's setup state is
    // forgotten before the save.
    const char *text = json ? json_object_to_json_string_ext(json, JSON_C_TO_STRING_PLAIN) : "null";
    setup_forget_version(b->info, b->version);
    const int rc = nodeagent_node_save_json(tree_of(b), version_path(b->info->package, b->version, "/ManifestJson").c_str(),
                                            0, text, nullptr);
    if (json)
        json_object_put(json);
    if (rc != 0) {
        pui_download_failure("can not save manifest", b, make_update_message(19));
        return 1;
    }
    return 0;
}

int verify_zip(download_binary *b) {
    nodeagent_tree_t *tree = tree_of(b);
    // The extension functions may be absent; each is looked up by name and used only when found.
    auto obtain = reinterpret_cast<nodeagent_obtain_auth_material_fn>(
        get_ext_function("nodeagent_obtain_auth_material", nullptr));
    auto check = reinterpret_cast<nodeagent_verify_signing_certificate_fn>(
        get_ext_function("nodeagent_verify_signing_certificate", nullptr));
    char *server_id = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0);
    if (!server_id)
        return archive_failure(b, "server ID check", "No server ID");
    certificate_chain_t *chain = nullptr;
    uint32_t operations = 0;
    // The module supplies the trust chain only if it reports a nonzero operations mask back;
    // otherwise the chain comes from the PEM file of the server account's signature CA bundle
    // node. from_module also decides how the chain is released below.
    if (obtain) {
        operations = NODEAGENT_AUTH_TRUST;
        obtain(tree, server_id, 1, &operations, nullptr, &chain, nullptr);
    }
    const bool from_module = obtain && operations != 0;
    int result = 1;
    if (!from_module) {
        chain = nullptr;
        const std::string bundle = server_account_string(server_id, "AppAuth", "SigCABundle");
        nodeagent_node_t *node = nodeagent_node_find_ck(tree, bundle.c_str(), 0, NODEAGENT_NODE_SIGNED);
        if (!node) {
            free(server_id);
            return archive_failure(b, "CA check", "No signature CA node?");
        }
        std::string file = nodeagent_node_get_value_file(node) ? nodeagent_node_get_value_file(node) : "";
        nodeagent_node_free(node);
        if (PEM_to_chain(file.c_str(), &chain) != 0) {
            free(server_id);
            char *text = f_asprintf("Could not load trust bundle from %s", file.c_str());
            archive_failure(b, "loading trust bundle", text);
            free(text);
            return 1;
        }
    }
    free(server_id);
    char *manifest = nullptr, *error = nullptr;
    // A missing file path is passed as an empty text. When the module's check is present it
    // replaces the built-in signer checks; otherwise NULL selects the built-in ones.
    const int rc = verify_zip_file(b->file ? b->file : "", chain, check ? module_signer_check : nullptr,
                                   reinterpret_cast<void *>(check), &manifest, &error);
    // The manifest is required, so success without one is still a failure; result stays 1 on every
    // path except a saved manifest.
    if (rc == 0 && !manifest) {
        archive_failure(b, "manifest presence", "No manifest was returned from verification");
    } else if (rc == 0) {
        result = save_manifest(b, manifest);
    } else if (error) {
        archive_failure(b, "zip error", error);
    } else {
        char *text = f_asprintf("verify_zip_file failed without error message : %d", rc);
        archive_failure(b, "zip error consistency", text);
        free(text);
    }
    free(manifest);
    free(error);
    auto release = reinterpret_cast<nodeagent_free_auth_material_fn>(
        get_ext_function("nodeagent_free_auth_material", nullptr));
    // The chain is released by whoever provided it: the module's release function, or
    // free_certificate_chain for a bundle loaded here.
    if (from_module) {
        if (release)
            release(operations, nullptr, chain, nullptr);
    } else {
        free_certificate_chain(chain);
    }
    return result;
}

int clear_download_ver(update_info *info, const char *version, const char *reason) {
    nodeagent_tree_t *tree = info->tree;
    PKG_LOG(LOG_INFO, info, "Clearing download of %s: %s", version, reason);
    setup_forget_version(info, version);
    // These leaves are removed for the version. The DownloadFile node itself is kept, and only its
    // file is deleted.
    for (const char *leaf : {"/ETag", "/DownloadLen", "/IsDownloaded", "/DownloadBase"})
        nodeagent_node_remove_by_path(tree, version_path(info->package, version, leaf).c_str(), 0, nullptr);
    // Every binary of this package with the same version loses its downloaded mark, not only the
    // caller's.
    for (int32_t i = 0; i < info->binary_count; ++i)
        if (info->binaries[i]->version && strcmp(info->binaries[i]->version, version) == 0)
            info->binaries[i]->flags &= static_cast<uint8_t>(~DB_DOWNLOADED);
    const std::string node_path = version_path(info->package, version, "/DownloadFile");
    nodeagent_node_t *node = nodeagent_node_find(tree, node_path.c_str(), 0);
    // No DownloadFile node means there is no file to remove, which counts as success.
    if (!node) {
        NA_LOG(LOG_DEBUG, tree, "No file node for %s", node_path.c_str());
        return 0;
    }
    char *file = nodeagent_node_get_value_chr(node);
    nodeagent_node_free(node);
    int result = 0;
    // An empty path is treated as no file. The result is 1 only when the file lies outside the
    // temporary directory or unlink fails with anything but ENOENT; a file that is already missing
    // counts as removed.
    if (file && *file) {
        if (!inside_temp_dir(tree, file)) {
            // Only the tree's own download files are removed; a path from elsewhere is left alone.
            NA_LOG(LOG_ERROR, tree, "Not removing %s for version %s, out of %s: not in the temporary directory", file,
                   version, node_path.c_str());
            result = 1;
        } else if (unlink(file) != 0 && errno != ENOENT) {
            const int err = errno;
            char *what = f_asprintf("%s for version %s, out of %s", file, version, node_path.c_str());
            NA_LOG(LOG_ERROR, tree, "Error removing %s - %s (%d)", what, strerror(err), err);
            free(what);
            result = 1;
        } else {
            NA_LOG(LOG_DEBUG, tree, "Unlinked %s", file);
        }
    }
    free(file);
    return result;
}

int reset_download(download_binary *b, const char *reason) {
    // The caller's binary loses its mark directly, even when it is not among the info's binaries;
    // the version info is then published with the cleared state.
    b->flags &= static_cast<uint8_t>(~DB_DOWNLOADED);
    const int r = clear_download_ver(b->info, b->version, reason);
    pui_update_version_info(b);
    return r;
}

void clean_downloaded_files(update_info *info, const char *keep_version, json_object *keep_list) {
    nodeagent_tree_t *tree = info->tree;
    // A keep list that is not an array is logged and ignored, so only keep_version is then spared.
    if (keep_list && !json_object_is_type(keep_list, json_type_array)) {
        NA_LOG(LOG_ERROR, tree, "Removal exception name list is not an array : %s", json_object_to_json_string_ext(keep_list, JSON_C_TO_STRING_PLAIN));
        keep_list = nullptr;
    }
    nodeagent_node_t **versions =
        nodeagent_list_nodes(tree, package_path(info->package, "/Ext/Versions").c_str(), 0);
    NA_LOG(LOG_DEBUG, tree, "Attempting to clean up files for package %s, except for %s and %s, versions found?=%s",
           info->package, keep_version ? keep_version : "<null>",
           keep_list ? json_object_to_json_string_ext(keep_list, JSON_C_TO_STRING_PLAIN) : "<null>", versions ? "YES" : "NO");
    // Version names are copied before the nodes are freed, since they are used after the list is
    // gone.
    std::vector<std::string> names;
    for (nodeagent_node_t **v = versions; v && *v; ++v) {
        if (const char *name = nodeagent_node_get_name(*v))
            names.emplace_back(name);
        nodeagent_node_free(*v);
    }
    free(versions);
    for (const auto &v : names) {
        NA_LOG(LOG_DEBUG, tree, "Checking whether to delete temp files for version %s", v.c_str());
        // Example: versions 1.0, 2.0 and 3.0 with keep_version "2.0" and keep list ["3.0"] clear
        // only 1.0.
        if ((keep_version && v == keep_version) || (keep_list && json_array_has_str(keep_list, v.c_str())))
            continue;
        NA_LOG(LOG_DEBUG, tree, "YES, shall delete temp files");
        clear_download_ver(info, v.c_str(), "Cleaning downloaded files");
    }
}

void ensure_download_file(download_binary *b) {
    if (b->file)
        return;
    // Example: package "nav" and version "1.2" give "nav-1.2.x", which is then URL-encoded as the
    // file name.
    char *name = f_asprintf("%s-%s.x", b->info->package, b->version);
    char *escaped = url_encode(name);
    free(name);
    // The file node's change mark is also set when the node is new: only a path that replaces an
    // earlier one drops the download state.
    char *earlier = nodeagent_node_find_chr(b->info->tree,
                                            setup_path(node_at::in_version(b->info->package, b->version, "DownloadFile")), 0);
    int replaced = 0;
    // A node that already holds the path is left as it is: saving the same text again would only
    // rewrite the node on disk (the download creates the temporary directory when it opens the file).
    if (earlier && download_file_unchanged(b->info->tree, earlier, escaped))
        b->file = f_strdup(earlier);
    else
        b->file = temp_node_file(b, "/DownloadFile", escaped, &replaced);
    free(escaped);
    if (!earlier)
        replaced = 0;
    free(earlier);
    // A replaced path clears the downloaded mark and the version's download nodes, so the version
    // counts as not downloaded.
    if (replaced) {
        b->flags &= static_cast<uint8_t>(~DB_DOWNLOADED);
        clear_download_ver(b->info, b->version, "Download file path has been replaced");
    }
    // The version info is published on every path once b->file is set.
    pui_update_version_info(b);
}

}  // extern "C"
