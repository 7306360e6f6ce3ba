// The keyed index of reference-counted objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resmgr/BTreeManager.h"

namespace {
struct Item {
    std::string key;
    int refs = 0;
    int get_ref(const char*) { return ++refs; }
    int rel_ref(const char*) { return --refs; }
};
int compare(void* e, void* k) { return std::strcmp(static_cast<Item*>(e)->key.c_str(), static_cast<char*>(k)); }
}  // namespace

TEST(BTreeManager, KeysAreUniqueFindsTakeAReferenceAndWalksGoInKeyOrder) {
    Item b{"10.0.0.2"}, a{"10.0.0.1"}, c{"10.0.0.3"}, dup{"10.0.0.1"};
    {
        BTreeManager<Item, char> index(&compare);
        EXPECT_EQ(1, index.enqueue(&b, const_cast<char*>(b.key.c_str())));
        EXPECT_EQ(1, index.enqueue(&c, const_cast<char*>(c.key.c_str())));
        EXPECT_EQ(1, index.enqueue(&a, const_cast<char*>(a.key.c_str())));
        EXPECT_EQ(0, index.enqueue(&dup, const_cast<char*>(dup.key.c_str())));
        EXPECT_EQ(0, dup.refs);
        EXPECT_EQ(1, a.refs);

        Item* f = index.find(const_cast<char*>("10.0.0.3"));
        ASSERT_EQ(&c, f);
        EXPECT_EQ(2, c.refs);
        c.rel_ref(nullptr);
        EXPECT_EQ(nullptr, index.find(const_cast<char*>("10.0.0.9")));

        SimpleVector<BT_Path::PList> p(0, 5);
        std::string order;
        for (void* e = index.path().locate_first(p); e; e = index.path().locate_next(p))
            order += static_cast<Item*>(e)->key + " ";
        EXPECT_EQ("10.0.0.1 10.0.0.2 10.0.0.3 ", order);

        EXPECT_EQ(1, index.dequeue(const_cast<char*>("10.0.0.2")));
        EXPECT_EQ(0, b.refs);
        EXPECT_EQ(0, index.dequeue(const_cast<char*>("10.0.0.2")));
        EXPECT_EQ(2, index.count());
    }
    // The index gives its references back when it goes.
    EXPECT_EQ(0, a.refs);
    EXPECT_EQ(0, c.refs);
}

// A put adds under a new key, replaces what is indexed when the caller agrees (handing the
// replaced object back with the index's reference) and leaves it when the caller does not.
TEST(BTreeManager, APutAddsOrReplacesInOneSearchOnlyWhereTheCallerAgrees) {
    Item a{"10.0.0.1"}, b{"10.0.0.2"}, a2{"10.0.0.1"}, a3{"10.0.0.1"};
    auto key = [](Item& i) { return const_cast<char*>(i.key.c_str()); };
    auto always = [](Item*) { return true; };
    {
        BTreeManager<Item, char> index(&compare);
        Item* replaced = &b;
        EXPECT_EQ(1, index.do_put(&b, key(b), &replaced, always));
        EXPECT_EQ(nullptr, replaced);
        EXPECT_EQ(1, index.do_put(&a, key(a), &replaced, always));
        EXPECT_EQ(1, a.refs);

        // Refused: a3 stays out, a stays in.
        EXPECT_EQ(0, index.do_put(&a3, key(a3), &replaced, [&](Item* in) { return in != &a; }));
        EXPECT_EQ(nullptr, replaced);
        EXPECT_EQ(0, a3.refs);
        EXPECT_EQ(1, a.refs);

        // Agreed: a2 takes a's place; a comes back with the index's reference.
        EXPECT_EQ(2, index.do_put(&a2, key(a2), &replaced, [&](Item* in) { return in == &a; }));
        EXPECT_EQ(&a, replaced);
        EXPECT_EQ(1, a.refs);
        a.rel_ref(nullptr);
        EXPECT_EQ(1, a2.refs);
        EXPECT_EQ(2, index.count());
        Item* f = index.find(key(a2));
        EXPECT_EQ(&a2, f);
        if (f) f->rel_ref(nullptr);

        // Without a place for the replaced one, the index lets its reference go.
        EXPECT_EQ(2, index.do_put(&a3, key(a3), nullptr, always));
        EXPECT_EQ(0, a2.refs);
        EXPECT_EQ(1, a3.refs);
        EXPECT_EQ(0, index.do_put(nullptr, key(a), &replaced, always));
    }
    EXPECT_EQ(0, a3.refs);
    EXPECT_EQ(0, b.refs);
}
