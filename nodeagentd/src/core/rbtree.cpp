/*
 * Keeps an intrusive red-black tree whose nodes carry parent links and a colour. rb_find walks
 * down with the caller's comparator and records the parent and child slot where a missing key
 * would go. rb_insert links a node into exactly that slot and then recolours and rotates upwards,
 * so the tree must not change between the two calls. rb_delete swaps a node that has two children
 * with its in-order predecessor, splices out a node with at most one child and rebalances with
 * delete_fixup. The iterator walks in comparator order through successor.
 */
#include "core/rbtree.h"

#include <stdlib.h>

// Optional hooks: the debug hook sees the root after each predecessor swap, and the abort hook,
// when set, is called instead of abort.
void (*rb_debug_hook)(const char *message, int unused, rb_node_t *root);
void (*rb_abort_hook)(const char *message);

namespace {

// Absent children count as black, as the red-black rules require.
bool is_red(const rb_node_t *n) { return n && n->red; }

// The slot that points at n: its parent's child link or the root pointer.
rb_node_t **slot_of(rb_node_t *n, rb_node_t **root) {
    if (!n->parent)
        return root;
    return n->parent->left == n ? &n->parent->left : &n->parent->right;
}

// x's right child y takes x's place, x becomes y's left child and y's former left subtree moves
// under x as its right subtree; x must have a right child.
void rotate_left(rb_node_t *x, rb_node_t **root) {
    rb_node_t *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    *slot_of(x, root) = y;
    y->parent = x->parent;
    y->left = x;
    x->parent = y;
}

// Mirror of rotate_left: x's left child y takes its place and x becomes y's right child; x must
// have a left child.
void rotate_right(rb_node_t *x, rb_node_t **root) {
    rb_node_t *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    *slot_of(x, root) = y;
    y->parent = x->parent;
    y->right = x;
    x->parent = y;
}

// Returns NULL for an empty subtree.
rb_node_t *leftmost(rb_node_t *n) {
    while (n && n->left)
        n = n->left;
    return n;
}

// Without a right subtree it climbs while n is a right child; the first ancestor reached from the
// left comes next, and climbing past the root yields NULL after the last node.
rb_node_t *successor(rb_node_t *n) {
    if (!n)
        return nullptr;
    if (n->right)
        return leftmost(n->right);
    while (n->parent && n->parent->right == n)
        n = n->parent;
    return n->parent;
}

// Exchanges the tree positions (links and colours) of a and its in-order predecessor b, which lies
// in a's left subtree; the records themselves stay where they are.
void swap_with_predecessor(rb_node_t *a, rb_node_t *b, rb_node_t **root) {
    // Every link is read before any is written, since rewiring the neighbours of a and b would
    // otherwise change what later reads see.
    rb_node_t *a_parent = a->parent, *a_right = a->right, *a_left = a->left;
    rb_node_t *b_parent = b->parent, *b_left = b->left;
    rb_node_t **a_slot = slot_of(a, root);
    // Colours stay with the positions, not the records, so the black count on each path does not
    // change.
    int red = a->red;
    a->red = b->red;
    b->red = red;

    *a_slot = b;
    b->parent = a_parent;
    b->right = a_right;
    if (a_right)
        a_right->parent = b;
    if (b_parent == a) {
        // b is a's left child.
        b->left = a;
        a->parent = b;
    } else {
        b->left = a_left;
        a_left->parent = b;
        b_parent->right = a;  // the predecessor is always a right child below a's left child
        a->parent = b_parent;
    }
    // In both cases a takes b's only possible child, so a is left with at most one child and
    // rb_delete can splice it out.
    a->left = b_left;
    if (b_left)
        b_left->parent = a;
    a->right = nullptr;  // the predecessor had no right child
}

// x carries one missing black on its path. The loop pushes that deficit up or absorbs it by
// rotations, and ends when x is red or is the root, which is then made black. It relies on a valid
// tree: a black x below the root always has a sibling, since the other side must hold as many
// black nodes.
void delete_fixup(rb_node_t *x, rb_node_t **root) {
    while (x->parent && !x->red) {
        rb_node_t *p = x->parent;
        if (x == p->left) {
            rb_node_t *w = p->right;
            // A red sibling is rotated above p, which gives x a black sibling so the later cases
            // apply.
            if (is_red(w)) {
                w->red = 0;
                p->red = 1;
                rotate_left(p, root);
                w = p->right;
            }
            // With both nephews black, the sibling turns red, taking one black from its side as
            // well, and the deficit moves up to p.
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = 1;
                x = p;
            } else {
                // With the near nephew red and the far one black, rotating at the sibling makes
                // the red nephew the new far child.
                if (!is_red(w->right)) {
                    w->left->red = 0;
                    w->red = 1;
                    rotate_right(w, root);
                    w = p->right;
                }
                // With the far nephew red, the rotation at p adds a black to x's side and ends the
                // loop; setting x to the root makes the final recolour harmless.
                w->red = p->red;
                p->red = 0;
                if (w->right)
                    w->right->red = 0;
                rotate_left(p, root);
                x = *root;
                break;
            }
        } else {
            // Mirror of the cases above, with left and right exchanged.
            rb_node_t *w = p->left;
            if (is_red(w)) {
                w->red = 0;
                p->red = 1;
                rotate_right(p, root);
                w = p->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = 1;
                x = p;
            } else {
                if (!is_red(w->left)) {
                    w->right->red = 0;
                    w->red = 1;
                    rotate_left(w, root);
                    w = p->left;
                }
                w->red = p->red;
                p->red = 0;
                if (w->left)
                    w->left->red = 0;
                rotate_right(p, root);
                x = *root;
                break;
            }
        }
    }
    x->red = 0;
}

}  // namespace

