/*
 * Fills an update context with one hash record per child of ./FUMO, keyed by its name, and frees
 * those records again; build calls clear first, so rebuilding never leaves older records behind.
 */
#include "oma_context.h"

#include <stdlib.h>
#include <string.h>

#include "core/alloc.h"
#include "nodeagent_node.h"

namespace omatest {

void tree_context::build(nodeagent_tree_t *tree) {
    clear();
    context_.tree = tree;
    nodeagent_node_t **children = nodeagent_list_nodes(tree, "./FUMO", 0);
    for (nodeagent_node_t **c = children; c && *c; ++c) {
        auto *p = static_cast<package_context *>(f_malloc(sizeof(package_context)));
        p->name = f_strdup(nodeagent_node_get_name(*c));
        p->info.tree = tree;
        p->info.package = p->name;
        p->info.pkg_ctx = p;
        // The key points into p->name, so clear deletes the entry before freeing the name.
        HASH_ADD_KEYPTR(hh_packages, context_.packages, p->name, strlen(p->name), p);
        nodeagent_node_free(*c);
    }
    free(children);
}

void tree_context::clear() {
    package_context *p, *tmp;
    HASH_ITER(hh_packages, context_.packages, p, tmp) {
        HASH_DELETE(hh_packages, context_.packages, p);
        free(p->name);
        free(p);
    }
    // Resetting after the loop leaves an empty context for reuse.
    context_ = update_context{};
}

}  // namespace omatest
