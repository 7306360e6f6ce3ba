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