extern "C" {

// compare receives each visited node and the key. On a miss, position holds the empty slot ready
// for rb_insert; on a hit, it holds the found node's parent and the link that points to it.
rb_node_t *rb_find(rb_node_t **root, const void *key, rb_compare_fn compare, rb_position *position) {
    position->parent = nullptr;
    position->slot = root;
    rb_node_t *n = *root;
    while (n) {
        int c = compare(n, key);
        if (c == 0)
            return n;
        position->parent = n;
        position->slot = c < 0 ? &n->right : &n->left;
        n = *position->slot;
    }
    return nullptr;
}

void rb_insert(rb_node_t *node, const rb_position *position, rb_node_t **root) {
    node->left = node->right = nullptr;
    // A NULL parent means the tree was empty, so the node becomes a black root.
    if (!position->parent) {
        *root = node;
        node->parent = nullptr;
        node->red = 0;
        return;
    }
    *position->slot = node;
    node->parent = position->parent;
    node->red = 1;
    rb_node_t *x = node;
    // The loop repairs red-red pairs: a red uncle makes parent and uncle black and the grandparent
    // red, and the check moves two levels up; a black uncle is settled with one or two rotations.
    while (is_red(x->parent)) {
        rb_node_t *p = x->parent;
        rb_node_t *g = p->parent;  // exists: a red parent is never the root
        if (p == g->left) {
            rb_node_t *u = g->right;
            if (is_red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                x = g;
                continue;
            }
            // An inner grandchild is first rotated to the outside, so that one rotation at g
            // settles the case.
            if (x == p->right) {
                rotate_left(p, root);
                x = p;
                p = x->parent;
            }
            p->red = 0;
            g->red = 1;
            rotate_right(g, root);
        } else {
            rb_node_t *u = g->left;
            if (is_red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                x = g;
                continue;
            }
            if (x == p->left) {
                rotate_right(p, root);
                x = p;
                p = x->parent;
            }
            p->red = 0;
            g->red = 1;
            rotate_left(g, root);
        }
    }
    (*root)->red = 0;
}

// Unlinks node: the other records stay where they are, and only their links and colours change.
void rb_delete(rb_node_t **root, rb_node_t *node) {
    if (node->left && node->right) {
        rb_node_t *pred = node->left;
        while (pred->right)
            pred = pred->right;
        swap_with_predecessor(node, pred, root);
        if (rb_debug_hook)
            rb_debug_hook("r:2l<->1l", 0, *root);
    }
    // After the swap, node has at most one child.
    rb_node_t *child = node->left ? node->left : node->right;
    if (child) {
        *slot_of(node, root) = child;
        child->parent = node->parent;
        // When a black node with a child is removed, a red child that turns black restores the
        // black count; a black child needs the fixup.
        if (!node->red)
            child->red ? (void)(child->red = 0) : delete_fixup(child, root);
    } else {
        // A childless black node is rebalanced while still linked: it stands in for the empty leaf
        // so its parent and sibling can be found, and is cut off only afterwards.
        if (!node->red)
            delete_fixup(node, root);
        // If node has gained children, the abort hook gets the message and node stays linked;
        // without a hook the process aborts.
        if (node->left || node->right) {
            if (rb_abort_hook) {
                rb_abort_hook("deleting non-empty node");
                return;
            }
            abort();
        }
        *slot_of(node, root) = nullptr;
    }
    node->parent = nullptr;
}

// An empty tree leaves current and next NULL; the walk ends once current becomes NULL.
void rb_tree_start(rb_iterator_t *it, rb_node_t *root) {
    it->current = leftmost(root);
    it->next = successor(it->current);
}

void rb_tree_next(rb_iterator_t *it) {
    it->current = it->next;
    it->next = successor(it->current);
}

}  // extern "C"
