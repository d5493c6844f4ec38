// A fresh tree for the daemon's fuzz targets: log lines go to /dev/null, and the tree's messaging runs
// on a transport that drops every send.
#pragma once

#include <json-c/json.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/alloc.h"
#include "runtime/ws.h"
#include "tree/tree.h"

namespace fuzz_tree {

inline int discard(ws_instance *, json_object *envelope, bus_address *chain) {
    json_object_put(envelope);
    qm7bus_free_address(chain, 1);
    return 0;
}
inline void no_init(ws_instance *) {}
inline void no_stop() {}
inline const ws_transport_ops discard_ops = {discard, no_init, no_stop};

// dir_template: a mkdtemp template ("/tmp/fuzz-…-XXXXXX"), changed in place. Aborts on failure.
inline nodeagent_tree_t *scratch_tree(char *dir_template) {
    output_file = fopen("/dev/null", "w");
    if (!mkdtemp(dir_template))
        abort();
    nodeagent_tree_t *tree = dm_init(dir_template, 1);
    if (!tree)
        abort();
    ws_transport = &discard_ops;
    my_init(tree);
    return tree;
}

}  // namespace fuzz_tree
