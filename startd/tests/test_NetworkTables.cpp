// A parallel step's network tables on three real execution daemons on loopback addresses of
// their own: A at the top of the step's tree, B and C its children, each machine with one
// aggregate adapter over one switch adapter of four windows (the switch adapter stand-in,
// scripted from a fixture directory per machine), two task instances per machine, fake
// starters and a fake scheduler daemon that sends the start order down the tree (103).
#include "startd/tests/StartdRig.h"
#include "wire/AttributedSet.h"
#include "wire/StepMessages.h"
#include "daemon/StatusFile.h"
#include "model/BvSwitchTable.h"
#include "startd/steps/StartdStep.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

using namespace startdrig;

namespace {

constexpr const char* kNames[] = {"A", "B", "C"};
constexpr unsigned long long kNetwork = 0x100000002ULL;

struct NetRig {
    std::mutex mu;
    // Each status list that reached the scheduler daemon ("machine code" entries), with the
    // number of table loads on each machine when it arrived.
    struct Arrival {
        std::vector<std::string> entries;
        std::map<std::string, int> loads;
    };
    std::vector<Arrival> lists;
    brevtest::TestCluster tc;
    FakeSchedd schedd;
    FakeDaemon cm{"127.0.0.3"};
    std::map<std::string, int> ports;
    std::map<std::string, brevtest::Daemon> daemons;

    std::string dir(const std::string& m) { return tc.dir() + "/" + m; }
    std::string fixture(const std::string& m) { return dir(m) + "/root/run/brev_switch"; }
    std::string logOf(const std::string& m) { return brevtest::TestCluster::readFile(dir(m) + "/log/StartLog"); }
    bool logged(const std::string& m, const std::string& text, int seconds = 30) {
        return waitUntil([&] { return has(logOf(m), text); }, std::chrono::seconds(seconds));
    }
    // Calls of one operation the machine's adapter stand-in was asked for.
    int calls(const std::string& m, const std::string& op) {
        std::istringstream in(brevtest::TestCluster::readFile(fixture(m) + "/calls"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(op + " ", 0) == 0) ++n;
        return n;
    }
    std::string freeWindows(const std::string& m) {
        std::string s = brevtest::TestCluster::readFile(fixture(m) + "/free.sw" + m);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void script(const std::string& m, const std::string& text) { std::ofstream(fixture(m) + "/script") << text; }

    NetRig() {
        tc.set("CENTRAL_MANAGER_LIST", "cm1");
        tc.set("RELEASEDIR", tc.dir());
        tc.set("STARTD_DEBUG", "D_ALL");
        tc.set("STARTER", selfExe());
        tc.set("POLLING_FREQUENCY", "1");
        int i = 11;
        std::string stanzas;
        for (const char* m : kNames) {
            std::string d = dir(m);
            for (const std::string& sub : {d, d + "/exec", d + "/comm", d + "/log", d + "/root", d + "/root/proc",
                                           d + "/root/run", fixture(m)})
                mkdir(sub.c_str(), 0755);
            std::ofstream(d + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
            std::ofstream(d + "/root/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
            std::ofstream(d + "/ready");
            ports[m] = brevtest::freePort();
            std::string addr = "127.0.0." + std::to_string(i++);
            tc.machine(m, addr,
                       {"PRESTARTED_STARTERS = 0", "STARTD_STREAM_PORT = " + std::to_string(ports[m]),
                        "STARTD_DGRAM_PORT = " + std::to_string(brevtest::freePort()), "EXECUTE = " + d + "/exec",
                        "COMM = " + d + "/comm", "STARTD_LOG = " + d + "/log/StartLog",
                        "STARTER_LOG = " + d + "/log/StarterLog", std::string("ADAPTER_STANZAS = agg") + m});
            stanzas += std::string("[adapter agg") + m + "]\nADAPTER_TYPE = aggregate\nNETWORK_ID = 0x100000002\nMEMBERS = sw" +
                       m + "\n[adapter sw" + m + "]\nADAPTER_TYPE = switch\nNETWORK_ID = 0x100000002\nADAPTER_ID = 1\n" +
                       "ADAPTER_WINDOWS = 4\nINTERFACE_ADDRESS = " + addr + "\n";
        }
        // A machine of the configuration on which no daemon runs.
        tc.machine("D", "127.0.0.14", {"STARTD_STREAM_PORT = " + std::to_string(brevtest::freePort())});
        tc.machine("schedd1", "127.0.0.6", {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.peer.port())});
        tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port())});
        tc.appendText(stanzas);
        readAsSchedd(tc, ports);
        schedd.peer.on(158, [this](BvStream& s) {
            AttributedSet<BvMachine, Status> list;
            brev::wire::StatusReport r;
            r.status = &list;
            if (!r.decode(s)) return;
            s.skiprecord();
            s.encode();
            brev::wire::StepAnswer{1}.encode(s);
            s.endofrecord(TRUE);
            Arrival a;
            AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
            while (auto* e = list.next(c))
                a.entries.push_back(std::string(e->object->name().c_str()) + " " +
                                    std::to_string(e->attribute ? e->attribute->state() : -1));
            for (const char* m : kNames) a.loads[m] = calls(m, "load");
            std::lock_guard<std::mutex> g(mu);
            lists.push_back(a);
        });
    }
    ~NetRig() {
        for (auto& [m, d] : daemons) d.stop(SIGKILL);
        for (const char* m : kNames) killStarters(m);
    }

