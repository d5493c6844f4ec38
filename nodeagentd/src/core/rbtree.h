// Intrusive, comparator-driven red-black tree. The tree never allocates: users embed an rb_node_t
// in their records and own the root pointer. Finding and linking are separate steps, so a caller can
// find the insertion point, decide, and link without a second search. No locking of its own.
#ifndef NODEAGENTD_RBTREE_H
#define NODEAGENTD_RBTREE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rb_node {
    struct rb_node *left;
    struct rb_node *right;
    struct rb_node *parent;  // NULL at the root
    int red;                 // 1 red, 0 black
} rb_node_t;

// Where a search ended: the parent-to-be (NULL for an empty tree) and the slot to link into.
typedef struct rb_position {
    rb_node_t *parent;
    rb_node_t **slot;
} rb_position;

// The current node and its successor, computed in advance so the current node may be removed.
typedef struct rb_iterator_t {
    rb_node_t *current;
    rb_node_t *next;
} rb_iterator_t;

// Negative: the key lies to the right of node; positive: to the left; 0: found.
typedef int (*rb_compare_fn)(const rb_node_t *node, const void *key);

extern void (*rb_debug_hook)(const char *message, int unused, rb_node_t *root);
extern void (*rb_abort_hook)(const char *message);

rb_node_t *rb_find(rb_node_t **root, const void *key, rb_compare_fn compare, rb_position *position);
void rb_insert(rb_node_t *node, const rb_position *position, rb_node_t **root);
void rb_delete(rb_node_t **root, rb_node_t *node);
void rb_tree_start(rb_iterator_t *it, rb_node_t *root);
void rb_tree_next(rb_iterator_t *it);

#ifdef __cplusplus
}
#endif

#endif
