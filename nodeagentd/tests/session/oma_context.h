// Test helper: an update context built from the tree's ./FUMO children, as the engine would build it
// for the versions report (package names only; the rest of the records stays zeroed).
#pragma once

#include "runtime/update_engine.h"

namespace omatest {

class tree_context {
public:
    tree_context() = default;
    tree_context(const tree_context &) = delete;
    tree_context &operator=(const tree_context &) = delete;
    ~tree_context() { clear(); }
    // Replaces the context with one package per child of ./FUMO (url_decode of its name), in listing order.
    void build(nodeagent_tree_t *tree);
    update_context *get() { return &context_; }
    void clear();

private:
    update_context context_{};
};

}  // namespace omatest