    bool start(const std::string& m, const std::map<std::string, std::string>& extra = {}) {
        auto env = tc.env(m);
        for (const auto& [k, v] : extra) env[k] = v;
        env["BREV_ROOT_PREFIX"] = dir(m) + "/root";
        env["BREV_FAKE_STARTER_DIR"] = dir(m);
        env["BREV_TEST_ROLE"] = "fake_starter";
        int reports = cm.count(20);
        return daemons[m].start("Brev_startd", {"-f", "-c", dir(m) + "/comm"}, env, dir(m) + "/log/out") &&
               cm.waitFor(20, reports + 1);
    }
    bool startAll() { return start("A") && start("B") && start("C"); }
    void killStarters(const std::string& m) { killLoggedStarters(logOf(m)); }

    // The step: one node over the given machines, two task instances on each, one usage of
    // the switch network.
    static Job* stepJob(const std::vector<std::string>& machines) {
        return makeJob(kDispatch, 1, [&](Step* step) {
            step->clearMachines();
            step->jobKey = 7;
            auto* node = new Node();
            auto* task = new Task();
            int id = 0;
            for (const std::string& m : machines) {
                step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(string(m.c_str()))),
                                 new Status(Status::STATE_PENDING));
                node->addMachine(string(m.c_str()), 2);
                for (int k = 0; k < 2; ++k) {
                    auto* ti = new TaskInstance();
                    ti->taskId = id++;
                    ti->index = k;
                    ti->machineName = string(m.c_str());
                    task->addInstance(ti);
                }
            }
            node->addTask(task);
            step->addNode(node);
            BvNetworkUsage u;
            u.networkId = (long long)kNetwork;
            u.count = 1;
            u.name = "MPI";
            u.commMode = 0;
            u.position = 0;
            step->networkUsages = {u};
        });
    }
    void startStep() { sendStartOrder(stepJob({"A", "B", "C"}), {"A", "B", "C"}); }
    // The order as a parent at `parentAddress` (D) forwards it to `m` alone, one level down;
    // the step has two task instances on D as well.
    bool orderFromParent(const std::string& m, const char* parentAddress) {
        Job* job = stepJob({m, "D"});
        JobStartOrder* order = JobStartOrder::createNew(1);
        order->setJob(job);
        order->stepId = job->firstStep()->id();
        job->rel_ref("test");
        brev::wire::HierarchicalMessage msg;
        msg.from = BV_SCHEDD;
        msg.to = BV_STARTD;
        msg.originator = "schedd1";
        msg.senderNode = "D";
        msg.level = 1;
        msg.destinations = {string(m.c_str())};
        msg.data = order;
        int ack = -1;
        bool ok = request(
            ports[m], parentAddress, 103, [&](BvStream& s) { return msg.encode(s) && s.endofrecord(TRUE); },
            [&](BvStream& s) { return s.route(ack) != 0; });
        disposeElement(order);
        return ok;
    }
    // A 212 with a table of one row for the step to `m` from `source`; the answer.
    int tableTo(const std::string& m, const char* source, const char* step) {
        BvSwitchTable* t = new BvSwitchTable();
        t->get_ref("test");
        t->stepId = string(step);
        t->networkId = kNetwork;
        BvSwitchTable::Row row;
        row.taskId = 99;
        t->appendRow(row);
        int ans = -99, fd = -1;
        waitUntil([&] { return (fd = brevtest::connectFrom(source, ports[m])) >= 0; }, std::chrono::seconds(10));
        if (fd >= 0)
            brevtest::exchangeOn(
                new FileDesc(fd), BV_STARTD, BV_STARTD, 212,
                [&](BvStream& s) {
                    Element* e = t;
                    return s.route(e) && s.endofrecord(TRUE);
                },
                brevtest::skippingRest([&](BvStream& s) { return s.route(ans) != 0; }), 300);
        t->rel_ref("test");
        return ans;
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard<std::mutex> g(mu);
        return lists;
    }
    std::string logs() {
        std::string all;
        for (const char* m : kNames) {
            std::string l = logOf(m);
            all += std::string("---- ") + m + "\n" + l.substr(l.size() > 8000 ? l.size() - 8000 : 0);
        }
        return all;
    }
};

}  // namespace

