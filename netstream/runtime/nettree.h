// The ordered index of the core: a red-black tree of intrusive nodes.
//
// Nodes live inside the objects they index (table items, scheduler tasks,
// queue messages) or in small node blocks that the owner allocates. The tree
// allocates nothing per node, frees no node and knows nothing of its owners:
// it orders nodes through a comparator on opaque key pointers.
//
// A tree has no lock of its own; every user guards its trees with its own
// lock.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netpool;

// Order of two keys: below 0, 0 or above 0.
using nettree_compare_fn = int (*)(const void* a, const void* b);

struct nettree_node {
    const void* key;        // what the comparator receives
    void* owner;            // the object that holds the node
    nettree_node* parent;   // the sentinel for the root
    nettree_node* left;     // the sentinel when missing
    nettree_node* right;    // the sentinel when missing
    uint32_t colour;        // bit 0: 1 red, 0 black
};

// A node followed by two user words, for owners that have no object of their
// own to embed the node in (reader entries, block index entries).
struct nettree_node_block {
    nettree_node node;
    uint64_t user[2];
};

// Creation descriptor.
struct nettree_desc {
    netxid pool_name;            // named pool for the sentinel; all zero for none
    nettree_compare_fn compare;  // required
};

struct nettree {
    uint32_t count;              // nodes in the tree
    netxid pool_name;            // the descriptor's pool name
    nettree_compare_fn compare;  // the descriptor's comparator
    nettree_node* root;          // the root, or the sentinel when empty
    nettree_node* sentinel;      // the black nil node every missing link points to
    nettree_node* leftmost;      // first node in order (the sentinel when empty)
    nettree_node* rightmost;     // last node in order (the sentinel when empty)
    netpool* pool;               // the pool opened from pool_name, or nullptr
};

// Makes an empty tree; its sentinel comes from the pool the descriptor
// names (opened with size 0), or from the heap when it names none. nullptr
// when the descriptor or its comparator is missing, the named pool is not
// registered, or memory runs out (nothing is left behind).
nettree* nettree_create(const nettree_desc* desc);

// Lets go of the nodes without touching them (they belong to their owners),
// returns the sentinel to its pool (or the heap), releases the pool, frees
// the tree and clears *tree. Nothing happens for a missing tree.
void nettree_destroy(nettree** tree);

// Links node, whose key and owner pointers are set, into the tree. Returns
// node, or nullptr when a node with an equal key is present (tree unchanged)
// or an argument is missing.
nettree_node* nettree_insert(nettree* tree, nettree_node* node);

// Unlinks node. Returns node, or nullptr when the tree holds no node with an
// equal key, when the node holding that key is another node, or an argument
// is missing. The node's own links are left as they were.
nettree_node* nettree_remove(nettree* tree, nettree_node* node);

// The node whose key compares equal to key, or nullptr.
nettree_node* nettree_find(const nettree* tree, const void* key);

// The first node whose key does not compare below key, or nullptr.
nettree_node* nettree_lower_bound(const nettree* tree, const void* key);

// The in-order successor of node; the first node for nullptr. nullptr after
// the last node, on an empty tree, or without a tree.
nettree_node* nettree_next(const nettree* tree, const nettree_node* node);

// The first and last node in order, or nullptr when the tree is empty.
nettree_node* nettree_first(const nettree* tree);
nettree_node* nettree_last(const nettree* tree);

// Checks every red-black rule, the key order, the parent links, count,
// leftmost and rightmost. Returns the black height (at least 1), or -1 when
// any rule is broken or the tree is missing. Costs a full walk.
int nettree_verify(const nettree* tree);

// Comparators of the core.

// The 32 bytes at both key pointers, byte-wise (identifier trees).
int netxid_compare(const void* a, const void* b);
// The 8 bytes at both key pointers, byte-wise (thread-id and task-id trees:
// byte order, not numeric order).
int netkey_compare8(const void* a, const void* b);
// The key pointers themselves as unsigned 64-bit numbers: -1, 0 or 1.
int netkey_compare_u64(const void* a, const void* b);
