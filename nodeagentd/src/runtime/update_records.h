// Paths and texts of a package's update records that the messaging layer and the downloads share:
// the version and state node paths, the package log tag, and the record forms of the download file
// and the network choice (thin wrappers over the tree's and the network list's own functions).
#ifndef NODEAGENTD_UPDATE_RECORDS_H
#define NODEAGENTD_UPDATE_RECORDS_H

#include "runtime/update_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

// "./FUMO/<pkg>/Ext/Versions/<ver><suffix>" with package and version url-encoded (new text). A
// missing version is a programming error that ends the process ("Assertion %s failed", status 4); an
// empty one refuses the path (NULL).
char *version_node_path4(const char *package, const char *version, const char *suffix);
// "./FUMO/<pkg>/Ext/State[/<corr>]/<leaf>" of the package's state (new text); leaf NULL gives the
// state root itself.
char *state_node_path(const update_info *info, const char *leaf);
// The package's log tag "<name:target#campaign@correlator tail>" ("<null>" for a missing text); new text.
char *package_log_tag(const update_info *info);

// The download file of a version: "<temp dir>/<file name>", recorded in the version node <suffix>
// (temp_node_file_for). NULL for a file name that is empty, ".", ".." or holds a "/": the file must
// stay inside the temporary directory. *changed as temp_node_file_for.
char *temp_node_file(download_binary *version, const char *suffix, const char *file_name, int *changed);
// The consent offer of the version's networks (get_network_interfaces_json_for), or NULL.
struct json_object *get_network_interfaces_json(download_binary *version);
// The interface chosen for the version's download (get_download_interface_for), or NULL for any.
char *get_download_interface(download_binary *version);

#ifdef __cplusplus
}
#endif

#endif
