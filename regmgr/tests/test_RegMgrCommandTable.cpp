// The region manager's command table: it serves exactly the numbers the transaction list
// names it a receiver of, and the real Brev_region_mgr's listener refuses each row to exactly
// the peers its rule leaves out (probed from each kind of configured peer and as a user).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <vector>

#include "regmgr/RegMgrCommands.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/ListContract.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "wire/FileDesc.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/ProtocolReset.h"
#include "wire/Transactions.h"

using namespace brevtest;

TEST(RegMgrCommandTable, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = regMgrCommandRows(n);
    EXPECT_EQ(tableAgainstList(rows, n, BV_REGION_MGR), "");
}

namespace {
// The real Brev_region_mgr on this machine (node1, the manager of region r1 with node2) of a
// configuration that gives each kind of probe peer a machine; its master is a fake.
struct Rig {
    TestCluster tc;
    FakeDaemon master{"127.0.0.1"};
    int port = freePort();
    std::string log = tc.dir() + "/RegionLog";
    Daemon regmgr;
    std::vector<std::pair<std::string, std::string>> extra;

    bool start() {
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
        for (auto& kv : extra) tc.set(kv.first, kv.second);
        // The resource managers' ports lead nowhere.
        tc.machine("node1", "127.0.0.1", {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(port)});
        tc.addLines("node2", {"REGION = r1"});
        for (const char* rm : {"rm1", "rm2"}) tc.addLines(rm, {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(freePort())});
        tc.write();
        std::ofstream(tc.configFile(), std::ios::app) << "\n[region r1]\nREGION_MGR_LIST = node1\n";
        if (!regmgr.start("Brev_region_mgr", {"-f"}, tc.env("node1"), tc.dir() + "/regmgr.out")) return false;
        return waitUntil(
            [&] {
                FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
                delete f;
                return f != nullptr;
            },
            std::chrono::seconds(30));
    }
    std::string logText() const { return TestCluster::readFile(log); }
    int logCount(const std::string& text) const { return TestCluster::countOf(log, text); }

    // A log switch (111 or 112) from this machine's master: the answer, or -1 when none came.
    int sendSwitch(Trans t, int value) {
        int answer = -1;
        bool ok = sendTransactionFrom("127.0.0.1", port, BV_MASTER, BV_REGION_MGR, transNumber(t),
                                      [&](BvStream& s) {
                                          Element* e = Element::allocate_int(value);
                                          int routed = s.route(e);
                                          disposeElement(e);
                                          return routed != 0;
                                      },
                                      skippingRest([&](BvStream& s) { return s.route(answer) != 0; }));
        return ok ? answer : -1;
    }
};
}  // namespace

TEST(RegMgrCommandTable, EveryRowAdmitsExactlyTheSendersOfItsRule) {
    Rig r;
    ASSERT_TRUE(r.start()) << r.logText();
    std::size_t count = 0;
    const CommandRow* rows = regMgrCommandRows(count);
    // The resource-manager notice (193) is taken from the local master as well as from a
    // candidate (RegMgrDaemon::senderMatches): probed on its own below.
    std::vector<CommandRow> plain;
    for (std::size_t i = 0; i < count; i++)
        if (rows[i].trans != Trans::RESD_Notify) plain.push_back(rows[i]);
    ASSERT_EQ(plain.size() + 1, count);
    auto logText = [&] { return r.logText(); };
    EXPECT_EQ(probeTable(plain.data(), plain.size(), r.port, BV_REGION_MGR, logText), "") << logText();
    int peers = 0;
    const ProbePeer* peer = probePeers(peers);
    const int notice = transNumber(Trans::RESD_Notify);
    for (int p = 0; p < peers; p++) {
        bool admitted = peer[p].kind == PeerKind::ThisMachine || ruleAdmits(Sender::RmCandidate, peer[p].kind);
        int before = refusalsOf(logText(), notice);
        ASSERT_TRUE(probeFrom(peer[p].address, r.port, BV_MASTER, BV_REGION_MGR, notice));
        EXPECT_EQ(refusalsOf(logText(), notice) - before, admitted ? 0 : 1) << peerKindText(peer[p].kind);
    }
    EXPECT_TRUE(r.regmgr.running());
}

