#pragma once
// An ordered index of elements (pointers the caller owns) under a compare function, walked
// and searched through BT_Path with a search state the caller keeps (a SimpleVector of
// PList), so that several searches can run at once under a shared lock of the caller's.
// Inserting and deleting need the caller's exclusive lock; the tree has none of its own.
//
// The compare function is called with an element and a key, in this order, and answers
// <0, 0 or >0 as the element sorts before, equal to or after the key.
#include <vector>

#include "containers/SimpleVector.h"

class Semaphore;

class BTree {
public:
    typedef int (*Compare)(void* element, void* key);
    explicit BTree(Compare cmp) : cmp_(cmp) {}
    Compare compare() const { return cmp_; }
    int count() const { return static_cast<int>(items_.size()); }

private:
    friend class BT_Path;
    Compare cmp_;
    std::vector<void*> items_;  // in key order
};

class BT_Path {
public:
    // The search state of one walk or search.
    struct PList {
        int index = -1;      // position in the tree
        bool found = false;  // the last locate found an equal element there
        bool removed = false;  // the element at `index` was deleted since
    };

    explicit BT_Path(BTree* tree, Semaphore* lock = nullptr) : tree_(tree), lock_(lock) {}
    BTree* tree() const { return tree_; }
    // The lock the owner keeps with the path (not taken here).
    Semaphore* lock() const { return lock_; }

    // The element equal to `key` (compare null: the tree's), or null; the path is left at
    // the element, or where it would be inserted.
    void* locate_value(SimpleVector<PList>& path, void* key, BTree::Compare cmp = nullptr);
    // In-order walk: null at either end.
    void* locate_first(SimpleVector<PList>& path);
    void* locate_last(SimpleVector<PList>& path);
    void* locate_next(SimpleVector<PList>& path);
    void* locate_prev(SimpleVector<PList>& path);
    // Inserts at the place a failed locate_value left in the path; 1 done, 0 when the path
    // stands on an equal element or nowhere.
    int insert_element(SimpleVector<PList>& path, void* element);
    // Removes the element the path stands on; 1 done, 0 when it stands on none. A following
    // locate_next gives the element after the removed one.
    int delete_element(SimpleVector<PList>& path);
    // Puts `element` (which must sort equal to it) in the place of the element the path
    // stands on and gives the one it replaced; null (nothing changed) when it stands on none.
    void* replace_element(SimpleVector<PList>& path, void* element);

private:
    static PList& state(SimpleVector<PList>& path) { return path[0]; }
    BTree* tree_;
    Semaphore* lock_;
};
