// Parameter records: their defaults and their wire form.
#include <gtest/gtest.h>

#include "config/CmdParms.h"
#include "wire/BvStream.h"

namespace {
// Encodes an element into a record and decodes it as a new element made by its tag.
Element* roundTrip(Element* in) {
    // The stream starts without a buffer and encodes into memory of its own, which is copied out
    // below once the record is closed.
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    Element* e = in;
    EXPECT_TRUE(out.route(static_cast<Element* const&>(e)));
    EXPECT_TRUE(out.endofrecord(TRUE));
    std::vector<char> bytes = out.memoryBytes();
    // The datum only points into `bytes`, so that vector has to live as long as the decoding
    // stream.
    datum r{bytes.data(), static_cast<int>(bytes.size())};
    BvStream back(&r, XDR_DECODE);
    // Starts null because the decoder picks the class and makes the object; the caller gives it
    // back with disposeElement.
    Element* made = nullptr;
    EXPECT_TRUE(Element::route_decode(back, made));
    return made;
}
}  // namespace

TEST(CmdParms, QueryParmsDefaultsAndWireForm) {
    QueryParms q(7);
    EXPECT_EQ(q.word, 0);
    for (int w : q.words4) EXPECT_EQ(w, -1);
    EXPECT_EQ(q.lists[9].count(), 0);
    q.flags = QueryParms::QUERY_STEPID | QueryParms::QUERY_JOBID;
    q.stepIds().insert(string("node1.4.0"));
    q.stepIds().insert(string("node1.4.1"));
    q.jobIds().insert(string("node1.4"));
    // Only slot 2 is changed. Slot 3 must then arrive as -1, which shows that positions are kept
    // and that untouched defaults travel too.
    q.words4[2] = 9;
    q.ints.insert(1234);
    q.text = "who";

    // The record is on the stack and encoding leaves it there; only the decoded copy is disposed
    // of.
    Element* e = roundTrip(&q);
    auto* back = dynamic_cast<QueryParms*>(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cmdType, 7);
    EXPECT_EQ(back->flags, static_cast<unsigned>(QueryParms::QUERY_STEPID | QueryParms::QUERY_JOBID));
    ASSERT_EQ(back->stepIds().count(), 2);
    EXPECT_EQ(back->stepIds()[1], "node1.4.1");
    EXPECT_EQ(back->jobIds()[0], "node1.4");
    EXPECT_EQ(back->words4[2], 9);
    EXPECT_EQ(back->words4[3], -1);
    ASSERT_EQ(back->ints.count(), 1);
    EXPECT_EQ(back->ints[0], 1234);
    EXPECT_EQ(back->text, "who");
    disposeElement(e);
}

TEST(CmdParms, CkptParmsCarryTheirLimitAndOwnedObject) {
    CkptParms* c = new CkptParms(94);
    // The sub type stays 83 although the constructor was given 94: the two numbers are separate.
    EXPECT_EQ(c->sub_type(), 83);
    c->text1 = "node1.4.0";
    c->text2 = "/ckpt/file";
    c->limit = BvLimit(BV_LIMIT_CKPT_TIME, 600, 500);
    // The record takes ownership, so the object has to come from new. Its 10 and 5 differ from the
    // 600 and 500 of the embedded limit, so a mix-up of the two would show.
    c->object(new BvLimit(BV_LIMIT_CPU, 10, 5));
    // Holds the heap record through the round trip; the matching rel_ref below ends its life.
    c->get_ref("test");
    Element* e = roundTrip(c);
    auto* back = dynamic_cast<CkptParms*>(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text2, "/ckpt/file");
    EXPECT_EQ(back->limit.resource, BV_LIMIT_CKPT_TIME);
    EXPECT_EQ(back->limit.hard, 600);
    EXPECT_EQ(back->limit.soft, 500);
    // The owned object is declared by a base type, so the cast also checks that decoding made a
    // real BvLimit.
    auto* owned = dynamic_cast<BvLimit*>(back->object());
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->hard, 10);
    disposeElement(e);
    c->rel_ref("test");  // releases its owned object too

    CkptUpdateData u;
    EXPECT_EQ(u.event, CkptUpdateData::EVENT_STARTED);
    u.stepId = "node1.4.0";
    // Setting the second slot alone would expose a decoder that fills the array from the wrong
    // end.
    u.secondaryError[1] = 3;
    u.message = "done";
    Element* ue = roundTrip(&u);
    auto* ub = dynamic_cast<CkptUpdateData*>(ue);
    ASSERT_TRUE(ub);
    EXPECT_EQ(ub->secondaryError[1], 3);
    EXPECT_EQ(ub->message, "done");
    disposeElement(ue);
}

TEST(CmdParms, CtlParmsCarryTheCommandUserAndClasses) {
    CtlParms c(85);
    EXPECT_EQ(c.classNames.count(), 0);
    c.user = "admin1";
    c.uid = 1001;
    c.classNames.insert(string("small"));
    c.classNames.insert(string("large"));
    Element* e = roundTrip(&c);
    auto* back = dynamic_cast<CtlParms*>(e);
    ASSERT_TRUE(back);
    // The code given to the constructor has to survive the trip, as `back` was made from the tag
    // and not with 85.
    EXPECT_EQ(back->controlCode(), 85);
    EXPECT_EQ(back->user, "admin1");
    EXPECT_EQ(back->uid, 1001);
    ASSERT_EQ(back->classNames.count(), 2);
    EXPECT_EQ(back->classNames[1], "large");
    disposeElement(e);
}
