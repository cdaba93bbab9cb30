/*
 * Keeps caller-owned nodes in a red-black tree and steps through them in key order. Insertion and
 * removal follow the same path: descend by the comparator, relink, repair the colours with
 * rotations, then recompute the cached ends. One black sentinel per tree stands in for missing
 * children and for the root's parent, so the repair code reads colours and links without null
 * tests. Removal borrows the sentinel's parent field while it repairs and resets it before
 * returning. Lookups and walks turn the sentinel into nullptr before handing a result to the
 * caller.
 */
#include "runtime/nettree.h"

#include <cstring>
#include <new>

#include "runtime/netmem.h"
#include "runtime/netpool_registry.h"

namespace {

constexpr uint32_t red = 1;
constexpr uint32_t black = 0;

bool is_red(const nettree_node* n) { return (n->colour & 1u) == red; }
// Only bit 0 changes; the other bits of colour keep whatever the node came with.
void paint(nettree_node* n, uint32_t c) { n->colour = (n->colour & ~1u) | c; }

// Needs a real right child y. The keys between x and y move from y's left to x's right, so the
// order is unchanged: 10 with right child 20, whose left child is 15, becomes 20 over 10, with 15
// to the right of 10.
void rotate_left(nettree* t, nettree_node* x)
{
    nettree_node* nil = t->sentinel;
    nettree_node* y = x->right;
    x->right = y->left;
    // The sentinel's parent must stay untouched here. During a removal x in remove_fixup may be
    // the sentinel, and its parent field is the only record of where it hangs.
    if (y->left != nil)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        t->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(nettree* t, nettree_node* x)
{
    nettree_node* nil = t->sentinel;
    nettree_node* y = x->left;
    x->left = y->right;
    if (y->right != nil)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        t->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

nettree_node* subtree_min(const nettree* t, nettree_node* n)
{
    while (n->left != t->sentinel)
        n = n->left;
    return n;
}

nettree_node* subtree_max(const nettree* t, nettree_node* n)
{
    while (n->right != t->sentinel)
        n = n->right;
    return n;
}

// Extremes are recomputed from the root after every change rather than kept
// up incrementally: two short walks, and no case analysis to get wrong.
void refresh_extremes(nettree* t)
{
    if (t->root == t->sentinel) {
        t->leftmost = t->rightmost = t->sentinel;
        return;
    }
    t->leftmost = subtree_min(t, t->root);
    t->rightmost = subtree_max(t, t->root);
}

// On entry z is red and the only rule that may be broken is a red z under a red parent, or a red
// root. Inserting 1, 2, 3 shows the repair: 3 lands red under red 2, its uncle is the black
// sentinel, so 2 turns black, 1 turns red, and a left rotation about 1 puts 2 on top.
void insert_fixup(nettree* t, nettree_node* z)
{
    while (is_red(z->parent)) {
        // A red parent cannot be the root, which is black between operations, so the grandparent
        // is a real node.
        nettree_node* gp = z->parent->parent;
        if (z->parent == gp->left) {
            nettree_node* uncle = gp->right;
            // With a red uncle recolouring is enough: the black count through gp stays the same.
            // But gp is now red and may clash with its own parent, so the check resumes there.
            if (is_red(uncle)) {
                paint(z->parent, black);
                paint(uncle, black);
                paint(gp, red);
                z = gp;
            } else {
                // An inner grandchild is first turned into an outer one. For 10, 5, 7 the rotation
                // about 5 puts 7 above it and z becomes 5; the rotation about 10 below then lifts
                // 7 to the top.
                if (z == z->parent->right) {
                    z = z->parent;
                    rotate_left(t, z);
                }
                paint(z->parent, black);
                paint(z->parent->parent, red);
                rotate_right(t, z->parent->parent);
            }
        } else {
            nettree_node* uncle = gp->left;
            if (is_red(uncle)) {
                paint(z->parent, black);
                paint(uncle, black);
                paint(gp, red);
                z = gp;
            } else {
                if (z == z->parent->left) {
                    z = z->parent;
                    rotate_right(t, z);
                }
                paint(z->parent, black);
                paint(z->parent->parent, red);
                rotate_left(t, z->parent->parent);
            }
        }
    }
    // Recolouring may have reached the root and left it red. Blackening it adds one to all paths
    // alike, so they stay balanced.
    paint(t->root, black);
}

// Puts v (possibly the sentinel) where u was. The sentinel's parent is set
// on purpose: the removal fix-up starts from it.
void transplant(nettree* t, nettree_node* u, nettree_node* v)
{
    // Only the link from above and v's parent change. The children of u stay attached to u, and
    // the caller has to move them.
    if (u->parent == t->sentinel)
        t->root = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    v->parent = u->parent;
}

// Paths through x are one black node short. Each round either cures this with rotations or passes
// the shortage to the parent; it also ends at a red x, which the last line blackens, or at the
// root, where the whole tree is shorter by one. The sibling w is a real node, because its side
// holds more black than x's.
void remove_fixup(nettree* t, nettree_node* x)
{
    while (x != t->root && !is_red(x)) {
        if (x == x->parent->left) {
            nettree_node* w = x->parent->right;
            // A red sibling has black children. Rotating it above the parent gives x a black
            // sibling, which the cases below require; the shortage itself remains.
            if (is_red(w)) {
                paint(w, black);
                paint(x->parent, red);
                rotate_left(t, x->parent);
                w = x->parent->right;
            }
            // Painting w red takes one black from its side too, so both sides match and the
            // shortage belongs to the parent.
            if (!is_red(w->left) && !is_red(w->right)) {
                paint(w, red);
                x = x->parent;
            } else {
                // The final rotation needs a red child on the far side of w. If only the near one
                // is red, this rotation moves it there.
                if (!is_red(w->right)) {
                    paint(w->left, black);
                    paint(w, red);
                    rotate_right(t, w);
                    w = x->parent->right;
                }
                // w takes over the parent's place and colour, so nothing changes as seen from
                // above. The parent, now black, supplies the missing node on x's side, and the
                // blackened far child replaces w on the other.
                paint(w, x->parent->colour & 1u);
                paint(x->parent, black);
                paint(w->right, black);
                rotate_left(t, x->parent);
                // The repair is complete; moving x to the root ends the loop.
                x = t->root;
            }
        } else {
            nettree_node* w = x->parent->left;
            if (is_red(w)) {
                paint(w, black);
                paint(x->parent, red);
                rotate_right(t, x->parent);
                w = x->parent->left;
            }
            if (!is_red(w->right) && !is_red(w->left)) {
                paint(w, red);
                x = x->parent;
            } else {
                if (!is_red(w->left)) {
                    paint(w->right, black);
                    paint(w, red);
                    rotate_left(t, w);
                    w = x->parent->left;
                }
                paint(w, x->parent->colour & 1u);
                paint(x->parent, black);
                paint(w->left, black);
                rotate_right(t, x->parent);
                x = t->root;
            }
        }
    }
    paint(x, black);
}

// Black height of the subtree at n, or -1 when a rule is broken below it.
int verify_subtree(const nettree* t, const nettree_node* n, const nettree_node* parent, uint32_t* seen)
{
    // The sentinel counts as one black level, so an empty tree has height 1 and a lone black root
    // has height 2.
    if (n == t->sentinel)
        return 1;
    if (n->parent != parent)
        return -1;
    if (is_red(n) && (is_red(n->left) || is_red(n->right)))
        return -1;
    if (n->left != t->sentinel && t->compare(n->left->key, n->key) >= 0)
        return -1;
    if (n->right != t->sentinel && t->compare(n->right->key, n->key) <= 0)
        return -1;
    ++*seen;
    int lh = verify_subtree(t, n->left, n, seen);
    int rh = verify_subtree(t, n->right, n, seen);
    if (lh < 0 || rh < 0 || lh != rh)
        return -1;
    return lh + (is_red(n) ? 0 : 1);
}

} // namespace

nettree* nettree_create(const nettree_desc* desc)
{
    if (!desc || !desc->compare)
        return nullptr;
    auto* t = netmem_new<nettree>();
    if (!t)
        return nullptr;
    // Only the raw bytes of the descriptor's name matter, since the printable and hex forms are
    // rebuilt right after the copy.
    std::memcpy(&t->pool_name, &desc->pool_name, sizeof t->pool_name);
    netxid_normalize(&t->pool_name);
    t->compare = desc->compare;
    // The sentinel is the one allocation of a tree: from the named pool, or
    // from the heap without one.
    if (!netxid_is_empty(t->pool_name.raw)) {
        t->pool = netpool_open(&t->pool_name, 0);
        if (!t->pool) {
            netmem_delete(&t);
            return nullptr;
        }
        void* mem = netpool_alloc(t->pool, sizeof(nettree_node));
        t->sentinel = mem ? new (mem) nettree_node() : nullptr;
    } else {
        t->sentinel = netmem_new<nettree_node>();
    }
    if (!t->sentinel) {
        nettree_destroy(&t);
        return nullptr;
    }
    // Self-links keep a step past a missing child on the sentinel, and its black colour satisfies
    // the repair loops.
    t->sentinel->parent = t->sentinel->left = t->sentinel->right = t->sentinel;
    t->sentinel->colour = black;
    t->root = t->leftmost = t->rightmost = t->sentinel;
    return t;
}

void nettree_destroy(nettree** tree)
{
    if (!tree || !*tree)
        return;
    nettree* t = *tree;
    if (t->pool) {
        // The sentinel goes back while the pool is still held, and t is freed last because both
        // steps read their pointers from it.
        void* block = t->sentinel;
        netpool_free(t->pool, &block);
        netpool_release(t->pool);
    } else {
        netmem_delete(&t->sentinel);
    }
    netmem_delete(&t);
    *tree = nullptr;
}

// z is written only once the descent has shown its key to be new, so a refused node is unchanged.
// Later descents read the key through z->key, so the key must stay valid and keep its order while
// z is linked.
nettree_node* nettree_insert(nettree* t, nettree_node* z)
{
    if (!t || !z)
        return nullptr;
    nettree_node* nil = t->sentinel;
    nettree_node* parent = nil;
    nettree_node* x = t->root;
    int c = 0;
    while (x != nil) {
        c = t->compare(z->key, x->key);
        if (c == 0)
            return nullptr;
        parent = x;
        x = c < 0 ? x->left : x->right;
    }
    z->parent = parent;
    z->left = z->right = nil;
    // A red node adds no black to any path, which leaves insert_fixup with only a red parent or a
    // red root to deal with.
    paint(z, red);
    if (parent == nil)
        t->root = z;
    else if (c < 0)
        parent->left = z;
    else
        parent->right = z;
    ++t->count;
    insert_fixup(t, z);
    refresh_extremes(t);
    return z;
}

nettree_node* nettree_remove(nettree* t, nettree_node* z)
{
    if (!t || !z)
        return nullptr;
    // Unlinking a node that is not the one in the tree would splice stale
    // links into it; only the node found under its key is taken out.
    if (nettree_find(t, z->key) != z)
        return nullptr;
    nettree_node* nil = t->sentinel;
    // y is the node whose old position loses a colour, and x is what moves into that position,
    // possibly the sentinel.
    nettree_node* y = z;
    uint32_t y_colour = y->colour & 1u;
    nettree_node* x;
    if (z->left == nil) {
        x = z->right;
        transplant(t, z, z->right);
    } else if (z->right == nil) {
        x = z->left;
        transplant(t, z, z->left);
    } else {
        // With two children, the successor y takes z's place by relinking, since nodes belong to
        // their owners and contents cannot be swapped. Removing 10 with children 5 and 20, where
        // 20 has left child 15, lifts 15: its right child goes under 20, then 15 adopts 20 and 5.
        y = subtree_min(t, z->right);
        y_colour = y->colour & 1u;
        x = y->right;
        if (y->parent == z) {
            // This matters when x is the sentinel: its parent field does not yet name y, and
            // remove_fixup starts from it.
            x->parent = y;
        } else {
            transplant(t, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(t, z, y);
        y->left = z->left;
        y->left->parent = y;
        // Wearing z's colour, y changes nothing at the upper position; any lost black is at y's
        // old one.
        paint(y, z->colour & 1u);
    }
    // Taking out a red node shortens no path, so only a black one needs repair.
    if (y_colour == black)
        remove_fixup(t, x);
    // Keep the sentinel's own links pointing home for the next operation.
    nil->parent = nil->left = nil->right = nil;
    paint(nil, black);
    --t->count;
    refresh_extremes(t);
    return z;
}

nettree_node* nettree_find(const nettree* t, const void* key)
{
    if (!t)
        return nullptr;
    nettree_node* x = t->root;
    while (x != t->sentinel) {
        int c = t->compare(key, x->key);
        if (c == 0)
            return x;
        x = c < 0 ? x->left : x->right;
    }
    return nullptr;
}

// A node not below key is the best answer so far, and a better one can only lie to its left. With
// 20 over 10 and 30, key 15 records 20, goes left to 10, then right to the sentinel, and returns
// 20; key 35 records nothing.
nettree_node* nettree_lower_bound(const nettree* t, const void* key)
{
    if (!t)
        return nullptr;
    nettree_node* x = t->root;
    nettree_node* found = nullptr;
    while (x != t->sentinel) {
        if (t->compare(x->key, key) >= 0) {
            found = x;
            x = x->left;
        } else {
            x = x->right;
        }
    }
    return found;
}

// Reads the links of n, so n must still be in the tree. A loop that removes nodes has to fetch the
// successor before removing.
nettree_node* nettree_next(const nettree* t, const nettree_node* n)
{
    if (!t)
        return nullptr;
    nettree_node* nil = t->sentinel;
    if (!n)
        return t->leftmost == nil ? nullptr : t->leftmost;
    if (n->right != nil)
        return subtree_min(t, n->right);
    // Without a right subtree, the successor is the first ancestor reached from its left side. If
    // 20 has left child 10 and 10 has right child 15, the climb from 15 passes 10 and stops at 20.
    nettree_node* p = n->parent;
    while (p != nil && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p == nil ? nullptr : p;
}

nettree_node* nettree_first(const nettree* t)
{
    return nettree_next(t, nullptr);
}

nettree_node* nettree_last(const nettree* t)
{
    if (!t || t->rightmost == t->sentinel)
        return nullptr;
    return t->rightmost;
}

int nettree_verify(const nettree* t)
{
    if (!t || !t->sentinel || !t->compare)
        return -1;
    const nettree_node* nil = t->sentinel;
    if (is_red(nil) || is_red(t->root))
        return -1;
    if (t->root != nil && t->root->parent != nil)
        return -1;
    uint32_t seen = 0;
    int h = verify_subtree(t, t->root, nil, &seen);
    if (h < 0 || seen != t->count)
        return -1;
    if (t->root == nil)
        return t->leftmost == nil && t->rightmost == nil ? h : -1;
    // The cached ends are checked before the walk below, which starts from leftmost.
    if (t->leftmost != subtree_min(t, t->root) || t->rightmost != subtree_max(t, t->root))
        return -1;
    // Order across the whole tree, not only between parent and child.
    const nettree_node* prev = nullptr;
    uint32_t walked = 0;
    for (const nettree_node* n = nettree_next(t, nullptr); n; n = nettree_next(t, n)) {
        if (prev && t->compare(prev->key, n->key) >= 0)
            return -1;
        prev = n;
        if (++walked > t->count)
            return -1;
    }
    return walked == t->count ? h : -1;
}

// A missing key sorts before every key, so a stray null never reaches memcmp.
int netxid_compare(const void* a, const void* b)
{
    // Two missing keys compare equal, so a tree ordered this way holds at most one node with a
    // null key.
    if (!a || !b)
        return (a != nullptr) - (b != nullptr);
    return std::memcmp(a, b, NETXID_SIZE);
}

// On a little-endian machine the number 256 sorts before 1, because its first byte in memory is 0.
int netkey_compare8(const void* a, const void* b)
{
    if (!a || !b)
        return (a != nullptr) - (b != nullptr);
    return std::memcmp(a, b, 8);
}

// The pointers are never followed, so null is simply the key 0. Comparing avoids a subtraction
// whose result might not fit an int.
int netkey_compare_u64(const void* a, const void* b)
{
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
