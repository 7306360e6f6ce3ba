#pragma once
// The adapter manager of a group of switch adapters. An aggregate adapter is the manager of
// its members: `BvAdapter::isKindOf(BV_TYPE_ADAPTER_MANAGER)` is true for it, and this view
// walks and refreshes what it manages. The view holds no reference; the caller keeps the
// aggregate (and locks its machine record) while it uses it.
#include "model/BvAdapter.h"

class BvAdapterManager {
public:
    explicit BvAdapterManager(BvAdapter& manager) : manager_(manager) {}
    // The manager an adapter is, or null when it manages nothing.
    static bool isManager(const BvAdapter& a) { return a.isKindOf(BV_TYPE_ADAPTER_MANAGER); }

    // Applies f to every managed switch adapter in member order for as long as f returns
    // non-zero; returns 0 when f stopped the walk, else 1.
    template <class F>
    int traverse(F& f) {
        for (BvAdapter* a : manager_.members())
            if (!f(a)) return 0;
        return 1;
    }

    // Brings the manager's own connection state in line with the current members: ready
    // while one current member is ready, down once every current member is down, not
    // connected when no member is current. A manager without members keeps its state.
    void refresh();

    BvAdapter& adapter() { return manager_; }

private:
    BvAdapter& manager_;
};
