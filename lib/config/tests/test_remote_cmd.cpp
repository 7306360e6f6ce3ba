// The routing record of a command for another cluster and the answers that come back: every
// field travels, lists of records come back whole, and the path header reads as the command
// went.
#include <gtest/gtest.h>

#include "config/RemoteCmd.h"
#include "model/Job.h"
#include "model/tests/FieldTableCheck.h"
#include "wire/Transactions.h"

namespace {

// Sends full through the wire and gives back the arrived object as a P. The caller owns one
// reference to a non-null result. Null means that a failure is already recorded, so callers guard
// with if and the rest of the test goes on.
template <class P>
P* travelledAs(P& full) {
    Context* c = fieldcheck::travelled(full);
    auto* back = dynamic_cast<P*>(c);
    EXPECT_NE(back, nullptr) << full.type_name() << " came back as another kind";
    // An object of the wrong kind is released here, because the caller sees only null and could
    // not do it.
    if (!back && c) c->rel_ref("test");
    return back;
}

// Gives the common part of an answer values that are neither zero nor empty, so a field lost on
// the way shows. It serves derived answers too, through the base reference. A field added to
// ReturnData needs a value here.
void fillAnswer(ReturnData& d) {
    d.rc = -9;
    d.desthostname = "node1.example";
    d.second = "x";
    d.socketport = 9700;
    d.cmd = transNumber(Trans::MoveJobCmd);
    d.type = 2;
    d.flags = 1;
    d.timestamp = 1700000000;
    d.messages = "RemoteCmd: text\n";
    d.jobId = "node1.example.7";
    d.jobHost = "node2.example";
}

TEST(RemoteCmdRecords, EveryFieldOfTheRoutingRecordAndTheAnswersTravels) {
    RemoteCmdParms r, rfresh;
    // All values differ from each other, so two fields swapped between sender and receiver show as
    // well as a lost one.
    r.OrigClusterName = "alpha";
    r.remoteCluster = "beta";
    r.third = "3";
    r.OrigHostName = "a1";
    r.fifth = "5";
    r.LocalOutboundSchedd = "a2";
    r.RemoteInboundSchedd = "b1";
    r.eighth = "8";
    r.SocketPort = 9612;
    r.OrigCmd = transNumber(Trans::QueryMClusterCmd);
    r.ScheddHostName = "b2";
    // r is a local object, so this reference is taken and not given back; the records made with
    // new further below are given up through rel_ref instead.
    r.get_ref("test");
    if (RemoteCmdParms* back = travelledAs(r)) {
        fieldcheck::expectEveryFieldTravelled(RemoteCmdParms::fields(), r, rfresh, *back);
        back->rel_ref("test");
    }

    ReturnData d, dfresh;
    fillAnswer(d);
    d.get_ref("test");
    if (ReturnData* back = travelledAs(d)) {
        fieldcheck::expectEveryFieldTravelled(ReturnData::fields(), d, dfresh, *back);
        back->rel_ref("test");
    }

    ModifyReturnData m, mfresh;
    fillAnswer(m);
    // One string here and two in strings2, so a mix-up of the two lists shows in the length too.
    m.strings = {"one"};
    m.ints = {4, 5};
    m.strings2 = {"two", "three"};
    m.get_ref("test");
    if (ModifyReturnData* back = travelledAs(m)) {
        fieldcheck::expectEveryFieldTravelled(ModifyReturnData::fields(), m, mfresh, *back);
        // Set by fillAnswer in the ReturnData part; checked by name to show that the base travels
        // along with the lists of the derived answer.
        EXPECT_EQ(back->rc, -9);
        back->rel_ref("test");
    }

    QclassReturnData q, qfresh;
    q.classNames = {"small", "large"};
    q.maximumSlots = {4, 8};
    // The zero is a value like the others and must keep its place in the list.
    q.freeSlots = {1, 0};
    q.classConstraints = {0, 1};
    q.localClassNames = {"mine"};
    q.get_ref("test");
    if (QclassReturnData* back = travelledAs(q)) {
        fieldcheck::expectEveryFieldTravelled(QclassReturnData::fields(), q, qfresh, *back);
        back->rel_ref("test");
    }

    QMclusterReturnData mc;
    brev::wire::MClusterRecord rec;
    rec.name = "beta";
    rec.flags = 0x5;
    rec.centralManagers = {"b1"};
    rec.inboundHosts = {"b1", "b2"};
    rec.scheddSslPort = 9800;
    rec.cmSslPort = 9801;
    // Two copies of one record, of which only the second is renamed, so the order of the list can
    // be checked by name.
    mc.clusters = {rec, rec};
    mc.clusters[1].name = "gamma";
    mc.version = "4.1.0.7  x  2010/07/31  RHEL  5.0  203\n";
    mc.get_ref("test");
    if (QMclusterReturnData* back = travelledAs(mc)) {
        ASSERT_EQ(back->clusters.size(), 2u);
        EXPECT_EQ(back->clusters[1].name, "gamma");
        EXPECT_EQ(back->clusters[0].inboundHosts, rec.inboundHosts);
        // Never filled above, so it must arrive empty and not take over the neighbouring inbound
        // hosts.
        EXPECT_TRUE(back->clusters[0].outboundHosts.empty());
        EXPECT_EQ(back->clusters[0].cmSslPort, 9801);
        EXPECT_EQ(back->version, mc.version);
        back->rel_ref("test");
    }
}

TEST(RemoteCmdRecords, ListsOfRecordsComeBackWholeAndAMachineOfTwoGroupsIsListedTwice) {
    auto& m = *new QmachineReturnData;
    m.get_ref("test");
    for (const char* name : {"g1", "g2"}) {
        auto* g = new MachineGroupRecord;
        g->name = name;
        g->machines = {"shared", string(name) + "-only"};
        g->states = {"Idle", "Busy"};
        // m takes the group over; the test does not release it. Adding it also appends its
        // machines and states to the flat lists of m.
        m.addGroup(g);
    }
    // g1 adds shared and g1-only, then g2 adds shared and g2-only: four entries, with no merging
    // of the machine that is in both.
    EXPECT_EQ(m.machines, (std::vector<string>{"shared", "g1-only", "shared", "g2-only"}));
    if (QmachineReturnData* back = travelledAs(m)) {
        ASSERT_EQ(back->groups.size(), 2u);
        EXPECT_EQ(back->groups[1]->name, "g2");
        EXPECT_EQ(back->groups[1]->states[1], "Busy");
        EXPECT_EQ(back->machines, m.machines);
        EXPECT_EQ(back->machineStates, m.machineStates);
        back->rel_ref("test");
    }
    m.rel_ref("test");

    auto& c = *new QclusterReturnData;
    c.get_ref("test");
    auto* cr = new ClusterRecord;
    cr->name = "beta";
    cr->centralManager = "b1";
    cr->machines = {"b1", "b2"};
    c.add(cr);
    if (QclusterReturnData* back = travelledAs(c)) {
        ASSERT_EQ(back->clusters.size(), 1u);
        EXPECT_EQ(back->clusters[0]->centralManager, "b1");
        // cr now belongs to c and is still read here, so c may be released only after this block.
        EXPECT_EQ(back->clusters[0]->machines, cr->machines);
        back->rel_ref("test");
    }
    c.rel_ref("test");

    auto& j = *new QJobReturnData;
    j.get_ref("test");
    auto* job = new Job;
    job->number = 12;
    job->owner = "alice";
    j.add(job);
    j.cmd = transNumber(Trans::Query);
    if (QJobReturnData* back = travelledAs(j)) {
        ASSERT_EQ(back->jobs.size(), 1u);
        EXPECT_EQ(back->jobs[0]->number, 12);
        EXPECT_EQ(back->cmd, transNumber(Trans::Query));
        back->rel_ref("test");
    }
    j.rel_ref("test");
}

TEST(RemoteCmdRecords, CommandParametersCarryTheirRoutingRecordAndTheSealCoversIt) {
    auto* q = new QueryParms(0);
    q->get_ref("test");
    q->commandKind = REMOTE_CANCEL;
    brev::users(*q).insert(string("alice"));
    auto* r = new RemoteCmdParms;
    r->OrigClusterName = "alpha";
    r->SocketPort = 9612;
    // Hands r over to q, which is why r has no release of its own here.
    q->remoteParms(r);
    Context* c = fieldcheck::travelled(*q);
    auto* back = dynamic_cast<QueryParms*>(c);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->commandKind, REMOTE_CANCEL);
    ASSERT_NE(back->remoteParms(), nullptr);
    EXPECT_EQ(back->remoteParms()->OrigClusterName, "alpha");
    EXPECT_EQ(back->remoteParms()->SocketPort, 9612);
    EXPECT_EQ(brev::users(*back)[0], "alice");
    // The text the seal covers changes with the routing record.
    std::string before = cmdVerificationText(back);
    // Only the port changes, from 9612 to 1, so a different text can come only from the routing
    // record.
    back->remoteParms()->SocketPort = 1;
    EXPECT_NE(cmdVerificationText(back), before);
    // c and back are the same object, so this one release covers both.
    c->rel_ref("test");
    q->rel_ref("test");
}

