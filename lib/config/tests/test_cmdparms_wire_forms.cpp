// The wire forms of the parameter records are fixed: each record with every field set is
// written byte for byte as recorded in cmdparms_wire_forms.hex. A record that no longer
// matches prints its new form.
#include <gtest/gtest.h>

#include <functional>

#include "config/CmdParms.h"
#include "net/BvStream.h"
#include "net/tests/WireBytes.h"

namespace {

// Pins the encoded bytes of five parameter records. One builder per record makes it with fixed
// values, the common command fields coming from fillCmd; the test then encodes each record, turns
// the bytes into hex and compares them with the entry of the same name in the fixture. A changed
// value in a builder changes the bytes just as a changed encoder does, so builders and fixture
// have to be altered together.
void fillCmd(CmdParms& c) {
    c.flags = 0x80000005u;
    c.words.insert(3u);
    c.words.insert(0xfffffff0u);
    c.text = "who";
    c.user = "alice";
    c.uid = 1001;
}

Context* fullCmdParms() {
    auto* c = new CmdParms(12);
    fillCmd(*c);
    c->object(new BvLimit(BV_LIMIT_CPU, 10, 5));
    return c;
}

Context* fullQueryParms() {
    auto* q = new QueryParms(7);
    fillCmd(*q);
    q->word = 4;
    // Each list gets a text of its own, "list0" to "list9", and list 4 a second entry, so swapped
    // lists or a lost count change the bytes.
    for (int i = 0; i < 10; i++) q->lists[i].insert(string::format("list%d", i));
    q->lists[4].insert(string("node1.4.1"));
    // Slots 1 and 2 keep their default, so set and unset slots are both part of the recorded form.
    q->words4[0] = 1;
    q->words4[3] = 9;
    q->word2 = 6;
    q->ints.insert(1234);
    // A negative number pins how the sign is written.
    q->ints.insert(-2);
    return q;
}

Context* fullCtlParms() {
    auto* c = new CtlParms(85);
    fillCmd(*c);
    c->classNames.insert(string("small"));
    c->classNames.insert(string("large"));
    return c;
}

Context* fullCkptParms() {
    auto* c = new CkptParms(94);
    fillCmd(*c);
    c->text1 = "node1.4.0";
    c->text2 = "/ckpt/file";
    c->limit = BvLimit(BV_LIMIT_CKPT_TIME, 600, 500);
    c->object(new BvLimit(BV_LIMIT_WALL_CLOCK, 20, 15));
    return c;
}

Context* fullCkptUpdateData() {
    auto* u = new CkptUpdateData();
    u->stepId = "node1.4.0";
    u->event = CkptUpdateData::EVENT_COMPLETED;
    // Fixed times, 60 seconds apart; the current time would give other bytes on each run.
    u->startTime = 1700000000;
    u->endTime = 1700000060;
    u->returnCode = 1;
    u->primaryError = 2;
    u->secondaryError[0] = 3;
    u->secondaryError[1] = 4;
    u->wallClockUsed = 55;
    u->message = "done";
    u->response = 5;
    u->extra[0] = 6;
    u->extra[1] = 7;
    return u;
}

TEST(CmdParmsWireForms, EveryRecordIsWrittenAsRecorded) {
    // The name labels a failure and is also the key of the fixture entry.
    struct Case {
        const char* name;
        std::function<Context*()> make;
    } cases[] = {
        {"cmdparms", fullCmdParms},       {"queryparms", fullQueryParms},
        {"ctlparms", fullCtlParms},       {"ckptparms", fullCkptParms},
        {"ckptupdatedata", fullCkptUpdateData},
    };
    const std::string fixture = std::string(BREV_TEST_DIR) + "/cmdparms_wire_forms.hex";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context* record = c.make();
        // The builders return records made with new; this reference keeps one alive until the
        // rel_ref at the end of the pass.
        record->get_ref("test");
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        Element* e = record;
        EXPECT_EQ(out.route(e), 1);
        // The record has to be closed before its bytes are taken, or the form would be incomplete.
        EXPECT_TRUE(out.endofrecord(TRUE));
        std::string got = wire::hex(out.memoryBytes());
        EXPECT_EQ(got, wire::recordedHex(fixture, c.name)) << "new form: " << c.name << " " << got;
        record->rel_ref("test");
    }
}

}  // namespace
