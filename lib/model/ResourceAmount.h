#pragma once
// The amount of one consumable resource of a machine element (the CPUs of a core, the
// windows of an adapter): the amount now (real) and its value at a series of future points
// (the virtual spaces), so that a caller can test whether a further requirement fits in
// every space from the current one to the last, and book or release it there.
//
// The spaces are described by a VirtualSpaces the amount is bound to (not owned): for each
// space index the slot of the virtual amounts that holds it, the current space, the last
// space and the number of spaces.
//
// Connotation 0: the amount counts what is available (a booking lowers it; over a range the
// smallest value counts). Connotation 1: it counts what is in use (a booking raises it; over
// a range the largest value counts). Every operation is virtual and reaches the others
// through the table, so that a subclass may replace any of them.
#include "containers/SimpleVector.h"
#include "core/String.h"

struct VirtualSpaces {
    SimpleVector<int> spaceMap;  // space index -> slot of the virtual amounts
    int current = 0;
    int last = 0;
    int count = 1;

    // `n` spaces in slots 0 .. n-1, the first one current.
    static VirtualSpaces identity(int n) {
        VirtualSpaces v;
        for (int i = 0; i < n; ++i) v.spaceMap[i] = i;
        v.current = 0;
        v.last = n > 0 ? n - 1 : 0;
        v.count = n;
        return v;
    }
};

enum _amount_connotation { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

template <class T>
class ResourceAmount {
public:
    explicit ResourceAmount(const VirtualSpaces* spaces = nullptr, T real = T(),
                            _amount_connotation c = AMOUNT_AVAILABLE)
        : spaces_(spaces), real_(real), requirement_(T()), connotation_(c) {
        for (int i = 0; spaces_ && i < spaces_->count; ++i) virtual_[slot(i)] = real;
    }
    ResourceAmount(const ResourceAmount&) = default;
    virtual ~ResourceAmount() = default;

    virtual ResourceAmount& operator=(const ResourceAmount& o) {
        spaces_ = o.spaces_;
        real_ = o.real_;
        virtual_ = o.virtual_;
        requirement_ = o.requirement_;
        connotation_ = o.connotation_;
        return *this;
    }
    virtual operator string() const;
    virtual bool testVirtual(const T& amount, const T& limit) const {
        int failAt;
        return testVirtual(amount, limit, failAt);
    }
    virtual bool testVirtual(const T& amount, const T& limit, int& failAt) const;
    virtual T getReal() const { return real_; }
    virtual T getVirtual() const { return cur() == last() ? getVirtual(cur()) : getVirtual(cur(), last()); }
    virtual T getVirtual(const int& space) const { return virtual_[slot(space)]; }
    virtual T getVirtual(const int& from, const int& to) const {
        T b = getVirtual(from);
        for (int i = from + 1; i <= to; ++i) b = boundByAmountConnotation(b, getVirtual(i));
        return b;
    }
    virtual T getBoundedAmountRequirement() { return requirement_ < T() ? T() : requirement_; }
    virtual T getAmountRequirement() { return requirement_; }
    virtual void increaseReal(const T& a) { increaseReal(a, last()); }
    virtual void increaseReal(const T& a, const int& upto) {
        real_ += a;
        for (int i = 0; i <= upto; ++i) virtual_[slot(i)] += a;
    }
    virtual void decreaseReal(const T& a) { decreaseReal(a, last()); }
    virtual void decreaseReal(const T& a, const int& upto) {
        real_ -= a;
        for (int i = 0; i <= upto; ++i) virtual_[slot(i)] -= a;
    }
    virtual void setReal(const T& a) { setReal(a, last()); }
    virtual void setReal(const T& a, const int& upto) {
        real_ = a;
        for (int i = 0; i <= upto; ++i) virtual_[slot(i)] = a;
    }
    virtual void increaseVirtual(const T& a) { increaseVirtual(a, cur(), last()); }
    virtual void increaseVirtual(const T& a, const int& from, const int& to) {
        for (int i = from; i <= to; ++i) virtual_[slot(i)] += a;
    }
    virtual void decreaseVirtual(const T& a) { decreaseVirtual(a, cur(), last()); }
    virtual void decreaseVirtual(const T& a, const int& from, const int& to) {
        for (int i = from; i <= to; ++i) virtual_[slot(i)] -= a;
    }
    virtual void resetVirtual(const int& space) {
        virtual_[slot(space)] = space == 0 ? real_ : getVirtual(space - 1);
    }
    virtual void increaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation_ == AMOUNT_AVAILABLE) increaseVirtual(r);
        else decreaseVirtual(r);
    }
    virtual void decreaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation_ == AMOUNT_AVAILABLE) decreaseVirtual(r);
        else increaseVirtual(r);
    }
    virtual void increaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation_ == AMOUNT_AVAILABLE) increaseReal(r);
        else decreaseReal(r);
    }
    virtual void decreaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (connotation_ == AMOUNT_AVAILABLE) decreaseReal(r);
        else increaseReal(r);
    }
    virtual void resetRequirement() { requirement_ = T(); }
    virtual void increaseRequirement(const T& a) { requirement_ += a; }
    virtual void decreaseRequirement(const T& a) { requirement_ -= a; }
    virtual void setAmountConnotation(_amount_connotation c) { connotation_ = c; }
    virtual T boundByAmountConnotation(const T& a, const T& b) const {
        if (connotation_ == AMOUNT_AVAILABLE) return a < b ? a : b;
        return a > b ? a : b;
    }

    const VirtualSpaces* spaces() const { return spaces_; }

protected:
    int cur() const { return spaces_ ? spaces_->current : 0; }
    int last() const { return spaces_ ? spaces_->last : 0; }
    // The slot of a space; a space the map does not know is its own slot.
    int slot(int space) const {
        if (!spaces_ || space < 0 || space >= spaces_->spaceMap.size()) return space < 0 ? 0 : space;
        return spaces_->spaceMap[space];
    }
    bool fits(const T& bound, const T& amount, const T& limit) const {
        return connotation_ == AMOUNT_AVAILABLE ? bound - amount >= limit : bound + amount <= limit;
    }

    const VirtualSpaces* spaces_;
    T real_;
    SimpleVector<T> virtual_;
    T requirement_;
    _amount_connotation connotation_;
};

template <class T>
bool ResourceAmount<T>::testVirtual(const T& amount, const T& limit, int& failAt) const {
    failAt = -1;
    T b = getVirtual(cur());
    if (cur() == last()) {
        if (fits(b, amount, limit)) return true;
        failAt = last();
        return false;
    }
    if (!fits(b, amount, limit)) {
        failAt = cur();
        return false;
    }
    for (int i = cur() + 1; i <= last(); ++i) {
        b = boundByAmountConnotation(b, getVirtual(i));
        if (!fits(b, amount, limit)) {
            failAt = i;
            return false;
        }
    }
    return true;
}

template <>
ResourceAmount<int>::operator string() const;
extern template class ResourceAmount<int>;