TEST(NetworkTables, EveryDaemonLoadsOneCompleteTableBeforeTheStepIsReady) {
    NetRig r;
    ASSERT_TRUE(r.startAll());
    r.startStep();
    // The scheduler daemon hears the step ready on all three machines in one list; by then
    // each machine had loaded its table.
    NetRig::Arrival ready;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const NetRig::Arrival& a : r.arrivals())
                if (std::set<std::string>(a.entries.begin(), a.entries.end()) ==
                    std::set<std::string>{"A 2", "B 2", "C 2"})
                    ready = a;
            return !ready.entries.empty();
        },
        std::chrono::seconds(60)))
        << r.logs();
    for (const char* m : kNames) {
        EXPECT_EQ(ready.loads[m], 1) << m;
        EXPECT_EQ(r.calls(m, "load"), 1) << m << "\n" << r.logs();
        EXPECT_TRUE(has(r.logOf(m), "The builted network Table (0,0) size 6, and Total tasks are 6.")) << m;
        // Two windows of the four are taken for the two task instances.
        EXPECT_EQ(r.freeWindows(m), "2 3") << m;
    }
    // A leaf gets the tables of the others only after it sent its own up.
    for (const char* leaf : {"B", "C"}) {
        std::string log = r.logOf(leaf);
        size_t up = log.find("The complete Partial Network table is being sent to parent (A)");
        size_t in = log.find("NTBL: Received Partial Network Table from");
        ASSERT_NE(up, std::string::npos) << leaf;
        ASSERT_NE(in, std::string::npos) << leaf;
        EXPECT_LT(up, in) << leaf;
    }
    // No status before the ready list said the step was ready anywhere.
    for (const NetRig::Arrival& a : r.arrivals())
        for (const char* m : kNames) EXPECT_EQ(a.loads.at(m), 1) << m;
    // A table from a machine outside the step's tree, or for a step A does not have, is
    // answered -1 and changes nothing.
    EXPECT_EQ(r.tableTo("A", "127.0.0.6", kStep), -1);
    EXPECT_TRUE(r.logged("A", "from schedd1, which is neither parent nor child of this machine in the step's tree, refused."));
    EXPECT_EQ(r.tableTo("A", "127.0.0.12", "schedd1.9.0"), -1);
    EXPECT_EQ(r.calls("A", "load"), 1);
}

