// Object lists on the wire: the exact bytes for the peer versions, round trips in each
// merge mode through memory and a socket pair, locate versus allocate, ownership.
#include <gtest/gtest.h>

#include <thread>

#include "wire/tests/ListFixture.h"
#include "wire/FileDesc.h"
#include "wire/tests/WireBytes.h"

namespace {

// Encodes with enc and decodes with dec, through memory or through a socket pair.
template <class E, class D> int transfer(bool socket, E enc, D dec) {
    // In memory the encoder finishes before the decoder starts; on the socket path the two run at
    // the same time, so enc and dec must not change the same state.
    if (!socket) {
        auto bytes = encodeBytes(enc);
        return decodeBytes(bytes, dec);
    }
    FileDesc *fa, *fb;
    if (FileDesc::socketPair(fa, fb) < 0) return 0;
    BvStream sa(fa, true), sb(fb, true);
    // The encoder gets its own thread because a socket holds a limited number of unread bytes: one
    // thread doing both could block in the write before it ever came to read.
    std::thread writer([&] {
        sa.encode();
        EXPECT_TRUE(enc(sa));
        // Ends the record and sends it now; bytes left in the stream's buffer would keep the
        // decoder waiting.
        EXPECT_TRUE(sa.endofrecord(TRUE));
    });
    sb.decode();
    int rc = dec(sb);
    // The thread uses sa and enc by reference, and destroying a std::thread that is still joinable
    // ends the program, so the join comes before the return.
    writer.join();
    return rc;
}

// Gives the elements in list order as "name=value", so one comparison covers order, membership and
// contents. The cursor has to start null for next to begin at the first element; next returns null
// at the end.
std::vector<std::string> names(ContextList<Item>& l) {
    std::vector<std::string> out;
    ContextList<Item>::cursor_t c = nullptr;
    while (Item* i = l.next(c)) out.push_back(i->name.str() + "=" + std::to_string(i->value));
    return out;
}

// A sender list of a=5, b=7 (both routable) and z (not routable).
struct Sender {
    ContextList<Item> list;
    Sender() {
        list.insert_last(new Item("a", 5));
        list.insert_last(new Item("b", 7));
        Item* z = new Item("z", 9);
        z->routable = 0;
        list.insert_last(z);
    }
};

}  // namespace

TEST(ContextListWire, EmptyListForEachPeerVersion) {
    const std::string marker = ENDOFCONTEXTLIST;
    struct Case {
        int peer;
        wire::Xdr want;
    };
    // An empty list shows how each peer finds the end. Peer 203 gets three integers and then the
    // marker as a string element; peer 150 gets the same three and a count of 0; peer 90 gets one
    // integer fewer before its count.
    std::vector<Case> cases = {
        {203, wire::Xdr().i32(1).i32(1).i32(1).strElem(marker)},
        {150, wire::Xdr().i32(1).i32(1).i32(1).i32(0)},
        {90, wire::Xdr().i32(1).i32(1).i32(0)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.peer);
        ContextList<Item> empty;
        auto bytes = encodeBytes([&](BvStream& s) { return empty.routeFastPath(s); }, c.peer);
        EXPECT_EQ(wire::payload(bytes), c.want.b);
        // The receiver of that peer reads it back to the end and holds nothing.
        ContextList<Item> got;
        EXPECT_TRUE(decodeBytes(bytes, [&](BvStream& r) {
            int rc = got.routeFastPath(r);
            int extra;
            return rc && !r.route(extra);  // nothing left after the list
        }, c.peer));
        EXPECT_EQ(got.count(), 0);
    }
}

