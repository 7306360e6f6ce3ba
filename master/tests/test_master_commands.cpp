// The master's command table against the real master: who may send each transaction, what
// happens to a number it does not serve, and the names its log gives transactions; the
// master's parameter orders and its process settings, in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "MasterHarness.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "master/Master.h"
#include "master/MasterCommandTable.h"
#include "master/MasterCommands.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Skip.h"
#include "tests/support/ListContract.h"
#include "wire/ManagerMessages.h"

using mastertest::MasterHarness;
using mastertest::contains;

// The table serves exactly the numbers the transaction list says this daemon receives.
TEST(MasterCommandTable, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = masterCommandRows(n);
    EXPECT_EQ(brevtest::tableAgainstList(rows, n, BV_MASTER), "");
}

// Every row is sent from each kind of peer with an empty body: the listener refuses exactly
// the peers the row's rule leaves out, once each, and the others reach the handler. A number
// the table does not hold is refused, and the master goes on serving.

TEST(MasterCommandTable, EachRowAdmitsExactlyTheSendersOfItsRule) {
    NEED_ROOT();
    MasterHarness h;
    brevtest::useProbePeers(h.cluster());
    h.write();
    // No daemon processes (-n): the rows that order the local daemons about find records only.
    ASSERT_TRUE(h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return MasterHarness::listening(h.streamPort()); })) << h.masterLog();

    std::size_t rows = 0;
    const CommandRow* table = masterCommandRows(rows);
    ASSERT_GT(rows, 0u);
    EXPECT_EQ(brevtest::probeTable(table, rows, h.streamPort(), BV_MASTER, [&] { return h.masterLog(); }), "")
        << h.masterLog();
    // The notices that name a manager come from a candidate of their role only; this machine
    // is none.
    for (const char* line : {"Transaction 67 (CM_Notify) from node2 refused: only a central manager candidate may "
                             "send it.",
                             "Transaction 67 (CM_Notify) from node1 refused",
                             "Transaction 67 (CM_Notify) from rm1 refused",
                             "Transaction 193 (RESD_Notify) from node2 refused: only a resource manager candidate "
                             "may send it.",
                             "Transaction 193 (RESD_Notify) from node1 refused",
                             "Transaction 193 (RESD_Notify) from cm1 refused"})
        EXPECT_TRUE(contains(h.masterLog(), line)) << line << "\n" << h.masterLog();

    // A number of the list the master does not serve, and one outside the list.
    for (int number : {transNumber(Trans::JobStart), 4242}) {
        ASSERT_TRUE(brevtest::probeFrom("127.0.0.1", h.streamPort(), BV_SCHEDD, BV_MASTER, number));
        EXPECT_TRUE(MasterHarness::waitUntil([&] {
            return contains(h.masterLog(), "Unknown transaction number " + std::to_string(number) + " ");
        })) << h.masterLog();
    }
    ASSERT_TRUE(h.master().running());
    int answered = 0;
    EXPECT_TRUE(brevtest::sendTransactionFrom("127.0.0.2", h.streamPort(), BV_API_PROCESS, BV_MASTER,
                                              transNumber(Trans::GetScheddListTx), nullptr,
                                              brevtest::skippingRest([&](BvStream&) {
                                                  answered = 1;
                                                  return true;
                                              })))
        << h.masterLog();
    EXPECT_EQ(answered, 1);
}

// A candidate of a manager role that names a new manager makes it the master's: the local
// daemons are told it, and a timeout report naming the old one is answered with the new one.
TEST(MasterNotices, ACandidateNamingANewManagerMakesItTheOneTheLocalDaemonsAreTold) {
    NEED_ROOT();
    MasterHarness h;
    brevtest::useProbePeers(h.cluster());
    brevtest::FakePeer schedd, startd;
    h.cluster().set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
    h.cluster().set("STARTD_STREAM_PORT", std::to_string(startd.port()));
    std::vector<std::string> told;
    std::mutex mu;
    auto record = [&](int n, BvStream& s) {
        brev::wire::ManagerNotice notice;
        notice.decode(s);
        std::lock_guard<std::mutex> g(mu);
        told.push_back(std::to_string(n) + " " + notice.manager.c_str());
    };
    for (brevtest::FakePeer* p : {&schedd, &startd}) {
        p->on(transNumber(Trans::CM_Notify), record);
        p->on(transNumber(Trans::RESD_Notify), record);
    }
    h.write();
    // The fakes hold the daemons' ports: the master keeps their records without processes.
    ASSERT_TRUE(h.start({"-f", "-n"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        return contains(h.masterLog(), "fake_startd.sh\" because the -n option") &&
               contains(h.masterLog(), "fake_schedd.sh\" because the -n option");
    })) << h.masterLog();
    auto naming = [](const char* manager) {
        return [manager](BvStream& s) { return brev::wire::ManagerNotice{manager}.encode(s) != 0; };
    };
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.4", h.streamPort(), BV_NEGOTIATOR, BV_MASTER,
                                              transNumber(Trans::CM_Notify), naming("cm2")));
    EXPECT_TRUE(schedd.waitFor(transNumber(Trans::CM_Notify)));
    EXPECT_TRUE(startd.waitFor(transNumber(Trans::CM_Notify)));
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.6", h.streamPort(), BV_RESOURCE_MGR, BV_MASTER,
                                              transNumber(Trans::RESD_Notify), naming("rm2")));
    EXPECT_TRUE(schedd.waitFor(transNumber(Trans::RESD_Notify)));
    EXPECT_TRUE(startd.waitFor(transNumber(Trans::RESD_Notify)));
    ASSERT_TRUE(brevtest::sendTransaction("127.0.0.1", h.streamPort(), BV_SCHEDD, BV_MASTER,
                                          transNumber(Trans::CMtimeout), [](BvStream& s) {
                                              string name("cm1");
                                              return s.route(name) != 0;
                                          }));
    EXPECT_TRUE(schedd.waitFor(transNumber(Trans::CM_Notify), 2));
    EXPECT_TRUE(startd.waitFor(transNumber(Trans::CM_Notify), 2));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(std::count(told.begin(), told.end(), "67 cm2"), 4) << h.masterLog();
    EXPECT_EQ(std::count(told.begin(), told.end(), "193 rm2"), 2) << h.masterLog();
}

