// Contexts by specification: fields described by id travel and come back into the
// program's own subclass; a transaction can send a chosen subset of ids; references.
#include <gtest/gtest.h>

#include <array>

#include "wire/Context.h"
#include "wire/BvStream.h"
#include "wire/tests/WireBytes.h"

namespace {

// Sent ahead of a record's fields and used to look up the allocator when decoding, so sub_type()
// and the registration below must agree on it.
constexpr BV_Type kRecordType = 9101;
// Field ids have to be positive: 0 closes the list on the wire and a negative id makes decoding
// fail.
enum : int { ID_NUMBER = 91001, ID_NAME = 91002, ID_BIG = 91003, ID_CHILD = 91004 };

// Runs on across all tests in the process, so a test saves the value first and checks only the
// difference.
int destroyed = 0;

// A record that describes its fields by id, as the model's classes do.
class Record : public Context {
public:
    ~Record() override {
        destroyed++;
        // Gives back the reference taken in insert() or by the test itself. When it was the last
        // one, the child is destroyed too and also counts in destroyed.
        if (child) child->rel_ref("Record");
    }
    BV_Type sub_type() const override { return kRecordType; }
    const char* type_name() const override { return "Record"; }

    // The ids sent when the whole record is encoded. The span points at a static array, so it
    // stays valid after the return.
    std::span<const BV_Specification> encodeIds(BvStream&) override { return ids; }
    Element* fetch(BV_Specification id) override {
        switch (id) {
        case ID_NUMBER: return Element::allocate_int(number);
        case ID_NAME: return Element::allocate_string(name);
        case ID_BIG: return Element::allocate_int64(big);
        // Unlike the cases above, nothing is allocated here and no reference is added.
        case ID_CHILD: return child;  // the member itself
        default: return nullptr;
        }
    }
    // Takes over the element: scalar values are copied into members and the element is disposed of
    // at the end, while a child record is kept and returns early.
    int insert(BV_Specification id, Element* e) override {
        switch (id) {
        case ID_NUMBER: e->to_int(number); break;
        case ID_NAME: e->to_string(name); break;
        case ID_BIG: e->to_int64(big); break;
        case ID_CHILD:
            // An element of another type fails the cast, leaves child as it was and falls through
            // to the disposal.
            if (Record* r = dynamic_cast<Record*>(e)) {
                if (child) child->rel_ref("Record");
                child = r;
                child->get_ref("Record");
                return 1;
            }
            break;
        default: return Context::insert(id, e);  // kept among the named fields
        }
        disposeElement(e);
        return 1;
    }

    static Context* allocate() { return new Record(); }

    int number = 0;
    string name;
    long long big = 0;
    Record* child = nullptr;
    static constexpr std::array<BV_Specification, 4> ids = {ID_NUMBER, ID_NAME, ID_BIG, ID_CHILD};
};

struct Registered {
    // Runs during static initialization, so decoding can already build a Record for this type when
    // the tests start.
    Registered() { ContextFactory::add_context_allocator(kRecordType, &Record::allocate); }
} registered;

std::vector<char> encodeOne(Element* e, bool specOnly = false) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.specificationOnly = specOnly;
    EXPECT_TRUE(s.route(e));
    EXPECT_TRUE(s.endofrecord(TRUE));
    return s.memoryBytes();
}

// Returns null when the message is refused. Otherwise the caller must release the element, by
// rel_ref if it took a reference or by delete if not.
Element* decodeOne(std::vector<char>& bytes) {
    datum in = {bytes.data(), (int)bytes.size()};
    BvStream r(&in, XDR_DECODE);
    Element* e = nullptr;
    if (!r.route(e)) return nullptr;
    return e;
}

}  // namespace

TEST(Context, FieldsByIdRoundTripIntoTheRegisteredSubclass) {
    Record* r = new Record();
    r->get_ref("test");
    r->number = 42;
    r->name = "job.1";
    // Needs more than 32 bits, so a cut to int anywhere on the way would show up as 0.
    r->big = 1LL << 40;
    r->child = new Record();
    // Stands in for the reference insert() would take, because the member is set directly; the
    // destructor of r releases it.
    r->child->get_ref("Record");
    r->child->number = 7;

    std::vector<char> bytes = encodeOne(r);
    Element* e = decodeOne(bytes);
    Record* back = dynamic_cast<Record*>(e);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->number, 42);
    EXPECT_EQ(back->name, "job.1");
    EXPECT_EQ(back->big, 1LL << 40);
    ASSERT_NE(back->child, nullptr);
    EXPECT_EQ(back->child->number, 7);
    EXPECT_EQ(back->child->child, nullptr);
    back->rel_ref("test");
    r->rel_ref("test");
}

