// Attributed lists: pairs hold one reference on each side, travel closed by their own
// end marker, and a pair the receiver cannot place fails the decode.
#include <gtest/gtest.h>

#include "wire/tests/ListFixture.h"
#include "wire/tests/WireBytes.h"

namespace {

using Pairs = AttributedSet<Item, Attr>;

// Known objects for locate(): m1 and m2.
struct Registry {
    Item* m1 = new Item("m1", 1);
    Item* m2 = new Item("m2", 2);
    // These references keep both Items alive when a list drops its pair; with them alone,
    // display_ref is 1.
    Registry() {
        m1->get_ref("registry");
        m2->get_ref("registry");
        Item::registry = {m1, m2};
    }
    ~Registry() {
        // Emptied before the releases, so that locate cannot return an Item that is being deleted.
        Item::registry.clear();
        m1->rel_ref("registry");
        m2->rel_ref("registry");
    }
};

}  // namespace

TEST(AttributedListWire, ExactBytesEndWithTheAttributedMarker) {
    Registry reg;
    Pairs p;
    Pairs::cursor_t c = nullptr;
    p.insert_last(*reg.m1, new Attr(4), c);
    auto bytes = encodeBytes([&](BvStream& s) { return p.routeFastPath(s); });
    wire::Xdr want;
    want.i32(1).i32(1);                                          // locate flag, merge mode
    want.strElem("m1").i32(kItemType).str("m1").i32(1).i32(0);   // key, type, object body
    want.i32(4);                                                  // attribute body
    want.strElem(ENDOFATTRIBUTEDLIST);
    EXPECT_EQ(wire::payload(bytes), want.b);

    // Peer version 90 gets a shorter form: no locate flag ahead of the merge mode, and no end
    // marker after the count of 0.
    Pairs empty;
    auto old = encodeBytes([&](BvStream& s) { return empty.routeFastPath(s); }, 90);
    EXPECT_EQ(wire::payload(old), wire::Xdr().i32(1).i32(0).b);  // merge mode, count
}

TEST(AttributedListWire, RoundTripLocatesObjectsInBothForms) {
    Registry reg;
    // `specificationOnly` is set on the sending stream alone; the reader is not told and must
    // recognise the form from the bytes.
    for (bool spec : {false, true}) {
        SCOPED_TRACE(spec ? "by specification" : "fast path");
        Pairs out;
        Pairs::cursor_t c = nullptr;
        out.insert_last(*reg.m1, new Attr(4), c);
        out.insert_last(*reg.m2, c);  // a fresh attribute
        auto bytes = encodeBytes([&](BvStream& s) {
            s.specificationOnly = spec;
            Element* e = &out;
            return s.route(e);
        });
        Pairs in;
        ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) {
            Element* e = &in;
            return Element::route_decode(r, e);
        }));
        ASSERT_EQ(in.count(), 2);
        Pairs::cursor_t k = nullptr;
        ASSERT_TRUE(in.find(reg.m1, k));
        EXPECT_EQ(k->elem->attribute->level, 4);
        ASSERT_TRUE(in.find(reg.m2, k));
        EXPECT_EQ(k->elem->attribute->level, 0);
        // registry, out's pair, in's pair
        EXPECT_EQ(reg.m1->display_ref(), 3);
    }
    // Both passes have destroyed their lists, so only the registry's reference is left; a pair
    // that kept its reference would show here as a higher count.
    EXPECT_EQ(reg.m1->display_ref(), 1);
}

TEST(AttributedListWire, UnknownObjectFailsEvenWhenMerging) {
    Registry reg;
    Item* stranger = new Item("nobody", 0);
    Pairs out;
    Pairs::cursor_t c = nullptr;
    out.insert_last(*stranger, c);
    auto bytes = encodeBytes([&](BvStream& s) { return out.routeFastPath(s); });
    for (int locate : {1, 0}) {
        Pairs in;
        // Bytes 0 to 3 are the record mark and 4 to 7 the big-endian flag, so byte 7 alone holds
        // its 0 or 1. Working on a copy keeps the sent bytes intact for the next pass.
        auto b = bytes;
        // The receiver's locate flag comes from the sender; overwrite it on the wire.
        b[7] = (char)locate;
        EXPECT_EQ(decodeBytes(b, [&](BvStream& r) { return in.routeFastPath(r); }), 0);
        EXPECT_EQ(in.count(), 0);
    }
}

// The receiver holds only m2 at level 1 and is sent m1 at 8 and m2 at 9. Mode 2 brings m2 to 9 and
// leaves m1 out, though the registry knows it, so the count stays 1.
TEST(AttributedListWire, MergeModeTwoUpdatesOnly) {
    Registry reg;
    Pairs out;
    Pairs::cursor_t c = nullptr;
    out.insert_last(*reg.m1, new Attr(8), c);
    out.insert_last(*reg.m2, new Attr(9), c);
    auto bytes = encodeBytes([&](BvStream& s) {
        s.listMergeMode = 2;
        return out.routeFastPath(s);
    });
    Pairs in;
    in.insert_last(*reg.m2, new Attr(1), c);
    ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) { return in.routeFastPath(r); }));
    EXPECT_EQ(in.count(), 1);
    EXPECT_EQ(in.attribute(reg.m2)->level, 9);
}

TEST(AttributedListPairs, FindWrapsFromTheCursorAndDestroyReleasesOnce) {
    Registry reg;
    Item* m3 = new Item("m3", 3);
    // m3 is not in the registry, so this reference keeps it alive past p for the count check.
    m3->get_ref("test");
    {
        Pairs p;
        Pairs::cursor_t c = nullptr;
        Attr* a1 = new Attr(1);
        // With the test's reference and the pair's the count is 2; once the test gives up its own,
        // the pair's is the last and goes with p.
        a1->get_ref("test");
        p.insert_last(*reg.m1, a1, c);
        p.insert_last(*reg.m2, c);
        p.insert_last(*m3, c);  // cursor on the last pair
        EXPECT_EQ(a1->display_ref(), 2);
        EXPECT_TRUE(p.find(reg.m1, c));  // wraps to the head
        EXPECT_EQ(c->elem->object, reg.m1);
        Item other("x", 0);
        Pairs::cursor_t start = c;
        EXPECT_FALSE(p.find(&other, c));
        EXPECT_EQ(c, start);
        a1->rel_ref("test");
    }
    EXPECT_EQ(reg.m1->display_ref(), 1);
    EXPECT_EQ(m3->display_ref(), 1);
    m3->rel_ref("test");
}

TEST(AttributedListPairs, LocateFlagFetchAndInsert) {
    Pairs p;
    p.insert(BV_ATTRLIST_LOCATE, Element::allocate_int(0));
    EXPECT_EQ(p.locateFlag, 0);
    // An id the list does not know must leave the flag alone: it stays 0 although the element
    // holds 1.
    p.insert(BV_Specification(4711), Element::allocate_int(1));
    EXPECT_EQ(p.locateFlag, 0);
    Element* e = p.fetch(BV_ATTRLIST_LOCATE);
    // Starts at 1, so the 0 found afterwards must have come from to_int.
    int v = 1;
    ASSERT_TRUE(e && e->to_int(v));
    EXPECT_EQ(v, 0);
    e->deallocate();
    EXPECT_EQ(p.fetch(BV_Specification(4711)), nullptr);
}