TEST(NetworkTables, RestartTakesTheWindowsBackAndAVacateGivesThemUp) {
    NetRig r;
    ASSERT_TRUE(r.startAll());
    r.startStep();
    ASSERT_TRUE(waitUntil([&] { return r.calls("B", "load") == 1; }, std::chrono::seconds(60))) << r.logs();
    // Its starter has the step (it reported it ready, and B answered) before B is killed: a
    // kill before the answer leaves a starter that gave up on its step.
    ASSERT_TRUE(r.logged("B", "@@@ JobStatus READY stepid schedd1.1.0")) << r.logs();
    ASSERT_TRUE(waitUntil([&] { return exists(r.dir("B") + "/reported"); })) << r.logs();
    // B is killed and started again: its table comes back from the status file and takes its
    // windows again, once.
    r.daemons["B"].stop(SIGKILL);
    ASSERT_TRUE(r.start("B"));
    ASSERT_TRUE(r.logged("B", "The network tables size 1.")) << r.logs();
    EXPECT_TRUE(has(r.logOf("B"), "The network tables buffer size 3."));
    EXPECT_EQ(r.calls("B", "consume"), 1);
    EXPECT_EQ(r.freeWindows("B"), "2 3");
    // Vacated, the step leaves B's adapters: its table is unloaded and its windows are free.
    ASSERT_EQ(order(r.ports["B"], 56, kStep), 1);
    ASSERT_TRUE(waitUntil([&] { return r.freeWindows("B") == "0 1 2 3"; }, std::chrono::seconds(30))) << r.logs();
    EXPECT_EQ(r.calls("B", "unload"), 1);
    EXPECT_EQ(r.calls("B", "free"), 1);
    // The table restored from the status file is unloaded under the protocol it was loaded with.
    std::string loaded, unloaded;
    std::istringstream in(brevtest::TestCluster::readFile(r.fixture("B") + "/calls"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("load ", 0) == 0) loaded = line.substr(line.rfind(' '));
        if (line.rfind("unload ", 0) == 0) unloaded = line.substr(line.rfind(' '));
    }
    EXPECT_NE(loaded, " -");
    EXPECT_EQ(unloaded, loaded);
}

TEST(NetworkTables, FailuresRejectTheStepWithTheirReasons) {
    struct Case {
        const char* machine;
        const char* script;
        const char* logLine;
        const char* reason;
    } cases[] = {
        {"C", "fail load * window 3 busy\n", "Load switch table failed for step schedd1.1.0, reason window 3 busy.",
         "Startd could not load the adapter windows."},
        {"B", "fail allocate\n", "Job step schedd1.1.0 is being rejected", "Startd could not allocate the adapter windows."},
    };
    for (const Case& c : cases) {
        NetRig r;
        r.script(c.machine, c.script);
        ASSERT_TRUE(r.startAll());
        r.startStep();
        EXPECT_TRUE(r.logged(c.machine, c.logLine, 60)) << c.machine << "\n" << r.logs();
        EXPECT_TRUE(r.logged(c.machine, c.reason, 60)) << c.machine << "\n" << r.logs();
    }
}

