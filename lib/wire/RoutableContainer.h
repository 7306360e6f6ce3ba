#pragma once
// RoutableContainer<Container, Element>: a standard sequence container that travels over a
// BvStream in either direction; it is the container itself, with the usual operations.
//
// The instance for pairs of strings carries the heartbeat pairs of an adapter heartbeat map
// (190): an XDR int N, then N times the pair's first and second string, in container order.
// Decoding puts the received pairs, in received order, before the pairs the container
// already held; a count above maxCount (or below 0) is refused.
#include <utility>
#include <vector>

#include "containers/Vector.h"
#include "core/String.h"
#include "wire/BvStream.h"

template <class Container, class Elem>
class RoutableContainer;

template <>
class RoutableContainer<std::vector<std::pair<string, string>>, std::pair<string, string>>
    : public RoutableContainerBase<std::vector<std::pair<string, string>>, std::pair<string, string>> {
public:
    static constexpr int maxCount = 65536;

    int route(BvStream& s) override {
        int count = (int)size();
        if (!s.route(count)) return 0;
        if (s.isDecoding() && (count < 0 || count > maxCount)) return 0;
        if (s.isEncoding()) {
            for (auto& p : *this)
                if (!s.route(p.first) || !s.route(p.second)) return 0;
            return 1;
        }
        if (!s.isDecoding()) {
            // Freeing: the strings are the container's; nothing to release here.
            return 1;
        }
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            string first, second;
            if (!s.route(first) || !s.route(second)) return 0;
            insert(begin() + (long)at, {first, second});
            ++at;
        }
        return 1;
    }
};

// The instance for strings carries a list of host names (the registered hosts of 223): an XDR
// int N, then the N strings in container order. Decoding appends after what the container
// holds; a count above maxCount (or below 0) is refused.
template <>
class RoutableContainer<std::vector<string>, string> : public RoutableContainerBase<std::vector<string>, string> {
public:
    static constexpr int maxCount = 65536;

    int route(BvStream& s) override {
        int count = (int)size();
        if (!s.route(count)) return 0;
        if (s.isEncoding()) {
            for (auto& n : *this)
                if (!s.route(n)) return 0;
            return 1;
        }
        if (!s.isDecoding()) return 1;
        if (count < 0 || count > maxCount) return 0;
        for (int i = 0; i < count; ++i) {
            string n;
            if (!s.route(n)) return 0;
            push_back(n);
        }
        return 1;
    }
};

using HostNameList = RoutableContainer<std::vector<string>, string>;
using HeartbeatPairs = RoutableContainer<std::vector<std::pair<string, string>>, std::pair<string, string>>;
