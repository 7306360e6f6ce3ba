#pragma once
// A SimpleVector that routes itself over a BvStream: the count (XDR int), the increment
// (XDR int), then each element in its own encoding. Decoding replaces the elements; a
// negative count, or one above VectorWire::maxCount, fails the vector (0).
//
// The stream operations come from the stream layer, which fills VectorWire and the
// VectorItem routers of the element types it can carry when it starts; a vector whose
// element type has no router fails to route (0).
#include "containers/SimpleVector.h"

class Element;

namespace brev {
struct VectorWire {
    // Nonzero when the stream decodes.
    static inline int (*isDecoding)(BvStream&) = nullptr;
    // One XDR int in the stream's direction; nonzero on success.
    static inline int (*routeInt)(BvStream&, int&) = nullptr;
    // Largest count a decoder accepts; a larger one fails the vector.
    static inline int maxCount = 1 << 22;
};
template <class T>
struct VectorItem {
    static inline int (*route)(BvStream&, T&) = nullptr;
};
}  // namespace brev

template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int initial = 0, int increment = 5) : SimpleVector<T>(initial, increment) {}
    Vector(const Vector& other) : SimpleVector<T>(other) {}
    Vector& operator=(const Vector& other) {
        SimpleVector<T>::operator=(other);
        return *this;
    }

    // Count and increment; on decoding, a count above 0 gives fresh default elements.
    int route_size(BvStream& s) {
        using W = brev::VectorWire;
        if (!W::isDecoding || !W::routeInt) return 0;
        int n = this->count_;
        if (!W::routeInt(s, n) || n < 0) return 0;
        if (W::isDecoding(s)) {
            if (n > W::maxCount) return 0;
            this->clear();
            if (n > 0) {
                this->storage_ = new T[n]();
                this->capacity_ = n;
                this->count_ = n;
            }
        }
        int inc = this->increment_;
        if (!W::routeInt(s, inc)) return 0;
        this->increment_ = inc;
        return 1;
    }

    int route(BvStream& s) override {
        if (!route_size(s)) return 0;
        auto item = brev::VectorItem<T>::route;
        if (this->count_ > 0 && !item) return 0;
        for (int i = 0; i < this->count_; ++i)
            if (!item(s, this->storage_[i])) return 0;
        return 1;
    }
};

// Base of the routable wrappers of standard containers: the wrapper is the container itself;
// only derived wrappers know a wire form, the base routes nothing and fails (0).
template <class Container, class Elem>
class RoutableContainerBase : public Container {
public:
    using Container::Container;
    virtual ~RoutableContainerBase() {}
    virtual int route(BvStream&) { return 0; }
};