TEST(NetworkTables, ALeafWhoseParentIsDownGivesUpAfterTenAttempts) {
    NetRig r;
    ASSERT_TRUE(r.start("B"));
    ASSERT_TRUE(r.orderFromParent("B", "127.0.0.14"));
    ASSERT_TRUE(r.logged("B", "Startd could not send Network Table to the host:D", 90)) << r.logs();
    std::string log = r.logOf("B");
    EXPECT_TRUE(has(log, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=10."));
    EXPECT_FALSE(has(log, "retry_count=11."));
}

TEST(NetworkTables, ATableThatNeverCompletesRejectsTheStepAfterFiveMinutes) {
    NetRig r;
    // Five minutes and more ahead on B's clock; its starter keeps the step starting.
    std::ofstream(r.dir("B") + "/hold");
    ASSERT_TRUE(r.start("B", {{"BREV_STARTD_CLOCK_OFFSET", "400"}}));
    ASSERT_TRUE(r.orderFromParent("B", "127.0.0.14"));
    ASSERT_TRUE(r.logged("B", "Startd could not build all Network Tables in time for the Step schedd1.1.0", 60))
        << r.logs();
    EXPECT_TRUE(has(r.logOf("B"), "found in pending state for long time and Network tables are not built yet."));
}

namespace {

// A's configuration for switch-table failures: mail to a file, an action that notes each run,
// drain on the failure and resume when the adapter is back.
struct FailureRig : NetRig {
    std::string mails() { return brevtest::TestCluster::readFile(tc.dir() + "/mail"); }
    int actions() { return brevtest::TestCluster::countOf(tc.dir() + "/actions", "run"); }
    FailureRig() {
        std::ofstream(tc.dir() + "/mailer") << "#!/bin/sh\ncat >> " << tc.dir() << "/mail\n";
        chmod((tc.dir() + "/mailer").c_str(), 0755);
        tc.set("MAIL", tc.dir() + "/mailer");
        tc.set("BREV_ADMIN", "root");
        tc.set("ACTION_ON_SWITCH_TABLE_ERROR", "echo run >> " + tc.dir() + "/actions");
        tc.set("DRAIN_ON_SWITCH_TABLE_ERROR", "true");
        tc.set("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", "true");
        tc.write();
    }
    // A starter's report of failed windows of A's switch adapter; the daemon's answer.
    int report() {
        int ans = -1;
        bool ok = sendUnix(
            dir("A") + "/comm/startd_sun", 92,
            [](BvStream& s) {
                string name("swA");
                Vector<int> windows(0, 5);
                windows.insert(3);
                return s.route(name) && s.route(windows);
            },
            [&](BvStream& s) { return s.route(ans) != 0; });
        return ok ? ans : -99;
    }
};

}  // namespace

TEST(SwitchTableFailure, FirstFailureMailsActsAndDrainsUntilTheAdapterIsBack) {
    FailureRig r;
    r.script("A", "fail restore swA\n");
    ASSERT_TRUE(r.start("A"));
    ASSERT_EQ(r.report(), 0);
    ASSERT_TRUE(waitUntil([&] { return brevtest::countOf(r.mails(), "Subject: Brevane Problem") == 1 && r.actions() == 1; }))
        << r.logOf("A");
    EXPECT_TRUE(has(r.mails(), "Error unloading the switch table on \"A\""));
    EXPECT_TRUE(has(r.mails(), "The Brev_startd daemon on \"A\" is being drained."));
    ASSERT_TRUE(r.logged("A", "Got DRAIN command."));
    // A second failure while drained: no mail, no action.
    ASSERT_EQ(r.report(), 0);
    ASSERT_TRUE(waitUntil([&] { return brevtest::countOf(r.logOf("A"), "Received Switch Table error ( adapter swA, windows 3 )") == 2; }));
    // The adapter comes back: the daemon resumes by itself.
    r.script("A", "");
    ASSERT_TRUE(r.logged("A", "Resume Startd on Adapter Recovery.")) << r.logOf("A");
    EXPECT_TRUE(has(r.logOf("A"), "Global_Status=8704"));
    EXPECT_EQ(brevtest::countOf(r.mails(), "Subject: Brevane Problem"), 1);
    EXPECT_EQ(r.actions(), 1);
}

// A report of failed windows comes from a starter on the daemon's Unix socket only: the same
// report over TCP, even from root on this very machine, is refused and changes nothing.
TEST(SwitchTableFailure, AReportOverTcpIsRefusedEvenFromRootOfThisMachine) {
    FailureRig r;
    r.script("A", "fail restore swA\n");
    ASSERT_TRUE(r.start("A"));
    int ans = -99;
    request(
        r.ports["A"], "127.0.0.11", 92,
        [](BvStream& s) {
            string name("swA");
            Vector<int> windows(0, 5);
            windows.insert(3);
            return s.route(name) && s.route(windows);
        },
        [&](BvStream& s) { return s.route(ans) != 0; });
    EXPECT_EQ(ans, -99);
    ASSERT_TRUE(r.logged("A", "Transaction 92 (SwitchTableFailureCmd) from A refused")) << r.logOf("A");
    // The same report on the socket is taken: the one mail and action are the socket's.
    ASSERT_EQ(r.report(), 0);
    ASSERT_TRUE(waitUntil([&] { return r.actions() == 1; }));
    EXPECT_EQ(brevtest::countOf(r.logOf("A"), "Received Switch Table error ( adapter swA"), 1);
    EXPECT_EQ(brevtest::countOf(r.mails(), "Subject: Brevane Problem"), 1);
}

TEST(SwitchTableFailure, ADaemonAnAdministratorDrainedStaysDrained) {
    FailureRig r;
    r.script("A", "fail restore swA\n");
    ASSERT_TRUE(r.start("A"));
    request(r.ports["A"], "127.0.0.11", 45, [](BvStream&) { return true; }, nullptr);
    ASSERT_TRUE(r.logged("A", "Got DRAIN command."));
    ASSERT_EQ(r.report(), 0);
    ASSERT_TRUE(waitUntil([&] { return r.actions() == 1; }));
    r.script("A", "");
    ASSERT_TRUE(r.logged("A", "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=512")) << r.logOf("A");
    EXPECT_FALSE(has(r.logOf("A"), "Resume Startd on Adapter Recovery."));
}

namespace {

BvSwitchTable* localTable(int usage, int ordinal, unsigned long long network, int rows) {
    auto* t = new BvSwitchTable();
    t->get_ref("test");
    t->stepId = string(kStep);
    t->jobKey = 7;
    t->networkId = network;
    t->usageIndex = usage;
    t->ordinal = ordinal;
    t->userSpace = 1;
    t->ip = 0;
    for (int i = 0; i < rows; ++i) {
        BvSwitchTable::Row r;
        r.taskId = 10 * usage + i;
        r.c2 = 2;
        r.c3 = 3;
        r.c4 = 4;
        r.c5 = 5;
        r.c6 = 6;
        r.c7 = 7;
        r.c8 = 8;
        r.c9 = string("nine");
        r.c11 = 11;
        t->appendRow(r);
    }
    return t;
}

}  // namespace

TEST(NetworkTableItems, TablesAreSavedAsHeaderAndRowRecordsAndComeBack) {
    brevtest::TempDir tmp("ntbl-items");
    StartdStep saved;
    saved.id(string(kStep));
    saved.statusFile = std::make_unique<startd::StepStatusFile>(tmp.path(), kStep);
    ASSERT_EQ(saved.statusFile->create(), 0);
    const char* protocol[] = {"MPI", "LAPI"};
    int k = 0;
    for (BvSwitchTable* t : {localTable(0, 0, kNetwork, 3), localTable(1, 0, 9, 2)}) {
        t->protocol = protocol[k++];
        saved.localTables.insertNetworkTable(t);
        t->rel_ref("test");
    }
    ASSERT_EQ(saved.saveLocalNetworkTables(), 1);
    // Item 31 counts seven records: a header and three rows, a header and two rows.
    StatusFile file(tmp.path().c_str(), string(kStep));
    std::string count, records;
    ASSERT_EQ(file.restore(StatusFile::NETWORK_TABLES, &count), StatusFile::OK);
    ASSERT_EQ(count.size(), sizeof(int));
    int n = 0;
    std::memcpy(&n, count.data(), sizeof n);
    EXPECT_EQ(n, 7);
    ASSERT_EQ(file.restore(StatusFile::NETWORK_TABLES_2, &records), StatusFile::OK);
    ASSERT_EQ(records.size(), 7u * 36);
    std::vector<uint32_t> w(records.size() / 4);
    std::memcpy(w.data(), records.data(), records.size());
    EXPECT_EQ((std::vector<uint32_t>(w.begin(), w.begin() + 9)), (std::vector<uint32_t>{7, 2, 1, 0, 0, 0, 1, 0, 3}));
    // A row: task, columns 2, 3, 4, then 6, 8, 7 and 11.
    EXPECT_EQ((std::vector<uint32_t>(w.begin() + 9, w.begin() + 17)), (std::vector<uint32_t>{0, 2, 3, 4, 6, 8, 7, 11}));

    StartdStep back;
    back.id(string(kStep));
    back.statusFile = std::make_unique<startd::StepStatusFile>(tmp.path(), kStep);
    EXPECT_EQ(back.restoreLocalNetworkTables(), 1);
    ASSERT_EQ(back.localTables.size(), 2);
    BvSwitchTable* first = back.localTables.getSwitchTable(0);
    EXPECT_EQ(first->networkId, kNetwork);
    EXPECT_EQ(first->userSpace, 1);
    ASSERT_EQ(first->rowCount(), 3);
    BvSwitchTable::Row r = first->rows()[0];
    EXPECT_EQ((std::vector<int>{r.c6, r.c7, r.c8, r.c11}), (std::vector<int>{6, 7, 8, 11}));
    EXPECT_EQ(back.localTables.getSwitchTable(1)->rowCount(), 2);
    // Each table keeps its protocol: an unload after the restart names the table the load named.
    EXPECT_EQ(first->protocol.str(), "MPI");
    EXPECT_EQ(back.localTables.getSwitchTable(1)->protocol.str(), "LAPI");
    EXPECT_FALSE(back.areNetworkTablesLoaded());
}

TEST(NetworkTableItems, RecordsThatDoNotFitTheirCountsAreNotTrusted) {
    brevtest::TempDir tmp("ntbl-bad");
    struct Case {
        int count;          // item 31
        uint32_t rows;      // R of the only header
        size_t records;     // records in item 110
        int tablesBack;
    } cases[] = {
        {2, 1, 2, 1},   // fits
        {3, 1, 2, 0},   // a count beyond the buffer
        {2, 5, 2, 0},   // rows beyond the records saved
        {-1, 0, 0, 0},  // a negative count
    };
    for (const Case& c : cases) {
        StartdStep s;
        s.id(string(kStep));
        s.statusFile = std::make_unique<startd::StepStatusFile>(tmp.path(), kStep);
        s.statusFile->remove();
        ASSERT_EQ(s.statusFile->create(), 0);
        std::vector<uint32_t> w(c.records * 9, 0);
        if (!w.empty()) w[8] = c.rows;
        std::string count(reinterpret_cast<const char*>(&c.count), sizeof c.count);
        std::string records(reinterpret_cast<const char*>(w.data()), w.size() * 4);
        ASSERT_EQ(s.statusFile->core()->save(StatusFile::NETWORK_TABLES, &count), 0);
        ASSERT_EQ(s.statusFile->core()->save(StatusFile::NETWORK_TABLES_2, &records), 0);
        s.restoreLocalNetworkTables();
        EXPECT_EQ(s.localTables.size(), c.tablesBack) << c.count << " " << c.rows;
    }
}

TEST(DynamicAdapters, ChangedAdaptersReconfigureOnceAndThenOnlyByIoctl) {
    struct Case {
        const char* bits;
        bool reconfigures;
    } cases[] = {{"0xC", true}, {"0x4", false}};
    for (const Case& c : cases) {
        NetRig r;
        r.tc.set("POLLS_PER_UPDATE", "1");
        r.tc.write();
        r.script("A", std::string("dynamic ") + c.bits + "\n");
        ASSERT_TRUE(r.start("A"));
        ASSERT_TRUE(waitUntil([&] { return r.calls("A", "evaluate") >= 3; }, std::chrono::seconds(30))) << c.bits;
        std::string calls = brevtest::TestCluster::readFile(r.fixture("A") + "/calls");
        EXPECT_EQ(calls.rfind("evaluate 0\n", 0), 0u) << calls;
        EXPECT_EQ(has(calls, "evaluate 1\n"), c.reconfigures) << c.bits << "\n" << calls;
        EXPECT_EQ(has(r.logOf("A"), "dynamic reconfig for adapter changes for A has completed."), c.reconfigures) << c.bits;
    }
}
