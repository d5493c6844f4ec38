/*
 * Keeps each tree's list of network interfaces, read once from the children of ./DevInfo/Networks,
 * and the interface chosen per package version for its download. load_network_config builds the
 * list and hangs it on the tree. The offer, consent and lookup functions then read that list and
 * store or read the choice at ./FUMO/<package>/Ext/Versions/<version>/DownloadInterface. Both the
 * offer and the consent answer remove the stored choice first, so a choice remains only when the
 * latest answer named a known label. free_network_config releases the list and every text it owns.
 */
#include "runtime/network_config.h"

#include <json-c/json.h>
#include <string.h>

#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/json_build.h"
#include "core/log.h"
#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "tree/tree.h"

namespace {

// Builds the path of the choice node from the url-encoded package (empty when NULL) and version; a
// NULL version is logged as a fatal assertion.
std::string interface_node(const char *package, const char *version) {
    if (!version)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "version");
    char *p = url_encode(package ? package : ""), *v = url_encode(version);
    std::string path = std::string("./FUMO/") + p + "/Ext/Versions/" + v + "/DownloadInterface";
    free(p);
    free(v);
    return path;
}

void remove_choice(nodeagent_tree_t *tree, const std::string &path) {
    nodeagent_node_remove_by_path(tree, path.c_str(), 0, nullptr);
}

}  // namespace

extern "C" void load_network_config(nodeagent_tree_t *tree, const char *default_interface) {
    // Only the first call for a tree builds the config; later calls change nothing, even with
    // another default interface.
    if (tree->networks)
        return;
    auto *config = static_cast<network_config *>(f_malloc(sizeof(network_config)));
    config->default_interface = f_strdup(default_interface);
    nodeagent_node_t **children = nodeagent_list_nodes(tree, "./DevInfo/Networks", 0);
    // An empty or failed listing still leaves a config on the tree, just with no interfaces.
    if (!children || !children[0])
        NA_LOG(LOG_INFO, tree, "There is no network nodes from the tree");
    network_interface *tail = nullptr;
    for (nodeagent_node_t **c = children; c && *c; ++c) {
        // Only chr children give an interface. Their value text is taken over by the list entry
        // and freed in free_network_config.
        char *value = nodeagent_node_get_format(*c) == NODE_FORMAT_CHR ? nodeagent_node_get_value_chr(*c) : nullptr;
        if (!value) {
            NA_LOG(LOG_INFO, tree, "There is no value at node: %s", nodeagent_node_get_name(*c));
        } else {
            auto *n = static_cast<network_interface *>(f_malloc(sizeof(network_interface)));
            n->label = f_strdup(nodeagent_node_get_name(*c));
            n->interface = value;
            // Appends at the tail, so the list keeps the order in which the children were listed.
            n->prev = tail;
            if (tail)
                tail->next = n;
            else
                config->interfaces = n;
            tail = n;
        }
        nodeagent_node_free(*c);
    }
    free(children);
    tree->networks = config;
}

extern "C" char *get_default_interface(nodeagent_tree_t *tree) {
    return tree->networks ? f_strdup(tree->networks->default_interface) : nullptr;
}

extern "C" json_object *get_network_interfaces_json_for(nodeagent_tree_t *tree, const char *package,
                                                        const char *version) {
    // The old choice is removed before offering, even when no offer follows, so a version asked
    // about again waits for a new answer rather than reusing the last one.
    remove_choice(tree, interface_node(package, version));
    if (!tree->networks || !tree->networks->interfaces)
        return nullptr;
    json_object *list = json_object_new_array();
    for (network_interface *n = tree->networks->interfaces; n; n = n->next) {
        json_object *e = json_object_new_object();
        json_object_object_add(e, "label", json_object_new_string(n->label));
        json_object_array_add(list, e);
    }
    json_object *offer = json_object_new_object();
    json_object_object_add(offer, "interfaces", list);
    return offer;
}

extern "C" void handle_network_consent_response(nodeagent_tree_t *tree, const ctl_msg *message) {
    std::string path = interface_node(message->package, message->version);
    remove_choice(tree, path);
    if (!tree->networks || !tree->networks->interfaces || !message->body)
        return;
    json_object *label = nullptr;
    // The label must be a whole string; a value of another type, or one holding a NUL, stores
    // nothing.
    const char *wanted = json_object_object_get_ex(message->body, "label", &label) ? json_whole_text(label) : nullptr;
    if (!wanted)
        return;
    for (network_interface *n = tree->networks->interfaces; n; n = n->next) {
        if (strcmp(n->label, wanted) == 0) {
            // Stores the interface name rather than the label, so get_download_interface_for
            // returns the name the download uses.
            nodeagent_node_save_chr(tree, path.c_str(), 0, n->interface, nullptr);
            return;
        }
    }
    NA_LOG(LOG_ERROR, tree, "Download response for %s:%s specified unknown interface %s", message->package,
           message->version, wanted);
}

extern "C" char *get_download_interface_for(nodeagent_tree_t *tree, const char *package, const char *version) {
    std::string path = interface_node(package, version);
    // With no configured interfaces, any stored choice is ignored and NULL is returned.
    if (!tree->networks || !tree->networks->interfaces)
        return nullptr;
    return nodeagent_node_find_chr(tree, path.c_str(), 0);
}

extern "C" void free_network_config(network_config *config) {
    if (!config)
        return;
    for (network_interface *n = config->interfaces; n;) {
        network_interface *next = n->next;
        free(n->label);
        free(n->interface);
        free(n);
        n = next;
    }
    free(config->default_interface);
    free(config);
}
