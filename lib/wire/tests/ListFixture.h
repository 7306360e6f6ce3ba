/*
 * Gives the list tests two routable classes and a way to turn them into bytes and back. Item and
 * Attr serve two wire forms: routeFastPath routes the fields in a fixed order, while encodeIds,
 * fetch and insert serve the form that goes field by field under specification ids. The allocators
 * are registered at program start, and Items placed in `registry` can be found by key. `alive` and
 * `registry` are static, so the tests of one program share them.
 */
#pragma once
// Small element and attribute classes for the object-list tests: an Item is named by its
// key (a string element) and carries one value; Items in the registry can be located.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wire/AttributedSet.h"
#include "wire/ContextList.h"
#include "wire/BvStream.h"

constexpr BV_Type kItemType = 9201;
constexpr BV_Type kAttrType = 9202;
constexpr BV_Specification kItemName = BV_Specification(92001);
constexpr BV_Specification kItemValue = BV_Specification(92002);
constexpr BV_Specification kItemInner = BV_Specification(92003);
constexpr BV_Specification kAttrLevel = BV_Specification(92101);

class Item : public Context {
public:
    Item() = default;
    Item(const char* n, int v) : name(n), value(v) {}
    ~Item() override {
        alive--;
        if (inner) delete inner;
    }
    BV_Type sub_type() const override { return kItemType; }
    Element* key() override { return Element::allocate_string(name); }
    // The type is tested before the text, so a null key or one that is not a string never matches.
    int matches(Element* k) override {
        string t;
        return k && k->type() == BV_STRING && k->to_string(t) == name;
    }
    int enableRoute() override { return routable; }
    // The order is name, value, a 0 or 1 flag, then the nested list if the flag is set. When
    // decoding, the flag read replaces the local one; a list already held is reused, and a flag of
    // 0 leaves it untouched.
    int routeFastPath(BvStream& s) override {
        if (!s.route(name) || !s.route(value)) return 0;
        int hasInner = inner ? 1 : 0;
        if (!s.route(hasInner)) return 0;
        if (s.isDecoding() && hasInner && !inner) inner = new ContextList<Item>();
        if (hasInner) {
            Element* e = inner;
            return s.route(e);  // nested list as an element
        }
        return 1;
    }
    std::span<const BV_Specification> encodeIds(BvStream&) override { return ids; }
    // Name and value come as elements allocated for the call, but inner is the Item's own list,
    // which the destructor deletes.
    Element* fetch(BV_Specification id) override {
        if (id == kItemName) return Element::allocate_string(name);
        if (id == kItemValue) return Element::allocate_int(value);
        if (id == kItemInner) return inner;
        return nullptr;
    }
    int decode(BV_Specification id, BvStream& s) override {
        if (id == kItemInner) {
            if (!inner) inner = new ContextList<Item>();
            Element* e = inner;
            return Element::route_decode(s, e);
        }
        return Context::decode(id, s);
    }
    // The element is disposed of whatever the id, and an unknown id still answers 1.
    int insert(BV_Specification id, Element* e) override {
        if (id == kItemName) e->to_string(name);
        if (id == kItemValue) e->to_int(value);
        disposeElement(e);
        return 1;
    }

    // A hit carries a new reference that the receiver must release; no match gives null and takes
    // none.
    static Item* locate(Element* k) {
        for (Item* i : registry)
            if (i->matches(k)) {
                i->get_ref("locate");
                return i;
            }
        return nullptr;
    }
    static Context* allocate() { return new Item(); }

    string name;
    int value = 0;
    int routable = 1;
    ContextList<Item>* inner = nullptr;
    static inline int alive = 0;
    static inline std::vector<Item*> registry;
    static constexpr BV_Specification ids[] = {kItemName, kItemValue, kItemInner};

private:
    // Counts in one place for both constructors; ~Item takes the count back.
    struct Counter {
        Counter() { alive++; }
    } counter_;
};

class Attr : public Context {
public:
    Attr() = default;
    explicit Attr(int l) : level(l) {}
    BV_Type sub_type() const override { return kAttrType; }
    int routeFastPath(BvStream& s) override { return s.route(level); }
    std::span<const BV_Specification> encodeIds(BvStream&) override { return ids; }
    Element* fetch(BV_Specification id) override {
        return id == kAttrLevel ? Element::allocate_int(level) : nullptr;
    }
    int insert(BV_Specification id, Element* e) override {
        if (id == kAttrLevel) e->to_int(level);
        disposeElement(e);
        return 1;
    }
    static Context* allocate() { return new Attr(); }
    int level = 0;
    static constexpr BV_Specification ids[] = {kAttrLevel};
};

inline void registerListFixture() {
    ContextFactory::add_context_allocator(kItemType, &Item::allocate);
    ContextFactory::add_context_allocator(kAttrType, &Attr::allocate);
}

// Encodes with f into memory for a peer version; the record-marked bytes.
template <class F> std::vector<char> encodeBytes(F f, int peer = 203) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setPeerVersion(peer);
    // A failure here is recorded but does not return, so the caller may get incomplete bytes.
    EXPECT_TRUE(f(s));
    EXPECT_TRUE(s.endofrecord(TRUE));
    return s.memoryBytes();
}

// Decodes `bytes` with f as a peer of that version would; what f answers.
template <class F> int decodeBytes(std::vector<char>& bytes, F f, int peer = 203) {
    // The datum points into the vector's own memory, so `bytes` must stay unchanged until f
    // returns.
    datum in = {bytes.data(), (int)bytes.size()};
    BvStream r(&in, XDR_DECODE);
    r.setPeerVersion(peer);
    return f(r);
}

// Registers the fixture's classes once per test program.
inline const bool listFixtureRegistered = (registerListFixture(), true);
