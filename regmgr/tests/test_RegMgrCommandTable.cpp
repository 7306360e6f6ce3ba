// The region manager's command table: it serves exactly the numbers the transaction list
// names it a receiver of, and the real Brev_region_mgr's listener refuses each row to exactly
// the peers its rule leaves out (probed from each kind of configured peer and as a user).
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "regmgr/RegMgrCommands.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/ListContract.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

using namespace brevtest;

TEST(RegMgrCommandTable, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = regMgrCommandRows(n);
    EXPECT_EQ(tableAgainstList(rows, n, BV_REGION_MGR), "");
}

TEST(RegMgrCommandTable, EveryRowAdmitsExactlyTheSendersOfItsRule) {
    TestCluster tc;
    FakeDaemon master("127.0.0.1");
    int port = freePort();
    std::string log = tc.dir() + "/RegionLog";
    useProbePeers(tc);
    tc.set("BREV_ADMIN", "root");
    tc.set("LOG", tc.dir());
    tc.set("COMM", tc.dir());
    tc.set("SPOOL", tc.dir());
    tc.set("EXECUTE", tc.dir());
    tc.set("REGION_MGR_LOG", log);
    tc.set("REGM_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION");
    tc.set("MASTER_STREAM_PORT", std::to_string(master.port()));
    tc.set("ADAPTER_HEARTBEAT_PORT", std::to_string(freePort()));
    tc.set("ADAPTER_HEARTBEAT_INTERVAL", "300");
    // This machine is the region's manager; the resource managers' ports lead nowhere.
    tc.machine("node1", "127.0.0.1", {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(port)});
    tc.addLines("node2", {"REGION = r1"});
    for (const char* rm : {"rm1", "rm2"}) tc.addLines(rm, {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(freePort())});
    tc.write();
    std::ofstream(tc.configFile(), std::ios::app) << "\n[region r1]\nREGION_MGR_LIST = node1\n";
    Daemon regmgr;
    ASSERT_TRUE(regmgr.start("Brev_region_mgr", {"-f"}, tc.env("node1"), tc.dir() + "/regmgr.out"));
    ASSERT_TRUE(waitUntil(
        [&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        },
        std::chrono::seconds(30)))
        << TestCluster::readFile(log);
    std::size_t count = 0;
    const CommandRow* rows = regMgrCommandRows(count);
    // The resource-manager notice (193) is taken from the local master as well as from a
    // candidate (RegMgrDaemon::senderMatches): probed on its own below.
    std::vector<CommandRow> plain;
    for (std::size_t i = 0; i < count; i++)
        if (rows[i].trans != Trans::RESD_Notify) plain.push_back(rows[i]);
    ASSERT_EQ(plain.size() + 1, count);
    auto logText = [&] { return TestCluster::readFile(log); };
    EXPECT_EQ(probeTable(plain.data(), plain.size(), port, BV_REGION_MGR, logText), "") << logText();
    int peers = 0;
    const ProbePeer* peer = probePeers(peers);
    const int notice = transNumber(Trans::RESD_Notify);
    for (int p = 0; p < peers; p++) {
        bool admitted = peer[p].kind == PeerKind::ThisMachine || ruleAdmits(Sender::RmCandidate, peer[p].kind);
        int before = refusalsOf(logText(), notice);
        ASSERT_TRUE(probeFrom(peer[p].address, port, BV_MASTER, BV_REGION_MGR, notice));
        EXPECT_EQ(refusalsOf(logText(), notice) - before, admitted ? 0 : 1) << peerKindText(peer[p].kind);
    }
    EXPECT_TRUE(regmgr.running());
}