TEST(ContextListWire, LocateAndOwnerFlagsFollowTheStreamModes) {
    struct Case {
        int locateMode, ownerMode, locateFlag, ownerFlag, wantLocate, wantOwner;
    };
    std::vector<Case> cases = {
        {2, 2, 0, 0, 0, 0},  // the list's own flags
        {2, 2, 1, 1, 1, 1},
        {1, 1, 0, 0, 1, 1},  // any other mode sends 1
        {0, 0, 1, 1, 0, 0},  // 0 sends 0
    };
    for (auto& c : cases) {
        ContextList<Item> l;
        l.locateFlag = c.locateFlag;
        l.ownerFlag = c.ownerFlag;
        auto bytes = encodeBytes([&](BvStream& s) {
            s.listLocateMode = c.locateMode;
            s.listOwnerMode = c.ownerMode;
            // Pins the third integer to 0, so that only the two flags differ between the cases.
            s.listMergeMode = 0;
            int rc = l.routeFastPath(s);
            EXPECT_EQ(s.listLocateMode, c.locateMode);  // restored
            return rc;
        });
        auto p = wire::payload(bytes);
        wire::Xdr want;
        want.i32(c.wantLocate).i32(c.wantOwner).i32(0);
        // Three integers of 4 bytes make the 12 compared; what ends the list comes after them.
        EXPECT_EQ(std::vector<unsigned char>(p.begin(), p.begin() + 12), want.b);
    }
}

TEST(ContextListWire, ElementsNotRoutedAreNeitherSentNorCounted) {
    Sender snd;
    auto bytes = encodeBytes([&](BvStream& s) { return snd.list.routeFastPath(s); }, 150);
    auto p = wire::payload(bytes);
    // locate, owner, merge, count.
    wire::Xdr head;
    // The list holds three elements but the count is 2, because z is not routable. Counting z
    // would make the receiver look for a third element that was not sent.
    head.i32(1).i32(1).i32(1).i32(2);
    EXPECT_EQ(std::vector<unsigned char>(p.begin(), p.begin() + 16), head.b);
    ContextList<Item> got;
    ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) { return got.routeFastPath(r); }, 150));
    EXPECT_EQ(names(got), (std::vector<std::string>{"a=5", "b=7"}));
}

// The receiver holds a=1 and c=3; the sender sends a=5, b=7 in the given merge mode.
TEST(ContextListWire, MergeModesInBothForms) {
    struct Case {
        int merge;
        bool bySpecification;
        bool socket;
        std::vector<std::string> want;
    };
    std::vector<Case> cases;
    for (bool socket : {false, true}) {
        for (bool spec : {false, true}) {
            // Mode 0 replaces the receiver's list: a=1 and c=3 go and the sent elements take their
            // place. Mode 1 updates a to 5, keeps c and appends b at the end. Mode 2 updates a,
            // keeps c and drops b, which has no match.
            cases.push_back({0, spec, socket, {"a=5", "b=7"}});
            cases.push_back({1, spec, socket, {"a=5", "c=3", "b=7"}});
            cases.push_back({2, spec, socket, {"a=5", "c=3"}});
        }
    }
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.merge) + (c.bySpecification ? " by specification" : " fast path") +
                     (c.socket ? ", socket pair" : ", memory"));
        // Taken before either list exists and compared after the inner block has destroyed both,
        // so the number must return to exactly this value.
        int aliveBefore = Item::alive;
        {
            Sender snd;
            ContextList<Item> got;
            got.insert_last(new Item("a", 1));
            got.insert_last(new Item("c", 3));
            // Kept to tell an update in place from a new Item that merely has the same name and
            // value. After mode 0 the old object is no longer in the list, so the pointer is not
            // compared then.
            Item* a = got.list().first();
            ASSERT_TRUE(transfer(
                c.socket,
                [&](BvStream& s) {
                    s.listMergeMode = c.merge;
                    s.specificationOnly = c.bySpecification;
                    Element* e = &snd.list;
                    return s.route(e);
                },
                [&](BvStream& r) {
                    // The pointer already names got, so decoding fills this list instead of
                    // handing back a new one.
                    Element* e = &got;
                    int rc = Element::route_decode(r, e);
                    EXPECT_EQ(r.listMergeMode, 1);  // the enclosing mode is left as it was
                    return rc;
                }));
            EXPECT_EQ(names(got), c.want);
            if (c.merge != 0) {
                EXPECT_EQ(got.list().first(), a);  // updated in place
            }
        }
        EXPECT_EQ(Item::alive, aliveBefore);  // nothing leaked, nothing freed twice
    }
}

