// The real Brev_startd with fake central and resource managers on loopback: adapter lists and
// machine reports at start, a report carrying the fixture's load, manager notices only from
// the local master, a drain in the next report, and the shutdown notices in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Wait.h"
#include "wire/ManagerMessages.h"

using namespace brevtest;

namespace {

struct Report {
    std::string name;
    std::vector<int> ids;
    double load = -1;
    std::string state;
};

struct Manager {
    brevtest::FakeDaemon peer;
    std::mutex mu;
    std::vector<Report> reports;
    explicit Manager(const char* addr, std::vector<std::string>* order, std::mutex* orderMu, const char* tag)
        : peer(addr) {
        peer.on(20, [this](BvStream& s) {
            brev::wire::MachineReport body;
            if (!body.decode(s)) return;
            Report r;
            r.name = body.machine.c_str();
            for (const brev::wire::MachineValue& v : body.values) r.ids.push_back(v.id);
            if (const brev::wire::MachineValue* v = body.find(25091)) r.state = v->text.c_str();
            if (const brev::wire::MachineValue* v = body.find(25031)) r.load = v->real;
            std::lock_guard<std::mutex> g(mu);
            reports.push_back(r);
        });
        peer.on(120, [](BvStream& s) { brev::wire::AdapterReport().decode(s); });
        peer.on(27, [order, orderMu, tag](BvStream&) {
            std::lock_guard<std::mutex> g(*orderMu);
            order->push_back(tag);
        });
    }
    // Whether a report received after the first `from` ones shows `state`. Reports come on
    // connections of their own, which this fake serves side by side: the last one served
    // need not be the last one sent.
    bool waitState(const std::string& state, size_t from) {
        return brevtest::waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            for (size_t i = from; i < reports.size(); ++i)
                if (reports[i].state == state) return true;
            return false;
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return reports.size();
    }
    Report last() {
        std::lock_guard<std::mutex> g(mu);
        return reports.empty() ? Report() : reports.back();
    }
};

// The body of a notice naming a manager.
std::function<bool(BvStream&)> naming(const std::string& manager) {
    return [manager](BvStream& s) { return brev::wire::ManagerNotice{string(manager.c_str())}.encode(s) != 0; };
}

// A transaction from a given source address (another machine of the test host).
bool sendFrom(const char* source, int port, int number, const std::string& name) {
    return brevtest::sendTransactionFrom(source, port, BV_MASTER, BV_STARTD, number, naming(name));
}

// The keyboard daemon's input notice (28), one datagram on the daemon's Unix datagram socket.
struct XEventTx : OutboundTransAction {
    XEventTx() : OutboundTransAction(28, BV_SOCK_DGRAM) { receiverKind = BV_STARTD; }
    void do_command() override { status = stream->endofrecord(TRUE); }
};

bool waitLog(const std::string& file, const std::string& text) { return brevtest::waitForText(file, text); }

// The daemon opens its listener just after its first report.
bool waitListening(int port) {
    return brevtest::waitUntil([&] {
        FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
        delete f;
        return f != nullptr;
    });
}

void writeProc(const std::string& root) {
    for (const char* d : {"", "/proc", "/var", "/var/run"}) mkdir((root + d).c_str(), 0755);
    std::ofstream(root + "/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
    std::ofstream(root + "/proc/stat") << "swap 0 0\n";
    std::ofstream(root + "/proc/loadavg") << "0.75 0.20 0.30 1/1 1\n";
    std::ofstream(root + "/var/run/utmp");
}

// The directories of an execution daemon under test in the cluster's directory (its execute,
// comm and log directories and the fixture tree of /proc), and the settings that name them.
void startdDirectories(TestCluster& tc) {
    for (const char* d : {"/exec", "/comm", "/log"}) mkdir((tc.dir() + d).c_str(), 0755);
    writeProc(tc.dir() + "/root");
    tc.set("RELEASEDIR", tc.dir());
    tc.set("EXECUTE", tc.dir() + "/exec");
    tc.set("COMM", tc.dir() + "/comm");
}

}  // namespace

TEST(StartdWire, ReportsNoticesDrainAndShutdown) {
    std::vector<std::string> order;
    std::mutex orderMu;
    Manager cm1("127.0.0.3", &order, &orderMu, "cm"), cm2("127.0.0.5", &order, &orderMu, "cm"),
        rm("127.0.0.4", &order, &orderMu, "rm"), rg1("127.0.0.7", &order, &orderMu, "rg"),
        rg2("127.0.0.8", &order, &orderMu, "rg");
    TestCluster tc;
    int port = freePort();
    startdDirectories(tc);
    tc.set("CENTRAL_MANAGER_LIST", "cm1 cm2");
    tc.set("RESOURCE_MGR_LIST", "rm1");
    tc.set("STARTD_LOG", tc.dir() + "/log/StartLog");
    tc.set("STARTD_DEBUG", "D_ALL");
    tc.set("STARTER", "/bin/true");
    tc.set("POLLING_FREQUENCY", "1");
    tc.set("POLLS_PER_UPDATE", "100");
    tc.machine("node1", "127.0.0.1", {"REGION = r1", "STARTD_STREAM_PORT = " + std::to_string(port),
                                      "STARTD_DGRAM_PORT = " + std::to_string(freePort())});
    tc.machine("other", "127.0.0.2");
    tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm1.peer.port())});
    tc.machine("cm2", "127.0.0.5", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm2.peer.port())});
    tc.machine("rm1", "127.0.0.4", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(rm.peer.port())});
    tc.machine("rg1", "127.0.0.7", {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(rg1.peer.port())});
    tc.machine("rg2", "127.0.0.8", {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(rg2.peer.port())});
    auto writeConfig = [&] {
        tc.write();
        std::ofstream(tc.configFile(), std::ios::app) << "\n[region r1]\nREGION_MGR_LIST = rg1 rg2\n";
    };
    writeConfig();
    auto env = tc.env("node1");
    env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";

    Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/log/out"));
    bool got120 = cm1.peer.waitFor(120);
    if (!got120) {
        std::string seen;
        for (int n : cm1.peer.received()) seen += std::to_string(n) + " ";
        ADD_FAILURE() << "cm1 port " << cm1.peer.port() << " saw: " << seen;
    }
    ASSERT_TRUE(got120);
    ASSERT_TRUE(rm.peer.waitFor(120));
    ASSERT_TRUE(cm1.peer.waitFor(20));
    ASSERT_TRUE(rm.peer.waitFor(20));
    Report r = cm1.last();
    EXPECT_EQ(r.name, "node1");
    ASSERT_GE(r.ids.size(), 28u);
    for (size_t i = 1; i < r.ids.size(); ++i) EXPECT_LT(r.ids[i - 1], r.ids[i]);
    for (int id : {25003, 25006, 25012, 25031, 25091, 25157})
        EXPECT_NE(std::find(r.ids.begin(), r.ids.end(), id), r.ids.end()) << id;
    EXPECT_DOUBLE_EQ(r.load, 0.75);
    EXPECT_EQ(r.state, "Idle");

    ASSERT_TRUE(waitListening(port));
    // A notice naming another central manager from another machine is refused ...
    ASSERT_TRUE(sendFrom("127.0.0.2", port, 67, "cm2"));
    // ... the local master's is taken: the new central manager gets the adapters and a report.
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 67, naming("cm2")));
    ASSERT_TRUE(cm2.peer.waitFor(120));
    ASSERT_TRUE(cm2.peer.waitFor(20));
    EXPECT_EQ(cm2.peer.count(120), 1);  // the refused notice sent nothing

    // A drain from the local master shows in the next report.
    size_t reportsBefore = cm2.count();
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 45, nullptr));
    EXPECT_TRUE(cm2.waitState("Drain", reportsBefore));

    // The region's first region manager got the adapters at start; a new one named by the
    // local master gets them too, and the old one is told to stop watching this machine.
    ASSERT_TRUE(rg1.peer.waitFor(120));
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 189, naming("rg2")));
    ASSERT_TRUE(rg2.peer.waitFor(120));
    ASSERT_TRUE(rg1.peer.waitFor(201));

    // Resume; the keyboard daemon's input notice arrives on the datagram socket.
    reportsBefore = cm2.count();
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 46, nullptr));
    EXPECT_TRUE(cm2.waitState("Idle", reportsBefore));
    {
        auto* q = new MachineDgramQueue((tc.dir() + "/comm/startd_dgram_sun").c_str());
        q->enQueue(new XEventTx(), nullptr);
        q->waitIdle(5000);
        q->rel_ref("test");
    }
    EXPECT_TRUE(waitLog(tc.dir() + "/log/StartLog", "X_EVENT_NOTIFICATION: Completed."));

    // A new resource manager named by the local master gets the adapters again.
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 193, naming("rm1")));
    ASSERT_TRUE(rm.peer.waitFor(120, 2));

    // SIGHUP with a START expression that is false for this machine: the flip forces a report
    // long before one is due (POLLS_PER_UPDATE is 100).
    int before = cm2.peer.count(20);
    tc.set("START", "LoadAvg < 0.5");
    writeConfig();
    kill(startd.pid(), SIGHUP);
    EXPECT_TRUE(waitLog(tc.dir() + "/log/StartLog", "START expression evaluation changes from TRUE to FALSE"));
    EXPECT_TRUE(cm2.peer.waitFor(20, before + 2));

    // SIGTERM: the central manager hears of it first, then the resource manager; exit 0.
    int status = startd.stop(SIGTERM, 30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(cm2.peer.count(27), 1);
    EXPECT_EQ(rm.peer.count(27), 1);
    EXPECT_EQ(cm1.peer.count(27), 0);
    // The resource manager's notice leaves only once the central manager's has been sent.
    std::string log = TestCluster::readFile(tc.dir() + "/log/StartLog");
    size_t toCm = log.find("Shutdown notice sent to the central manager.");
    size_t toRm = log.find("Shutdown notice sent to the resource manager.");
    ASSERT_NE(toCm, std::string::npos);
    ASSERT_NE(toRm, std::string::npos);
    EXPECT_LT(toCm, toRm);
}

