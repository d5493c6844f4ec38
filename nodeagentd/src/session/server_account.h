// The server account's nodes: ./DMAcc/Vantrelli/AppAddr/<server id>/... (addresses, the report-queue
// flag) and ./DMAcc/Vantrelli/AppAuth/<server id>/... (credentials, CA bundles). Every reader and
// writer of these nodes takes its path from here, so that one id names one place in the tree.
#ifndef NODEAGENTD_SESSION_SERVER_ACCOUNT_H
#define NODEAGENTD_SESSION_SERVER_ACCOUNT_H

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// "./DMAcc/Vantrelli/<branch>/<id>/<leaf>" as new text (leaf may hold several components, or be NULL
// or empty for the account's own node). The id is one path component escaped with url_encode, as
// every component made of outside text is: an id of letters, digits, "-", ".", "_" and "~" stands as it
// is, and any other id ("a:b", "a b", "a/b") still names exactly one node whose name is the id; "." and
// "..", which would be steps to the branch or above it, are "%2E" and "%2E%2E".
// NULL for a NULL or empty id, which names no account.
char *server_account_path(const char *server_id, const char *branch, const char *leaf);

#ifdef __cplusplus
}

// The same as a string; empty for a NULL or empty id.
std::string server_account_string(const char *server_id, const char *branch, const char *leaf);
#endif

#endif
