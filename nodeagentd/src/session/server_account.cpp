// The server account's node paths. The id comes from the tree (./DMAcc/Vantrelli/ServerID) and may
// hold any text: left as it is, a ':' or a space would still work on disk but a '/' would split it
// into two nodes, and a '+' or '%' would give the node another name than the id. Escaped once, here,
// it cannot.
#include "session/server_account.h"

#include <stdlib.h>

#include "core/alloc.h"
#include "core/helpers.h"

std::string server_account_string(const char *server_id, const char *branch, const char *leaf) {
    if (!server_id || !*server_id)
        return std::string();
    char *escaped = url_encode(server_id);
    std::string path = std::string("./DMAcc/Vantrelli/") + branch + "/" + escaped;
    free(escaped);
    if (leaf && *leaf)
        path.append("/").append(leaf);
    return path;
}

extern "C" char *server_account_path(const char *server_id, const char *branch, const char *leaf) {
    const std::string path = server_account_string(server_id, branch, leaf);
    return path.empty() ? nullptr : f_strdup(path.c_str());
}