TEST(ContextListWire, RoundTripThroughSocketPairWithNestedLists) {
    FileDesc *fa, *fb;
    ASSERT_EQ(FileDesc::socketPair(fa, fb), 0);
    BvStream sa(fa, true), sb(fb, true);
    ContextList<Item> out;
    Item* outer = new Item("outer", 1);
    outer->inner = new ContextList<Item>();
    outer->inner->insert_last(new Item("in1", 10));
    outer->inner->insert_last(new Item("in2", 20));
    out.insert_last(outer);
    out.insert_last(new Item("plain", 2));

    // Both copies of the list go into one record, ended once after the second, and the reader
    // decodes twice in the same order.
    std::thread writer([&] {
        sa.encode();
        Element* e = &out;
        EXPECT_TRUE(sa.route(e));
        // The nested list again, now by specification and in update-only mode inside
        // a list in merge-and-add mode.
        sa.specificationOnly = true;
        EXPECT_TRUE(sa.route(e));
        EXPECT_TRUE(sa.endofrecord(TRUE));
    });
    ContextList<Item> in;
    sb.decode();
    Element* e = &in;
    ASSERT_TRUE(Element::route_decode(sb, e));
    ASSERT_EQ(in.count(), 2);
    Item* o = in.list().first();
    // The receiving list started empty, so this nested list was created by the decoding.
    ASSERT_NE(o->inner, nullptr);
    EXPECT_EQ(names(*o->inner), (std::vector<std::string>{"in1=10", "in2=20"}));
    ASSERT_TRUE(Element::route_decode(sb, e));
    EXPECT_EQ(in.count(), 2);  // merged onto the same names
    writer.join();
}

TEST(ContextListWire, NestedMergeModeDoesNotLeakIntoTheEnclosingList) {
    // Outer list in merge mode 1 holding an element whose nested list was sent in mode 2.
    ContextList<Item> inner;
    inner.insert_last(new Item("n", 1));
    auto bytes = encodeBytes([&](BvStream& s) {
        // The mode travels with the list: mode 2 from the sender applies here although the
        // receiving stream is set to 1. Under mode 1, n would have been added and the count would
        // be 1.
        s.listMergeMode = 2;
        Element* e = &inner;
        return s.route(e);
    });
    ContextList<Item> got;
    ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) {
        r.listMergeMode = 1;
        Element* e = &got;
        int rc = Element::route_decode(r, e);
        EXPECT_EQ(r.listMergeMode, 1);
        return rc;
    }));
    EXPECT_EQ(got.count(), 0);  // update only: nothing was there to update
}

TEST(ContextListWire, LocateFindsTheExistingObjectInsteadOfAllocating) {
    Item* known = new Item("b", 0);
    // The registry keeps a plain pointer, so the reference is taken by hand. Without it, the
    // receiving list would hold the last reference and destroy the object when it goes.
    known->get_ref("registry");
    Item::registry.push_back(known);
    for (int locate : {1, 0}) {
        SCOPED_TRACE(locate);
        Sender snd;
        // The flag is set on the sender's list and travels in the message, where it decides
        // whether the receiver looks for an existing b or makes a new one.
        snd.list.locateFlag = locate;
        for (bool spec : {false, true}) {
            auto bytes = encodeBytes([&](BvStream& s) {
                s.specificationOnly = spec;
                Element* e = &snd.list;
                return s.route(e);
            });
            ContextList<Item> got;
            ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) {
                Element* e = &got;
                return Element::route_decode(r, e);
            }));
            ASSERT_EQ(got.count(), 2);
            Item* b = got.list().last();
            EXPECT_EQ(b == known, locate == 1);
            EXPECT_EQ(b->value, 7);
            if (locate) {
                EXPECT_EQ(known->display_ref(), 2);  // the registry and the list
                // Reset so that the 7 seen in the next pass must come from that pass's decoding.
                known->value = 0;
            }
        }
        EXPECT_EQ(known->display_ref(), 1);
    }
    // Emptied before the last reference is given up, so the registry does not keep a pointer to a
    // destroyed object.
    Item::registry.clear();
    known->rel_ref("registry");
}

