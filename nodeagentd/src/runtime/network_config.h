// The networks of the unit (./DevInfo/Networks/<label> = interface name), the default interface of
// the server exchanges, and the interface chosen per package version for its download.
#ifndef NODEAGENTD_NETWORK_CONFIG_H
#define NODEAGENTD_NETWORK_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;
struct json_object;
struct ctl_msg;

typedef struct network_interface {
    char *label;      // owned: the child's name under ./DevInfo/Networks
    char *interface;  // owned: its chr value
    struct network_interface *next, *prev;
} network_interface;

// One per tree, kept for the tree's lifetime (built once at start-up, read-only afterwards).
typedef struct network_config {
    network_interface *interfaces;  // listing order
    char *default_interface;        // owned, or NULL
} network_config;

// Builds the tree's network_config when it has none yet.
void load_network_config(nodeagent_tree_t *tree, const char *default_interface);
// Copy of the default interface, or NULL.
char *get_default_interface(nodeagent_tree_t *tree);
// The consent offer {"interfaces": [{"label": …}, …]} for a package version (its stored choice is
// removed first), or NULL when no network is configured.
struct json_object *get_network_interfaces_json_for(nodeagent_tree_t *tree, const char *package, const char *version);
// Stores the choice of a consent answer (package, version and body of the received update-status).
void handle_network_consent_response(nodeagent_tree_t *tree, const struct ctl_msg *message);
// The chosen interface of a package version (new text), or NULL.
char *get_download_interface_for(nodeagent_tree_t *tree, const char *package, const char *version);
// Frees a tree's network_config (NULL is a no-op).
void free_network_config(network_config *config);

#ifdef __cplusplus
}
#endif

#endif