TEST(StartdWire, DrainedFromTheCommandLine) {
    std::vector<std::string> order;
    std::mutex orderMu;
    Manager cm("127.0.0.3", &order, &orderMu, "cm");
    TestCluster tc;
    startdDirectories(tc);
    tc.set("CENTRAL_MANAGER_LIST", "cm1");
    tc.set("STARTER", "/bin/true");
    tc.set("PRESTARTED_STARTERS", "0");
    tc.machine("node1", "127.0.0.1", {"STARTD_STREAM_PORT = " + std::to_string(freePort()),
                                      "STARTD_DGRAM_PORT = " + std::to_string(freePort())});
    tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.peer.port())});
    tc.write();
    auto env = tc.env("node1");
    env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
    Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-d", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/log/out"));
    ASSERT_TRUE(cm.peer.waitFor(20));
    EXPECT_EQ(cm.last().state, "Drain");
}

// The region manager role leaves rg1 while rg1 cannot be reached, so the request to stop
// watching this machine (201) waits in rg1's queue; when the role comes back to rg1, that
// request is dropped: sent after the new adapter list, it would end rg1's watch of a machine
// that rg1 now manages.
TEST(StartdWire, ARegionManagerNamedAgainGetsNoStaleRequestToStopWatchingTheMachine) {
    const int rg1Port = freePort();
    auto serveRg1 = [rg1Port] {
        auto p = std::make_unique<FakePeer>("127.0.0.7", rg1Port);
        p->on(120, [](int, BvStream& s) { brev::wire::AdapterReport().decode(s); });
        return p;
    };
    std::unique_ptr<FakePeer> rg1 = serveRg1();
    FakeDaemon rg2("127.0.0.8");
    rg2.on(120, [](BvStream& s) { brev::wire::AdapterReport().decode(s); });
    TestCluster tc;
    int port = freePort();
    startdDirectories(tc);
    tc.set("STARTD_LOG", tc.dir() + "/log/StartLog");
    tc.set("STARTD_DEBUG", "D_ALL");
    tc.set("STARTER", "/bin/true");
    tc.set("PRESTARTED_STARTERS", "0");
    tc.machine("node1", "127.0.0.1", {"REGION = r1", "STARTD_STREAM_PORT = " + std::to_string(port),
                                      "STARTD_DGRAM_PORT = " + std::to_string(freePort())});
    tc.machine("rg1", "127.0.0.7", {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(rg1Port)});
    tc.machine("rg2", "127.0.0.8", {"REGION = r1", "REGION_MGR_STREAM_PORT = " + std::to_string(rg2.port())});
    tc.write();
    std::ofstream(tc.configFile(), std::ios::app) << "\n[region r1]\nREGION_MGR_LIST = rg1 rg2\n";
    auto env = tc.env("node1");
    env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
    const std::string log = tc.dir() + "/log/StartLog";

    Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/log/out"));
    ASSERT_TRUE(rg1->waitFor(120));
    ASSERT_TRUE(waitListening(port));

    // rg1 dies; the role goes to rg2, and the 201 for rg1 cannot be delivered.
    rg1.reset();
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 189, naming("rg2")));
    ASSERT_TRUE(rg2.waitFor(120));
    ASSERT_TRUE(waitLog(log, "Cannot connect to 127.0.0.7 port " + std::to_string(rg1Port)));

    // rg1 is back and takes the role again: it gets the adapter list, and rg2 the 201.
    rg1 = serveRg1();
    ASSERT_TRUE(sendTransaction("127.0.0.1", port, BV_MASTER, BV_STARTD, 189, naming("rg1")));
    ASSERT_TRUE(rg1->waitFor(120));
    ASSERT_TRUE(rg2.waitFor(201));
    // The request that waited for rg1 is dropped (had it not been, its next attempt would
    // bring it to rg1 after the adapter list). Had that attempt come before the notice, it
    // would have reached rg1 before the list, which does no harm.
    EXPECT_TRUE(brevtest::waitUntil(
        [&] {
            return rg1->count(201) > 0 ||
                   TestCluster::readFile(log).find("the RemoveStartdMonitoring still queued to rg1") != std::string::npos;
        },
        std::chrono::seconds(30)));
    std::vector<int> got = rg1->received();
    auto list = std::find(got.begin(), got.end(), 120);
    ASSERT_NE(list, got.end());
    EXPECT_EQ(std::count(list, got.end(), 201), 0) << "a request to stop watching came after the adapter list";
    startd.stop(SIGTERM, 30);
}