TEST(Context, FormBySpecificationIsIdElementPairsClosedByZero) {
    Record r;
    r.number = 5;
    r.name = "n";
    std::array<BV_Specification, 2> two = {ID_NUMBER, ID_NAME};
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    ASSERT_TRUE(r.routeSpecifications(s, two));
    ASSERT_TRUE(s.endofrecord(TRUE));
    wire::Xdr want;
    // The leading 0 is the form word and the last 0 the end id. No type tag appears, since
    // routeSpecifications does not write one.
    want.i32(0).i32(ID_NUMBER).intElem(5).i32(ID_NAME).strElem("n").i32(0);
    EXPECT_EQ(wire::payload(s.memoryBytes()), want.b);
}

TEST(Context, ChosenSubsetOfIdsReachesThePeer) {
    Record r;
    r.number = 5;
    r.name = "secret-for-others";
    r.big = 9;
    std::array<BV_Specification, 2> forThisPeer = {ID_NUMBER, ID_BIG};
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    int tag = r.sub_type();
    // The tag must go first, as decoding picks the allocator by it. The && chain keeps the order
    // tag, fields, end of record.
    ASSERT_TRUE(s.route(tag) && r.routeSpecifications(s, forThisPeer) && s.endofrecord(TRUE));
    std::vector<char> bytes(s.memoryBytes());
    Record* back = dynamic_cast<Record*>(decodeOne(bytes));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->number, 5);
    EXPECT_EQ(back->big, 9);
    // The name was never sent, so the new record keeps its default.
    EXPECT_EQ(back->name, "");
    delete back;
}

TEST(Context, UnknownIdsAreKeptAndSentAgain) {
    Context plain;
    plain.insert(BV_Specification(77001), Element::allocate_string("kept"));
    plain.insert(BV_Specification(77002), Element::allocate_int(3));
    // Same id again: the count stays at 2 and the value that travels is 4, not 3.
    plain.insert(BV_Specification(77002), Element::allocate_int(4));  // replaces
    EXPECT_EQ(plain.fieldCount(), 2);
    std::vector<char> bytes = encodeOne(&plain);
    Element* e = decodeOne(bytes);
    Context* back = dynamic_cast<Context*>(e);
    ASSERT_NE(back, nullptr);
    Element* v = back->fetch(BV_Specification(77002));
    int n = 0;
    ASSERT_TRUE(v && v->to_int(n));
    EXPECT_EQ(n, 4);
    v->deallocate();
    string t;
    Element* s = back->fetch(BV_Specification(77001));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->to_string(t), "kept");
    s->deallocate();
    delete back;
}

TEST(Context, BadContextsAreRefused) {
    struct Case {
        const char* what;
        wire::Xdr msg;
    };
    // The first three carry a registered type, so a Record is made before the fault is met. Type
    // 9999 has no allocator and makes none, which gives the 3 destructions expected below.
    std::vector<Case> cases = {
        {"form word 7", wire::Xdr().i32(kRecordType).i32(7)},
        {"negative id", wire::Xdr().i32(kRecordType).i32(0).i32(-5).intElem(1)},
        {"missing end id", wire::Xdr().i32(kRecordType).i32(0).i32(ID_NUMBER).intElem(1)},
        {"type without allocator", wire::Xdr().i32(9999).i32(0).i32(0)},
    };
    int before = destroyed;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> raw(4);
        // Record mark in network byte order: the top bit flags the last fragment, the rest is the
        // length. An 8-byte message gives 0x80000008.
        uint32_t mark = htonl(0x80000000u | (uint32_t)c.msg.b.size());
        memcpy(raw.data(), &mark, 4);
        raw.insert(raw.end(), c.msg.b.begin(), c.msg.b.end());
        EXPECT_EQ(decodeOne(raw), nullptr);
    }
    // The records made for the refused messages were destroyed again.
    EXPECT_EQ(destroyed - before, 3);
}

TEST(Context, LastReferenceDestroysWithinRelRef) {
    int before = destroyed;
    Record* r = new Record();
    EXPECT_EQ(r->get_ref("a"), 1);
    EXPECT_EQ(r->get_ref("b"), 2);
    EXPECT_EQ(r->rel_ref("a"), 1);
    EXPECT_EQ(destroyed, before);
    // The count falls from 1 to 0 and the record is gone before rel_ref returns, so r must not be
    // used after this.
    EXPECT_EQ(r->rel_ref("b"), 0);
    EXPECT_EQ(destroyed, before + 1);
}

TEST(Context, ElementDefaults) {
    Context c;
    string t("x");
    // The qualified name calls the version in Element itself, bypassing any override.
    EXPECT_EQ(c.Element::to_string(t), "");
    // Copying gives the same object back, not a duplicate.
    EXPECT_EQ(c.copy(), &c);
    int n = 1;
    EXPECT_EQ(c.to_int(n), 0);
    EXPECT_EQ(c.verify_content(), 1);
    EXPECT_STREQ(c.type_name(), "Context");
    EXPECT_EQ(c.sub_type(), 17);
}
