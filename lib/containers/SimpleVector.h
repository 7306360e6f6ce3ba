#pragma once
// The growable array of the system.
//
// SimpleVector<T>(capacity, increment): an increment of 0 or less makes the vector fixed;
// any positive value only allows growth (the step is not used as such). Writing through
// operator[] at or past the end grows the vector (to twice the capacity, or to index + 1
// when that is larger) and raises the size to index + 1, so v[v.size()] = x appends.
// Slots of class types are default-constructed; slots of plain types start zeroed.
//
// Accesses outside the storage never touch an element of the vector:
//  - a negative index gives slot 0 (as before: the count is unchanged);
//  - on a fixed vector, an index at or past the capacity gives a scratch element that
//    belongs to no index (it starts as a default value each time and is never read back),
//    and the miss is logged; the vector is unchanged;
//  - the constant operator[] at or past the capacity gives a default value.
#include <utility>

#include "core/String.h"

class BvStream;

namespace brev {
void vectorIndexMiss(int index, int capacity);
}

class GenericVector {
public:
    virtual ~GenericVector() {}
    virtual int size() const = 0;
    // Vectors without a wire form route nothing and succeed.
    virtual int route(BvStream&) { return 1; }
    // Hands this vector's contents to target (same element type), leaving this one empty.
    virtual void assign(GenericVector* target) = 0;
};

template <class T>
class SimpleVector : public GenericVector {
public:
    explicit SimpleVector(int initial = 0, int increment = 5)
        : capacity_(initial > 0 ? initial : 0), count_(0), increment_(increment),
          storage_(initial > 0 ? new T[initial]() : nullptr) {}

    SimpleVector(const SimpleVector& other) : capacity_(0), count_(0), increment_(5), storage_(nullptr) {
        *this = other;
    }

    ~SimpleVector() override { clear(); }

    SimpleVector& operator=(const SimpleVector& other) {
        if (this == &other) return *this;
        delete[] storage_;
        storage_ = nullptr;
        capacity_ = other.capacity_;
        count_ = other.count_;
        increment_ = other.increment_;
        if (capacity_ >= 1) {
            storage_ = new T[capacity_]();
            for (int i = 0; i < count_; ++i) storage_[i] = other.storage_[i];
        } else {
            capacity_ = 0;
            count_ = 0;
        }
        return *this;
    }

    int size() const override { return count_; }
    int count() const { return count_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }
    bool empty() const { return count_ == 0; }
    // Same number of elements and equal elements at every index.
    bool operator==(const SimpleVector& o) const {
        if (count_ != o.count_) return false;
        for (int i = 0; i < count_; ++i)
            if (!(storage_[i] == o.storage_[i])) return false;
        return true;
    }

    T& operator[](int i) {
        if (i < 0) return slot0();
        if (i >= capacity_) {
            if (resize(i) < 0) {
                brev::vectorIndexMiss(i, capacity_);
                return scratch();
            }
        }
        if (i >= count_) count_ = i + 1;
        return storage_[i];
    }

    const T& operator[](int i) const {
        if (i < 0) return capacity_ > 0 ? storage_[0] : scratch();
        if (i < capacity_) return storage_[i];
        return scratch();
    }

    // Sets the size to n, growing the storage as operator[] does; n, or -1 when n is
    // negative or a fixed vector would have to grow.
    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity_) {
            count_ = n;
            return n;
        }
        if (increment_ <= 0) return -1;
        int cap = capacity_ * 2;
        if (n >= cap) cap = n + 1;
        T* fresh = new T[cap]();
        for (int i = 0; i < count_; ++i) fresh[i] = std::move(storage_[i]);
        delete[] storage_;
        storage_ = fresh;
        capacity_ = cap;
        count_ = n;
        return n;
    }

    void clear() {
        delete[] storage_;
        storage_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    void assign(GenericVector* target) override {
        SimpleVector* t = dynamic_cast<SimpleVector*>(target);
        if (!t || t == this) return;
        t->clear();
        t->capacity_ = capacity_;
        t->count_ = count_;
        t->increment_ = increment_;
        t->storage_ = storage_;
        storage_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    // Appends; the index written, or -1 when a fixed vector is full.
    int insert(T value) {
        int at = count_;
        if (at >= capacity_ && increment_ <= 0) {
            brev::vectorIndexMiss(at, capacity_);
            return -1;
        }
        (*this)[at] = std::move(value);
        return at;
    }

    // Appends every element of other in order (the storage grows at most once).
    SimpleVector& insert(const SimpleVector& other) {
        int n = other.count_;
        if (n == 0) return *this;
        if (&other == this) {
            SimpleVector copy(other);
            return insert(copy);
        }
        int base = count_;
        for (int k = n - 1; k >= 0; --k) (*this)[base + k] = other.storage_[k];
        return *this;
    }

    // 1 when an element equals value: cmp(value, element) == 0, or == without cmp.
    int find(const T& value, int (*cmp)(const T&, const T&) = nullptr) const {
        return locate(value, 0, cmp) >= 0 ? 1 : 0;
    }

    // Index of the first element at or after start equal to value, or -1.
    int locate(const T& value, int start = 0, int (*cmp)(const T&, const T&) = nullptr) const {
        if (start < 0) start = 0;
        for (int i = start; i < count_; ++i) {
            if (cmp ? cmp(value, storage_[i]) == 0 : value == storage_[i]) return i;
        }
        return -1;
    }

    // Removes the element at index, moving the later ones down; 0, or -1 when there is
    // no such element.
    int remove(int index) {
        if (index < 0 || index >= count_) return -1;
        for (int i = index; i + 1 < count_; ++i) storage_[i] = std::move(storage_[i + 1]);
        storage_[count_ - 1] = T();
        --count_;
        return 0;
    }

    T* begin() { return storage_; }
    T* end() { return storage_ + count_; }
    const T* begin() const { return storage_; }
    const T* end() const { return storage_ + count_; }

protected:
    int capacity_;
    int count_;
    int increment_;
    T* storage_;

private:
    T& slot0() {
        if (capacity_ > 0) return storage_[0];
        if (increment_ > 0) {
            // No storage yet: give the vector its first slot without counting it.
            int keep = count_;
            resize(0);
            count_ = keep;
            if (capacity_ > 0) return storage_[0];
        }
        return scratch();
    }
    static T& scratch() {
        static thread_local T slot;
        slot = T();
        return slot;
    }
};
