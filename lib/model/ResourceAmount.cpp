/*
 * Formats an int amount as text: current space, real amount and requirement, then the slot and
 * value of each space.
 */
#include "model/ResourceAmount.h"

template <>
ResourceAmount<int>::operator string() const {
    string s = string::format("cVS:%d Real:%d Req:%d", cur(), real_, requirement_);
    int n = spaces_ ? spaces_->count : 0;
    for (int i = 0; i < n; ++i) {
        int sl = slot(i);
        s += string::format(" V%d:%d", sl, virtual_[sl]);
    }
    return s;
}

template class ResourceAmount<int>;