// The orders the master sends a daemon about its log are served, not refused: the log is
// turned off (nothing written until it is turned on again) and back on, saving log files is
// switched, the log buffer is dumped, and a peer's protocol reset is taken.
TEST(RegMgrCommandTable, TheMastersLogOrdersAndProtocolResetAreServed) {
    Rig r;
    ASSERT_TRUE(r.start()) << r.logText();
    EXPECT_EQ(r.sendSwitch(Trans::ControlLogging, 0), 1) << r.logText();
    EXPECT_EQ(r.logCount("Logs being turned off"), 1);
    // While the log is off a request leaves no line.
    ASSERT_TRUE(sendServedFrom("127.0.0.1", r.port, BV_MASTER, BV_REGION_MGR, transNumber(Trans::Dumplogs),
                               [](BvStream&) { return true; }));
    EXPECT_EQ(r.logCount("@@@ Dumplogs"), 0) << r.logText();
    EXPECT_EQ(r.sendSwitch(Trans::ControlLogging, 1), 1);
    EXPECT_EQ(r.logCount("Resuming logs"), 1) << r.logText();
    ASSERT_TRUE(sendServedFrom("127.0.0.1", r.port, BV_MASTER, BV_REGION_MGR, transNumber(Trans::Dumplogs),
                               [](BvStream&) { return true; }));
    EXPECT_EQ(r.logCount("@@@ Dumplogs"), 1) << r.logText();

    EXPECT_EQ(r.sendSwitch(Trans::ControlSavelogs, 0), 1);
    EXPECT_EQ(r.logCount("Request received to disable save logs"), 1) << r.logText();
    EXPECT_EQ(r.sendSwitch(Trans::ControlSavelogs, 1), 1);
    EXPECT_EQ(r.logCount("Request received to resume save logs"), 1) << r.logText();

    brev::wire::ProtocolReset reset;
    reset.host = "node2";
    reset.version = 150;
    ASSERT_TRUE(sendServedFrom("127.0.0.1", r.port, BV_MASTER, BV_REGION_MGR, transNumber(Trans::ProtocolReset),
                               [&](BvStream& s) { return reset.encode(s) != 0; }));
    EXPECT_EQ(r.logCount("node2 now speaks protocol version 150"), 1) << r.logText();
    EXPECT_EQ(refusalsOf(r.logText(), transNumber(Trans::ControlLogging)), 0);
    EXPECT_TRUE(r.regmgr.running());
}

namespace {
// The files of `dir` whose names start with `prefix`.
int filesNamed(const std::string& dir, const std::string& prefix) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) n++;
        closedir(d);
    }
    return n;
}
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
}  // namespace

// With a saved-logs directory a full log is moved there under a name of its own while saving
// is on; switched off, it replaces "<log>.old"; a log that cannot be saved there turns saving
// off and is told to the master of the machine (121).
TEST(RegMgrCommandTable, FullLogsAreSavedWhileSavingIsOnAndAFailureIsToldToTheMaster) {
    Rig r;
    const std::string saved = r.tc.dir() + "/saved";
    mkdir(saved.c_str(), 0755);
    r.extra = {{"SAVELOGS", saved}, {"MAX_REGION_MGR_LOG", "4096"}};
    ASSERT_TRUE(r.start()) << r.logText();
    auto fill = [&](const std::function<bool()>& until) {
        return waitUntil([&] {
            sendServedFrom("127.0.0.1", r.port, BV_MASTER, BV_REGION_MGR, transNumber(Trans::Dumplogs),
                           [](BvStream&) { return true; });
            return until();
        });
    };
    ASSERT_TRUE(fill([&] { return filesNamed(saved, "RegionLog.") >= 2; }));
    EXPECT_FALSE(exists(r.log + ".old"));

    EXPECT_EQ(r.sendSwitch(Trans::ControlSavelogs, 0), 1);
    int before = filesNamed(saved, "RegionLog.");
    ASSERT_TRUE(fill([&] { return exists(r.log + ".old"); }));
    EXPECT_EQ(filesNamed(saved, "RegionLog."), before);

    // The directory is gone (a file in its place): the next full log stays as "<log>.old" and
    // the master hears of it once.
    EXPECT_EQ(r.sendSwitch(Trans::ControlSavelogs, 1), 1);
    std::filesystem::remove_all(saved);
    std::ofstream(saved).put('x');
    unlink((r.log + ".old").c_str());
    ASSERT_TRUE(fill([&] { return exists(r.log + ".old"); }));
    ASSERT_TRUE(r.master.waitFor(transNumber(Trans::DisableSavelog)));
    unlink((r.log + ".old").c_str());
    ASSERT_TRUE(fill([&] { return exists(r.log + ".old"); }));
    EXPECT_EQ(r.master.count(transNumber(Trans::DisableSavelog)), 1);
    EXPECT_TRUE(r.regmgr.running());
}