TEST(ContextListWire, EndMarkerKeyIsNotSentAndCountedFormKeepsIt) {
    ContextList<Item> l;
    l.insert_last(new Item(ENDOFCONTEXTLIST, 1));
    l.insert_last(new Item("after", 2));
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    // In the form ended by a marker, a key with the marker's text would stop the receiver at once
    // and lose "after" as well, so the whole encoding fails.
    EXPECT_EQ(l.routeFastPath(s), 0);  // refused rather than cut short at the receiver

    // A peer below 200 counts its elements: there the text is an ordinary key.
    wire::Xdr old;
    old.i32(1).i32(1).i32(1).i32(2);
    // An element is its key as a string element, its type, and then the Item's own fields, which
    // repeat the name.
    old.strElem(ENDOFCONTEXTLIST).i32(kItemType).str(ENDOFCONTEXTLIST).i32(1).i32(0);
    old.strElem("after").i32(kItemType).str("after").i32(2).i32(0);
    std::vector<char> raw(4);
    // The record mark in front of the bytes: the top bit says this is the last fragment, the low
    // 31 bits give its length, and the whole is in network byte order.
    uint32_t mark = htonl(0x80000000u | (uint32_t)old.b.size());
    memcpy(raw.data(), &mark, 4);
    raw.insert(raw.end(), old.b.begin(), old.b.end());
    ContextList<Item> got;
    ASSERT_TRUE(decodeBytes(raw, [&](BvStream& r) { return got.routeFastPath(r); }, 150));
    EXPECT_EQ(got.count(), 2);
}

TEST(ContextListWire, BadListsAreRefused) {
    struct Case {
        const char* what;
        wire::Xdr msg;
    };
    std::vector<Case> cases = {
        {"merge mode 5", wire::Xdr().i32(1).i32(1).i32(5)},
        {"element of a foreign type", wire::Xdr().i32(1).i32(1).i32(1).strElem("k").i32(kAttrType).i32(0)},
        {"element of an unknown type", wire::Xdr().i32(1).i32(1).i32(1).strElem("k").i32(4242)},
        {"no end marker", wire::Xdr().i32(1).i32(1).i32(1).strElem("k").i32(kItemType).str("k").i32(1).i32(0)},
        {"truncated header", wire::Xdr().i32(1)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A list can fail after some elements were built, as when k is complete but the end marker
        // does not follow. The count shows that such elements are released too.
        int aliveBefore = Item::alive;
        std::vector<char> raw(4);
        // For the truncated header, 4 bytes of payload give the mark 0x80000004. The mark is
        // correct in each case, so the refusal comes from the contents and not from the framing.
        uint32_t mark = htonl(0x80000000u | (uint32_t)c.msg.b.size());
        memcpy(raw.data(), &mark, 4);
        raw.insert(raw.end(), c.msg.b.begin(), c.msg.b.end());
        {
            ContextList<Item> got;
            EXPECT_EQ(decodeBytes(raw, [&](BvStream& r) { return got.routeFastPath(r); }), 0);
        }
        EXPECT_EQ(Item::alive, aliveBefore);
    }
}

TEST(ContextListOwnership, ClearListByFlags) {
    struct Case {
        int owner;
        char ref;
        bool sharedSurvives, unsharedSurvives;
    };
    // An element shared with another holder is never freed by the list.
    std::vector<Case> cases = {
        {1, 1, true, false},
        {1, 0, true, false},
        {0, 1, true, false},  // releasing the last reference destroys it
        {0, 0, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + "/" + std::to_string(c.ref));
        Item* shared = new Item("s", 1);
        shared->get_ref("elsewhere");
        // Counted after shared and before unshared, so a surviving unshared makes it before + 1
        // and a destroyed one leaves it at before.
        int before = Item::alive;
        Item* unshared = new Item("u", 2);
        ContextList<Item> l;
        l.ownerFlag = c.owner;
        l.refFlag = c.ref;
        l.insert_last(shared);
        l.insert_last(unshared);
        l.clearList();
        EXPECT_EQ(l.count(), 0);
        // Back to the one reference held elsewhere: the list gives up a reference only if it took
        // one, whatever its owner flag says.
        EXPECT_EQ(shared->display_ref(), 1);
        EXPECT_EQ(Item::alive, before + (c.unsharedSurvives ? 1 : 0));
        if (c.unsharedSurvives) {
            // With both flags clear the list neither referenced nor freed this element. It has no
            // reference whose release could destroy it, so the test deletes it directly.
            if (unshared->display_ref() == 0) delete unshared;
        }
        shared->rel_ref("elsewhere");
    }
}

TEST(ContextListOwnership, MergeModeZeroFromAPeerCannotFreeSharedObjects) {
    Item* shared = new Item("s", 1);
    shared->get_ref("elsewhere");
    ContextList<Item> got;
    got.refFlag = 0;  // holds no references of its own
    got.ownerFlag = 0;
    got.insert_last(shared);
    ContextList<Item> empty;
    auto bytes = encodeBytes([&](BvStream& s) {
        // An empty list in mode 0 makes the receiver drop what it holds, here under an owner flag
        // of 1 that came from the peer. The reference held elsewhere is what keeps shared alive.
        s.listMergeMode = 0;
        s.listOwnerMode = 1;  // the peer claims ownership
        return empty.routeFastPath(s);
    });
    ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) { return got.routeFastPath(r); }));
    EXPECT_EQ(got.count(), 0);
    EXPECT_EQ(got.ownerFlag, 1);
    EXPECT_EQ(shared->display_ref(), 1);  // still alive
    shared->rel_ref("elsewhere");
}