TEST(RemoteCmdRecords, TheDebugHeaderReadsAsThePathOfTheCommand) {
    RemoteCmdParms r;
    r.OrigHostName = "a1";
    r.OrigClusterName = "alpha";
    r.LocalOutboundSchedd = "a2";
    r.remoteCluster = "beta";
    r.RemoteInboundSchedd = "b1";
    // The hops are the origin host, the local cluster with its outbound Schedd, and the remote
    // cluster with its inbound one. ScheddHostName is empty here and leaves no empty pair of
    // brackets.
    EXPECT_EQ(brev::makeQueryDebugHeader(&r), "[a1]->[alpha:a2]->[beta:b1]");
    r.ScheddHostName = "b2";
    EXPECT_EQ(brev::makeQueryDebugHeader(&r), "[a1]->[alpha:a2]->[beta:b1]->[b2]");
    // No routing record gives an empty header, so a caller need not test for null first.
    EXPECT_EQ(brev::makeQueryDebugHeader(nullptr), "");
}

}  // namespace

// The update travels twice, and the order counts: first with no routing record, then with one set
// on the same object.
TEST(RemoteCmdRecords, ACheckpointsProgressCarriesItsRoutingRecordOnlyWhenSetAndItsAnswerTheUpdatesContent) {
    auto* u = new CkptUpdateData;
    u->get_ref("test");
    u->stepId = "b2.7.0";
    u->event = CkptUpdateData::EVENT_COMPLETED;
    u->startTime = 100;
    u->endTime = 160;
    u->returnCode = 3;
    u->primaryError = 4;
    u->secondaryError[0] = 5;
    // The two elements differ, so an answer that took only the first, or the same one twice, would
    // show.
    u->secondaryError[1] = 6;
    u->wallClockUsed = 60;
    u->message = "written\n";
    u->response = 1;
    // Without a record none travels.
    auto* plain = dynamic_cast<CkptUpdateData*>(fieldcheck::travelled(*u));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->remoteParms(), nullptr);
    EXPECT_EQ(plain->endTime, 160);
    plain->rel_ref("test");
    auto* r = new RemoteCmdParms;
    r->OrigClusterName = "alpha";
    r->LocalOutboundSchedd = "a1";
    r->RemoteInboundSchedd = "b1";
    r->SocketPort = 4242;
    u->remoteParms(r);
    auto* back = dynamic_cast<CkptUpdateData*>(fieldcheck::travelled(*u));
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->remoteParms(), nullptr);
    EXPECT_EQ(back->remoteParms()->LocalOutboundSchedd, "a1");
    EXPECT_EQ(back->remoteParms()->RemoteInboundSchedd, "b1");
    EXPECT_EQ(back->remoteParms()->SocketPort, 4242);
    EXPECT_EQ(back->message, "written\n");

    // The answer made from it carries every field of the update, and travels whole.
    CkptReturnData fresh;
    // Built from the update that arrived, not from the one sent, so the values checked below have
    // crossed the wire once already.
    auto* d = new CkptReturnData(back, 0);
    d->get_ref("test");
    d->messages = "The remote Schedd a1 is returning a CkptUpdate to the local outbound Schedd.\n";
    EXPECT_EQ(d->stepId, "b2.7.0");
    EXPECT_EQ(d->event, CkptUpdateData::EVENT_COMPLETED);
    EXPECT_EQ(d->secondaryError[1], 6);
    EXPECT_EQ(d->response, 1);
    if (CkptReturnData* dback = travelledAs(*d)) {
        fieldcheck::expectEveryFieldTravelled(CkptReturnData::fields(), *d, fresh, *dback);
        EXPECT_EQ(dback->messages, d->messages);
        dback->rel_ref("test");
    }
    d->rel_ref("test");
    // Released after d, so the update outlives the answer made from it.
    back->rel_ref("test");
    u->rel_ref("test");
}

TEST(RemoteCmdRecords, ACheckpointOrdersWaitFlagTravelsAndItsSealCoversTheStepAndTheFlag) {
    auto* c = new CkptParms;
    c->get_ref("test");
    c->commandKind = REMOTE_CKPT;
    c->stepId() = "b2.7.0";
    c->wait(0);
    auto* back = dynamic_cast<CkptParms*>(fieldcheck::travelled(*c));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->wait(), 0);
    EXPECT_EQ(back->stepId(), "b2.7.0");
    std::string before = cmdVerificationText(back);
    back->wait(1);
    EXPECT_NE(cmdVerificationText(back), before);
    // Puts the flag back before the step changes. Otherwise the second difference could still come
    // from the flag and would prove nothing about the step.
    back->wait(0);
    back->stepId() = "b2.8.0";
    EXPECT_NE(cmdVerificationText(back), before);
    back->rel_ref("test");
    c->rel_ref("test");
}
