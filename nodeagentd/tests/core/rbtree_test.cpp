/*
 * Tests an intrusive red-black tree in which each item embeds its rb_node_t link and is cast back
 * from it. Insertion always goes through rb_find with a comparator that never reports a match,
 * which leaves a position at an empty slot for rb_insert; equal keys therefore follow the older
 * ones. check walks the whole tree verifying parent links, red rules, key order and equal black
 * heights. A seeded random run of inserts and deletes is compared step by step with a
 * std::multiset.
 */
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/rbtree.h"

namespace {

struct item {
    rb_node_t link;  // first member: the record's address is the link's
    int key;
    int serial;
};

item *of(rb_node_t *n) { return reinterpret_cast<item *>(n); }

// Equal keys go to the right, after the existing ones.
int compare_dup(const rb_node_t *n, const void *key) {
    int k = *static_cast<const int *>(key);
    // Never returns 0, so a search with this comparator never finds a node and always stops at an
    // empty slot.
    return reinterpret_cast<const item *>(n)->key <= k ? -1 : 1;
}

int compare_exact(const rb_node_t *n, const void *key) {
    int k = *static_cast<const int *>(key);
    int nk = reinterpret_cast<const item *>(n)->key;
    return nk < k ? -1 : nk > k ? 1 : 0;
}

// Returns the black height, and checks links, colours and order below n.
int check(const rb_node_t *n, const rb_node_t *parent) {
    // An empty subtree counts as one black level; a single black node therefore returns 1 + 1 = 2.
    if (!n)
        return 1;
    EXPECT_EQ(n->parent, parent);
    if (n->red) {
        EXPECT_FALSE(n->left && n->left->red);
        EXPECT_FALSE(n->right && n->right->red);
    }
    if (n->left) {
        EXPECT_LE(reinterpret_cast<const item *>(n->left)->key, reinterpret_cast<const item *>(n)->key);
    }
    if (n->right) {
        EXPECT_GE(reinterpret_cast<const item *>(n->right)->key, reinterpret_cast<const item *>(n)->key);
    }
    int l = check(n->left, n), r = check(n->right, n);
    // Both sides must hold the same number of black nodes.
    EXPECT_EQ(l, r);
    return l + !n->red;
}

std::vector<item *> walk(rb_node_t *root) {
    std::vector<item *> out;
    rb_iterator_t it;
    for (rb_tree_start(&it, root); it.current; rb_tree_next(&it))
        out.push_back(of(it.current));
    return out;
}

void insert(rb_node_t **root, item *i) {
    rb_position pos;
    // rb_find fills pos with the slot and parent that rb_insert needs.
    EXPECT_EQ(rb_find(root, &i->key, compare_dup, &pos), nullptr);
    rb_insert(&i->link, &pos, root);
}

TEST(RbTree, SmallCases) {
    rb_node_t *root = nullptr;
    rb_position pos;
    int k = 1;
    EXPECT_EQ(rb_find(&root, &k, compare_exact, &pos), nullptr);
    // In an empty tree the position is the root pointer itself, with no parent.
    EXPECT_EQ(pos.parent, nullptr);
    EXPECT_EQ(pos.slot, &root);
    item items[4] = {{{}, 1, 0}, {{}, 2, 1}, {{}, 3, 2}, {{}, 2, 3}};
    for (int i = 0; i < 3; ++i)
        insert(&root, &items[i]);
    // Inserting 1, 2, 3 in order must rebalance so that 2 is at the root, which is black.
    EXPECT_EQ(of(root)->key, 2);
    EXPECT_FALSE(root->red);
    insert(&root, &items[3]);
    auto order = walk(root);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[1]->serial, 1);  // the second 2 comes after the first
    EXPECT_EQ(order[2]->serial, 3);
    k = 3;
    rb_node_t *found = rb_find(&root, &k, compare_exact, &pos);
    EXPECT_EQ(found, &items[2].link);
    EXPECT_EQ(*pos.slot, found);
    // Removing the current node during a walk continues with the next one.
    rb_iterator_t it;
    std::vector<int> seen;
    for (rb_tree_start(&it, root); it.current; rb_tree_next(&it)) {
        seen.push_back(of(it.current)->serial);
        rb_delete(&root, it.current);
    }
    // In-order serials: key 1, the two 2s in insertion order, then key 3.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(root, nullptr);
    rb_tree_start(&it, nullptr);
    EXPECT_EQ(it.current, nullptr);
}

TEST(RbTree, RandomAgainstMultiset) {
    // A fixed seed makes every run take the same steps.
    std::mt19937 rng(12345);
    std::vector<item> pool(2000);
    std::multiset<std::pair<int, int>> reference;  // (key, serial)
    std::vector<int> live;
    rb_node_t *root = nullptr;
    for (int step = 0; step < 6000; ++step) {
        // Adds when nothing is live, otherwise about two steps in three while free items remain.
        bool add = live.empty() || (live.size() < pool.size() && rng() % 3 != 0);
        if (add) {
            int idx;
            do
                idx = static_cast<int>(rng() % pool.size());
            while (std::find(live.begin(), live.end(), idx) != live.end());
            pool[idx].key = static_cast<int>(rng() % 200);
            pool[idx].serial = idx;
            insert(&root, &pool[idx]);
            reference.insert({pool[idx].key, idx});
            live.push_back(idx);
        } else {
            size_t at = rng() % live.size();
            int idx = live[at];
            live.erase(live.begin() + static_cast<long>(at));
            rb_delete(&root, &pool[idx].link);
            // Deleting a node is expected to clear its parent link.
            EXPECT_EQ(pool[idx].link.parent, nullptr);
            // Erasing through the found iterator removes just that one entry.
            reference.erase(reference.find({pool[idx].key, idx}));
        }
        if (root) {
            ASSERT_FALSE(root->red);
        }
        check(root, nullptr);
        if (step % 50 == 0 || live.size() < 10) {
            auto order = walk(root);
            ASSERT_EQ(order.size(), reference.size());
            auto r = reference.begin();
            // Only keys are compared, because items with equal keys are ordered by insertion in
            // the tree but by serial in the reference.
            for (size_t i = 0; i < order.size(); ++i, ++r)
                ASSERT_EQ(order[i]->key, r->first);
        }
        // Stops at the first failure instead of repeating it for thousands of steps.
        if (testing::Test::HasFailure())
            return;
    }
}

}  // namespace