TEST(ContextListOwnership, FetchAndInsertOfTheFlags) {
    ContextList<Item> l;
    // fetch hands out an element that the caller must give back with deallocate.
    Element* e = l.fetch(BV_CTXLIST_OWNER);
    int v = 0;
    ASSERT_TRUE(e && e->to_int(v));
    EXPECT_EQ(v, 1);
    e->deallocate();
    EXPECT_EQ(l.fetch(BV_Specification(12345)), nullptr);
    l.insert(BV_CTXLIST_LOCATE, Element::allocate_int(0));
    EXPECT_EQ(l.locateFlag, 0);
    EXPECT_EQ(l.insert(BV_Specification(12345), Element::allocate_int(3)), 1);
}

namespace {
// An element class that makes and registers its objects itself when the list's locate flag
// is clear (the form by specification asks it; the fast path does not).
class Host : public Item {
public:
    Host() = default;
    BV_Type sub_type() const override { return 9203; }
    static Host* allocate(Element* key) {
        Host* h = new Host();
        if (key) key->to_string(h->name);
        made.push_back(h);
        return h;
    }
    // The factory's way to a Host. It leaves made untouched, unlike allocate, so the size of made
    // tells which of the two built the received objects.
    static Context* make() { return new Host(); }
    static inline std::vector<Host*> made;
};
}  // namespace

TEST(ContextListWire, ClearLocateFlagLetsTheClassAllocateBySpecificationOnly) {
    // Without a registered allocator the fast path could not build an element of type 9203 from
    // its number.
    ContextFactory::add_context_allocator(9203, &Host::make);
    for (bool spec : {true, false}) {
        SCOPED_TRACE(spec ? "by specification" : "fast path");
        // The pointers of the previous pass belong to objects that went with their list.
        Host::made.clear();
        ContextList<Host> out;
        out.locateFlag = 0;
        for (const char* n : {"h1", "h2"}) {
            Host* h = new Host();
            h->name = n;
            h->value = 3;
            out.insert_last(h);
        }
        auto bytes = encodeBytes([&](BvStream& s) {
            s.specificationOnly = spec;
            Element* e = &out;
            return s.route(e);
        });
        ContextList<Host> got;
        ASSERT_TRUE(decodeBytes(bytes, [&](BvStream& r) {
            Element* e = &got;
            return Element::route_decode(r, e);
        }));
        ASSERT_EQ(got.count(), 2);
        // Two elements arrive in both passes. By specification both come through allocate, giving
        // 2; on the fast path both come from the factory, giving 0.
        EXPECT_EQ(Host::made.size(), spec ? 2u : 0u);
        if (spec) {
            EXPECT_EQ(got.list().first(), Host::made[0]);
        }
        EXPECT_EQ(got.list().last()->value, 3);
    }
}
