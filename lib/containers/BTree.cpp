/*
 * Keeps the index as one sorted vector and treats a position in it as a plain integer in the
 * caller's path. The locate functions set that position together with its found and removed flags,
 * and the editing functions act on it without searching again. An edit must therefore follow a
 * locate on the same path, with no other change to the tree in between, because inserts and erases
 * shift later positions.
 */
#include "containers/BTree.h"

#include <algorithm>

void* BT_Path::locate_value(SimpleVector<PList>& path, void* key, BTree::Compare cmp) {
    if (!cmp) cmp = tree_->cmp_;
    std::vector<void*>& v = tree_->items_;
    // The first element not below the key. With keys 10, 20, 30, searching 20 gives index 1 and
    // found; searching 25 gives index 2 and not found, where an insert keeps the order.
    auto it = std::lower_bound(v.begin(), v.end(), key,
                               [cmp](void* element, void* k) { return cmp(element, k) < 0; });
    PList& p = state(path);
    p.index = static_cast<int>(it - v.begin());
    p.removed = false;
    p.found = it != v.end() && cmp(*it, key) == 0;
    return p.found ? *it : nullptr;
}

void* BT_Path::locate_first(SimpleVector<PList>& path) {
    PList& p = state(path);
    p.removed = false;
    p.index = 0;
    p.found = !tree_->items_.empty();
    return p.found ? tree_->items_[0] : nullptr;
}

void* BT_Path::locate_last(SimpleVector<PList>& path) {
    PList& p = state(path);
    p.removed = false;
    p.index = static_cast<int>(tree_->items_.size()) - 1;
    p.found = p.index >= 0;
    return p.found ? tree_->items_[static_cast<size_t>(p.index)] : nullptr;
}

void* BT_Path::locate_next(SimpleVector<PList>& path) {
    PList& p = state(path);
    int n = static_cast<int>(tree_->items_.size());
    // After a removal or a failed search the path already stands on the next element.
    int next = (p.removed || !p.found) ? p.index : p.index + 1;
    p.removed = false;
    if (next < 0 || next >= n) {
        p.index = n;
        p.found = false;
        return nullptr;
    }
    p.index = next;
    p.found = true;
    return tree_->items_[static_cast<size_t>(next)];
}

void* BT_Path::locate_prev(SimpleVector<PList>& path) {
    PList& p = state(path);
    int prev = p.index - 1;
    p.removed = false;
    // After a walk past the end the index equals the size, so stepping back reaches the last
    // element.
    if (prev < 0 || prev >= static_cast<int>(tree_->items_.size())) {
        p.index = -1;
        p.found = false;
        return nullptr;
    }
    p.index = prev;
    p.found = true;
    return tree_->items_[static_cast<size_t>(prev)];
}

int BT_Path::insert_element(SimpleVector<PList>& path, void* element) {
    PList& p = state(path);
    std::vector<void*>& v = tree_->items_;
    if (p.found || p.removed || p.index < 0 || p.index > static_cast<int>(v.size())) return 0;
    v.insert(v.begin() + p.index, element);
    p.found = true;
    return 1;
}

int BT_Path::delete_element(SimpleVector<PList>& path) {
    PList& p = state(path);
    std::vector<void*>& v = tree_->items_;
    if (!p.found || p.removed || p.index < 0 || p.index >= static_cast<int>(v.size())) return 0;
    v.erase(v.begin() + p.index);
    p.found = false;
    // The erase moved the successor into this index. The flag also makes insert_element refuse
    // until another locate clears it.
    p.removed = true;
    return 1;
}

void* BT_Path::replace_element(SimpleVector<PList>& path, void* element) {
    PList& p = state(path);
    std::vector<void*>& v = tree_->items_;
    if (!element || !p.found || p.removed || p.index < 0 || p.index >= static_cast<int>(v.size())) return nullptr;
    void* old = v[static_cast<size_t>(p.index)];
    v[static_cast<size_t>(p.index)] = element;
    return old;
}
