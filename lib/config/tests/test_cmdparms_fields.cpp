// The parameter records and their fields.
//
// Their wire forms are fixed: each record with every field set is written byte for byte as
// recorded in cmdparms_wire_forms.hex. A record that no longer matches prints its new form.
//
// Each record's field table is the one source of its fields: every field of the command's
// table and of the record's own, set, comes back through encode, decode and fetch, and an id
// outside the tables is dropped.
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "wire/Transactions.h"
#include "model/tests/FieldTableCheck.h"
#include "wire/BvStream.h"
#include "wire/tests/WireBytes.h"

namespace {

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
    for (int i = 0; i < 10; i++) q->lists[i].insert(string::format("list%d", i));
    q->lists[4].insert(string("node1.4.1"));
    q->words4[0] = 1;
    q->words4[3] = 9;
    q->word2 = 6;
    q->ints.insert(1234);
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
    c->replyPort = 9612;
    c->adminFlag = 1;
    c->ckptType = CkptParms::CKPT_AND_FLUSH;
    c->userOrder = 0;
    c->object(new BvLimit(BV_LIMIT_WALL_CLOCK, 20, 15));
    return c;
}

Context* fullCkptUpdateData() {
    auto* u = new CkptUpdateData();
    u->stepId = "node1.4.0";
    u->event = CkptUpdateData::EVENT_COMPLETED;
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
        record->get_ref("test");
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        Element* e = record;
        EXPECT_EQ(out.route(e), 1);
        EXPECT_TRUE(out.endofrecord(TRUE));
        std::string got = wire::hex(out.memoryBytes());
        EXPECT_EQ(got, wire::recordedHex(fixture, c.name)) << "new form: " << c.name << " " << got;
        record->rel_ref("test");
    }
}

// A record that travelled, checked against its table and, for the records made from CmdParms,
// the command's table; and its unknown ids.
template <class P>
void expectRecordFields(Context* made) {
    auto* full = static_cast<P*>(made);
    full->get_ref("test");
    constexpr bool fromCmd = std::is_base_of_v<CmdParms, P> && !std::is_same_v<CmdParms, P>;
    if constexpr (fromCmd) {
        if (!full->object()) full->object(new BvLimit(BV_LIMIT_CPU, 1, 1));
    }
    if constexpr (std::is_base_of_v<CmdParms, P>) {
        // The fields of a command for another cluster, which travel only when set.
        full->commandKind = REMOTE_QUERY;
        full->commandCode = transNumber(Trans::ScheddRemoteCmd);
        auto* r = new RemoteCmdParms;
        r->OrigClusterName = "alpha";
        full->remoteParms(r);
    }
    if constexpr (std::is_same_v<CkptUpdateData, P>) {
        // Its routing record, which travels only when set.
        auto* r = new RemoteCmdParms;
        r->RemoteInboundSchedd = "b1";
        full->remoteParms(r);
    }
    P fresh;
    Context* c = fieldcheck::travelled(*full);
    auto* back = dynamic_cast<P*>(c);
    ASSERT_NE(back, nullptr);
    if constexpr (fromCmd) {
        fieldcheck::expectEveryFieldTravelled<CmdParms>(CmdParms::fields(), *full, fresh, *back);
        fieldcheck::expectUnknownIdsDropped<CmdParms>(CmdParms::fields(), *full);
    }
    fieldcheck::expectEveryFieldTravelled(P::fields(), *full, fresh, *back);
    fieldcheck::expectUnknownIdsDropped(P::fields(), *full);
    c->rel_ref("test");
    full->rel_ref("test");
}

TEST(CmdParmsFieldTables, FieldsTravelAndUnknownIdsAreDropped) {
    {
        SCOPED_TRACE("CmdParms");
        expectRecordFields<CmdParms>(fullCmdParms());
    }
    {
        SCOPED_TRACE("QueryParms");
        expectRecordFields<QueryParms>(fullQueryParms());
    }
    {
        SCOPED_TRACE("CtlParms");
        expectRecordFields<CtlParms>(fullCtlParms());
    }
    {
        SCOPED_TRACE("CkptParms");
        expectRecordFields<CkptParms>(fullCkptParms());
    }
    {
        SCOPED_TRACE("CkptUpdateData");
        expectRecordFields<CkptUpdateData>(fullCkptUpdateData());
    }
}

}  // namespace
