#pragma once
// A SimpleVector that routes itself over a BvStream: the count (XDR int), the increment
// (XDR int), then each element in its own encoding. Decoding replaces the elements; a
// negative count, or one above VectorWire::maxCount, fails the vector (0).
//
// The stream operations come from the stream layer, which fills VectorWire and the
// VectorItem routers of the element types it can carry when it starts; a vector whose
// element type has no router fails to route (0).
#include <vector>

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

    // Count and increment. Decoding empties the vector and gives the count read in `n` (the
    // elements follow it on the wire); encoding writes the vector's own count.
    int route_size(BvStream& s, int& n) {
        using W = brev::VectorWire;
        if (!W::isDecoding || !W::routeInt) return 0;
        n = this->count_;
        if (!W::routeInt(s, n) || n < 0) return 0;
        if (W::isDecoding(s)) {
            if (n > W::maxCount) return 0;
            this->clear();
        }
        int inc = this->increment_;
        if (!W::routeInt(s, inc)) return 0;
        this->increment_ = inc;
        return 1;
    }

    int route(BvStream& s) override {
        int n = 0;
        if (!route_size(s, n)) return 0;
        auto item = brev::VectorItem<T>::route;
        if (n > 0 && !item) return 0;
        if (!brev::VectorWire::isDecoding(s)) {
            for (int i = 0; i < this->count_; ++i)
                if (!item(s, this->storage_[i])) return 0;
            return 1;
        }
        // The elements are kept as they arrive, so a count that the record does not back
        // reserves nothing. The vector ends with exactly the elements read.
        std::vector<T> got;
        int rc = 1;
        for (int i = 0; i < n && rc; ++i) {
            T v{};
            rc = item(s, v);
            if (rc) got.push_back(std::move(v));
        }
        if (!got.empty()) {
            this->storage_ = new T[got.size()]();
            for (size_t i = 0; i < got.size(); ++i) this->storage_[i] = std::move(got[i]);
            this->capacity_ = this->count_ = (int)got.size();
        }
        return rc;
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