// The log names a transaction the master serves and one it only sends as the system's list
// names them.
TEST(MasterLog, NamesServedAndSentTransactionsAsTheListDoes) {
    NEED_ROOT();
    MasterHarness h;
    h.cluster().set("MASTER_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION");
    h.write();
    ASSERT_TRUE(h.start({"-f"}));
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return h.lastPid("schedd") && h.lastPid("startd"); }))
        << h.masterLog();
    ASSERT_TRUE(brevtest::sendTransaction("127.0.0.1", h.streamPort(), BV_API_PROCESS, BV_MASTER,
                                          transNumber(Trans::GetScheddListTx), nullptr,
                                          brevtest::skippingRest([](BvStream&) { return true; })));
    EXPECT_TRUE(contains(h.masterLog(), "transaction 15 (GetScheddListTx) from node1")) << h.masterLog();
    // Dump-logs orders are tried once: no local daemon listens, so each is given up.
    int reply = -1;
    ASSERT_TRUE(mastertest::sendControl(h.streamPort(), 19, "root", reply));
    EXPECT_EQ(reply, 0);
    // The master's table names 71 "Control".
    EXPECT_TRUE(contains(h.masterLog(), "transaction 71 (Control) from node1")) << h.masterLog();
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return contains(h.masterLog(), "Transaction 170 (Dumplogs) to "); }))
        << h.masterLog();
}


namespace {
// Runs `tx` on a stream over one end of a socket pair; the other end is given back (-1 when
// `peerGone`: it is closed before the send). The transaction's status.
int sendOnPair(OutboundTransAction& tx, bool peerGone, int& peer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    peer = sv[1];
    if (peerGone) {
        close(sv[1]);
        peer = -1;
    }
    BvStream out(new FileDesc(sv[0]), true);
    tx.stream = &out;
    tx.do_command();
    tx.stream = nullptr;
    return tx.status;
}
}  // namespace

// The orders that carry the control parameters: each goes from the master to its one kind of
// daemon, carries the parameters whole, keeps them as long as it lives, and counts as failed
// when its record did not reach the peer, so that its queue sends it again.
TEST(MasterOrders, ParameterOrdersCarryTheParametersAndFailWhenTheRecordIsLost) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        std::function<OutboundTransAction*(CtlParms*)> make;
        unsigned word;
    } cases[] = {
        {"DrainClass", [](CtlParms* p) { return new DrainClassCommand(p); },
         routeWord(BV_MASTER, BV_NEGOTIATOR, transNumber(Trans::DrainClass))},
        {"ResumeClass", [](CtlParms* p) { return new ResumeClassCommand(p); },
         routeWord(BV_MASTER, BV_NEGOTIATOR, transNumber(Trans::ResumeClass))},
        {"AcctEvent", [](CtlParms* p) { return new AcctEventCommand(p); },
         routeWord(BV_MASTER, BV_STARTD, transNumber(Trans::AcctEventStartd))},
    };
    for (const Case& c : cases) {
        CtlParms* p = new CtlParms(CtlParms::CTL_CAPTURE);
        p->get_ref("test");
        p->user = string("root");
        p->classNames[0] = string("short");
        p->classNames[1] = string("long");
        OutboundTransAction* tx = c.make(p);
        tx->get_ref("test");
        EXPECT_EQ(tx->routeFlag(), c.word) << c.name;

        int peer = -1;
        EXPECT_EQ(sendOnPair(*tx, false, peer), 1) << c.name;
        ASSERT_GE(peer, 0);
        {
            BvStream in(new FileDesc(peer), true);
            in.decode();
            CtlParms got;
            ASSERT_TRUE(in.route(static_cast<Element&>(got))) << c.name;
            EXPECT_EQ(got.controlCode(), CtlParms::CTL_CAPTURE) << c.name;
            ASSERT_EQ(got.classNames.count(), 2) << c.name;
            EXPECT_STREQ(got.classNames[0].c_str(), "short") << c.name;
            EXPECT_STREQ(got.classNames[1].c_str(), "long") << c.name;
        }
        EXPECT_EQ(sendOnPair(*tx, true, peer), 0) << c.name;

        // The order holds its own reference on the parameters until it ends.
        EXPECT_EQ(p->get_ref("test"), 3) << c.name;
        p->rel_ref("test");
        tx->rel_ref("test");
        EXPECT_EQ(p->get_ref("test"), 2) << c.name;
        p->rel_ref("test");
        p->rel_ref("test");
    }
}

// What the master answers its process frame: its service name, its own kind as the origin of
// what it sends, and without a cluster record its default ports.
TEST(MasterSettings, ServiceOriginAndDefaultPortsWithoutAClusterRecord) {
    ASSERT_EQ(BvConfig::this_cluster, nullptr);
    Master m(1);
    EXPECT_STREQ(m.netprocessService(), MasterService);
    EXPECT_EQ(m.transactionOrigin(), BV_MASTER);
    EXPECT_EQ(m.netprocessStreamPort(), 9616);
    EXPECT_EQ(m.netprocessDgramPort(), 9617);
}
