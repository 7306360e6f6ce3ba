#pragma once
// Checks that a class's field table is the one source of its fields: a record with every
// field set travels (encode, then decode into a new record made by its tag) and each field,
// read back through fetch, is what was sent; an id the table does not know is dropped.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/FieldTable.h"
#include "wire/BvStream.h"
#include "wire/tests/WireBytes.h"

namespace fieldcheck {

// An element as it travels (tag and body), in hex; empty for none.
inline std::string bytesOf(Element* e) {
    if (!e) return std::string();
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    EXPECT_TRUE(out.route(e));
    EXPECT_TRUE(out.endofrecord(TRUE));
    return wire::hex(out.memoryBytes());
}

// What fetch gives for an id, as it travels (the element is given up as routing does).
inline std::string fieldBytes(Context& c, BV_Specification id) {
    Element* e = c.fetch(id);
    std::string b = bytesOf(e);
    if (e) e->deallocate();
    return b;
}

// The record encoded and decoded as a new record made by its tag, with one reference for
// the caller; null when it did not come back.
inline Context* travelled(Context& c) {
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    Element* e = &c;
    EXPECT_TRUE(out.route(e));
    EXPECT_TRUE(out.endofrecord(TRUE));
    std::vector<char> bytes = out.memoryBytes();
    datum r{bytes.data(), (int)bytes.size()};
    BvStream in(&r, XDR_DECODE);
    Element* got = nullptr;
    EXPECT_TRUE(Element::route_decode(in, got));
    Context* back = got ? got->asContext() : nullptr;
    if (back) back->get_ref("test");
    return back;
}

// Every field of the table is set in `full` (it differs from `fresh`) and came back in
// `back`. Fields whose fetch gives nothing (lists of objects that travel in a form of their
// own) are named in `fetchless` and checked by the caller.
template <class C>
void expectEveryFieldTravelled(const brev::FieldTable<C>& table, C& full, C& fresh, C& back,
                               const std::set<int>& fetchless = {}) {
    std::set<int> seen;
    for (const brev::Field<C>& f : table.fields()) {
        SCOPED_TRACE(specification_name(f.id));
        EXPECT_TRUE(seen.insert(f.id).second) << "id " << f.id << " is in the table twice";
        std::string sent = fieldBytes(full, f.id);
        if (fetchless.count(f.id)) {
            EXPECT_EQ(sent, "") << "id " << f.id << " is fetched after all";
            continue;
        }
        EXPECT_NE(sent, fieldBytes(fresh, f.id)) << "the record under test leaves id " << f.id << " unset";
        EXPECT_EQ(fieldBytes(back, f.id), sent) << "id " << f.id << " did not come back";
    }
}

// An element that counts its destruction.
struct CountedInt : IntElement {
    explicit CountedInt(int v) : IntElement(v) {}
    ~CountedInt() override { released++; }
    static inline int released = 0;
};

// An id the table does not know (one inside the table's range when there is a gap, and one
// far outside) handed to insert: accepted, the element released, no field changed.
template <class C>
void expectUnknownIdsDropped(const brev::FieldTable<C>& table, C& c) {
    std::set<int> known;
    for (const brev::Field<C>& f : table.fields()) known.insert(f.id);
    std::vector<int> unknown = {99999};
    for (int id = *known.begin(); id < *known.rbegin(); id++) {
        if (!known.count(id)) {
            unknown.push_back(id);
            break;
        }
    }
    std::vector<std::string> before;
    for (int id : known) before.push_back(fieldBytes(c, id));
    for (int id : unknown) {
        SCOPED_TRACE(id);
        ASSERT_EQ(table.find(id), nullptr);
        int released = CountedInt::released;
        EXPECT_EQ(c.insert(id, new CountedInt(7)), 1);
        EXPECT_EQ(CountedInt::released, released + 1);
    }
    std::vector<std::string> after;
    for (int id : known) after.push_back(fieldBytes(c, id));
    EXPECT_EQ(after, before);
}

}  // namespace fieldcheck
