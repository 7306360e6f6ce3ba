// The execution daemon's command table against the real Brev_startd: every row's sender rule
// holds at the listener for each kind of configured peer, a number outside the table is
// refused while the daemon goes on serving, and the log names the transactions it serves and
// sends as the system's list names them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>

#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"
#include "startd/StartdCommandTable.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "tests/support/ListContract.h"

using namespace brevtest;

namespace {

// A configuration where this machine is node1 and every probe kind has its own machine; the
// first central manager is a fake that takes the daemon's reports.
struct Rig {
    TestCluster tc;
    int port = freePort();
    std::unique_ptr<FakeDaemon> cm = std::make_unique<FakeDaemon>("127.0.0.3");
    FakeDaemon rm{"127.0.0.5"};
    Daemon startd;
    std::string log;

    explicit Rig(const std::string& debug, bool withResourceManager) {
        for (const char* d : {"/exec", "/comm", "/log", "/root", "/root/proc", "/root/var", "/root/var/run"})
            mkdir((tc.dir() + d).c_str(), 0755);
        std::ofstream(tc.dir() + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(tc.dir() + "/root/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
        std::ofstream(tc.dir() + "/root/var/run/utmp");
        log = tc.dir() + "/log/StartLog";
        tc.set("CENTRAL_MANAGER_LIST", probeCentralManagers());
        if (withResourceManager) tc.set("RESOURCE_MGR_LIST", probeResourceManagers());
        tc.set("RELEASEDIR", tc.dir());
        tc.set("EXECUTE", tc.dir() + "/exec");
        tc.set("COMM", tc.dir() + "/comm");
        tc.set("STARTD_LOG", log);
        if (!debug.empty()) tc.set("STARTD_DEBUG", debug);
        tc.set("STARTER", "/bin/true");
        tc.set("PRESTARTED_STARTERS", "0");
        tc.set("POLLING_FREQUENCY", "1");
        tc.set("POLLS_PER_UPDATE", "1000");
        int n = 0;
        const ProbePeer* peers = probePeers(n);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> lines;
            std::string name = peers[i].machine;
            if (peers[i].kind == PeerKind::ThisMachine)
                lines = {"STARTD_STREAM_PORT = " + std::to_string(port),
                         "STARTD_DGRAM_PORT = " + std::to_string(freePort())};
            else if (name == "cm1")
                lines = {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm->port())};
            else if (name == "rm1")
                lines = {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(rm.port())};
            tc.machine(name, peers[i].address, lines);
        }
        tc.write();
    }
    // Started once the central manager has its first report and the listener answers.
    bool start() {
        auto env = tc.env("node1");
        env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
        if (!startd.start("Brev_startd", {"-f", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/log/out")) return false;
        if (!cm->waitFor(20)) return false;
        return waitUntil([&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        });
    }
    std::string logText() { return TestCluster::readFile(log); }
};

// VerifyJob of a step this machine does not know, from `source`; the answer, -99 without one.
int verifyUnknownStep(const char* source, int port) {
    int ans = -99;
    string id("schedd9.1.0");
    int dispatch = 1;
    sendTransactionFrom(
        source, port, BV_SCHEDD, BV_STARTD, transNumber(Trans::VerifyJob),
        [&](BvStream& s) { return s.route(id) && s.route(dispatch); },
        skippingRest([&](BvStream& s) { return s.route(ans) != 0; }));
    return ans;
}

}  // namespace

// The table serves exactly the numbers the transaction list says this daemon receives.
TEST(StartdCommandTable, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = startdCommandRows(n);
    EXPECT_EQ(brevtest::tableAgainstList(rows, n, BV_STARTD), "");
}

TEST(StartdCommandTable, EveryRowAdmitsExactlyTheSendersItNames) {
    Rig r("", true);
    ASSERT_TRUE(r.start()) << r.logText();
    std::size_t rows = 0;
    const CommandRow* row = startdCommandRows(rows);
    ASSERT_GT(rows, 0u);
    // Only the route header and the end of the batch: an admitted handler finds no fields and
    // ends; none of this table's does harm with an empty body.
    EXPECT_EQ(probeTable(row, rows, r.port, BV_STARTD, [&] { return r.logText(); }), "");
    // The refusals name the machine commands as this daemon's table does.
    for (const char* name : {"45 (DrainStartd)", "46 (ResumeStartd)", "47 (FlushStartd)"})
        EXPECT_NE(r.logText().find(std::string("Transaction ") + name + " from"), std::string::npos) << name;
    EXPECT_EQ(r.logText().find("(DrainSchedd)"), std::string::npos);
    // A number outside the table is refused; the daemon goes on serving.
    ASSERT_TRUE(probeFrom("127.0.0.1", r.port, BV_MASTER, BV_STARTD, 1000));
    EXPECT_NE(r.logText().find("Unknown transaction number 1000"), std::string::npos);
    EXPECT_EQ(verifyUnknownStep("127.0.0.2", r.port), 0);
    EXPECT_TRUE(r.startd.running());
}

// A served transaction (55) in the daemon's transaction lines, and a transaction it only sends
// (27, the shutdown notice to a central manager that is gone) in the queue's give-up line,
// both under the list's names.
TEST(StartdCommandTable, TransactionsAreLoggedUnderTheListsNames) {
    Rig r("D_TRANSACTION", false);
    ASSERT_TRUE(r.start()) << r.logText();
    EXPECT_EQ(verifyUnknownStep("127.0.0.1", r.port), 0);
    std::string served = "transaction " + std::to_string(transNumber(Trans::VerifyJob)) + " (" +
                         transaction_name(Trans::VerifyJob) + ") from node1 on connection";
    EXPECT_TRUE(TestCluster::waitForText(r.log, served)) << r.logText();

    r.cm.reset();  // the central manager's queue is done with its batch and nothing listens there
    int status = r.startd.stop(SIGTERM, 60);
    ASSERT_TRUE(WIFEXITED(status));
    std::string sent = "Transaction " + std::to_string(transNumber(Trans::StartdShutdown)) + " (" +
                       transaction_name(Trans::StartdShutdown) + ") to ";
    EXPECT_NE(r.logText().find(sent), std::string::npos) << r.logText();
}
