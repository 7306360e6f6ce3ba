// A step on three real execution daemons on loopback addresses of their own: A at the top of
// the step's tree, B and C its children, each with fake starters, and a fake scheduler daemon
// that sends the start order down the tree (103) and takes the lists that come up (158, 160).
#include "startd/tests/StartdRig.h"
#include "wire/AttributedSet.h"

#include <regex>
#include <set>

using namespace startdrig;

namespace {

constexpr const char* kNames[] = {"A", "B", "C"};
constexpr unsigned kStatusWord = 0x4200009E;  // 158 from an execution daemon to the scheduler daemon
constexpr unsigned kAcctWord = 0x420000A0;    // 160

struct List {
    unsigned word;
    std::vector<std::string> entries;  // "machine code"
};

struct TreeRig {
    // What the fake scheduler daemon was sent: made before it and the daemons, gone after them.
    std::mutex mu;
    std::vector<List> statusLists, acctLists;
    std::atomic<int> statusAnswer{StatusReport99()};
    int networks = -1;
    brevtest::TestCluster tc;
    FakeSchedd schedd;
    FakeDaemon cm{"127.0.0.3"};
    std::map<std::string, int> ports;
    std::map<std::string, brevtest::Daemon> daemons;

    static int StatusReport99() { return brev::wire::StatusReport::askNetworks; }
    std::string dir(const std::string& m) { return tc.dir() + "/" + m; }
    std::string logOf(const std::string& m) { return brevtest::TestCluster::readFile(dir(m) + "/log/StartLog"); }
    bool logged(const std::string& m, const std::string& text) {
        return waitUntil([&] { return logOf(m).find(text) != std::string::npos; }, std::chrono::seconds(30));
    }

    static void read(BvStream& s, brev::wire::StatusReport& r, List& l) {
        AttributedSet<BvMachine, Status> list;
        r.status = &list;
        l.word = s.routeWord();
        if (!r.decode(s)) return;
        AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
        while (auto* a = list.next(c))
            l.entries.push_back(std::string(a->object->name().c_str()) + " " +
                                std::to_string(a->attribute ? a->attribute->state() : -1));
    }

    TreeRig() {
        std::string root = tc.dir() + "/root";
        for (const std::string& d : {root, root + "/proc"}) mkdir(d.c_str(), 0755);
        std::ofstream(root + "/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(root + "/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
        tc.set("CENTRAL_MANAGER_LIST", "cm1");
        tc.set("RELEASEDIR", tc.dir());
        tc.set("STARTD_DEBUG", "D_ALL");
        tc.set("STARTER", selfExe());
        tc.set("POLLING_FREQUENCY", "1");
        tc.set("ACCT", "true");
        tc.set("JOB_ACCT_Q_POLICY", "1");
        int i = 11;
        for (const char* m : kNames) {
            std::string d = dir(m);
            for (const std::string& sub : {d, d + "/exec", d + "/comm", d + "/log"}) mkdir(sub.c_str(), 0755);
            ports[m] = brevtest::freePort();
            tc.machine(m, "127.0.0." + std::to_string(i++),
                       {"PRESTARTED_STARTERS = 0", "STARTD_STREAM_PORT = " + std::to_string(ports[m]),
                        "STARTD_DGRAM_PORT = " + std::to_string(brevtest::freePort()), "EXECUTE = " + d + "/exec",
                        "COMM = " + d + "/comm", "STARTD_LOG = " + d + "/log/StartLog",
                        "STARTER_LOG = " + d + "/log/StarterLog"});
        }
        tc.machine("node1", "127.0.0.20");  // the rig's job names it; the step does not
        tc.machine("schedd1", "127.0.0.6", {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.peer.port())});
        tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port())});
        readAsSchedd(tc, ports);
        schedd.peer.on(158, [this](BvStream& s) {
            brev::wire::StatusReport r;
            List l;
            read(s, r, l);
            s.skiprecord();  // the empty second record
            brev::wire::StepAnswer ack{statusAnswer.load()};
            s.encode();
            ack.encode(s);
            s.endofrecord(TRUE);
            int n = -1;
            if (ack.value == brev::wire::StatusReport::askNetworks) {
                s.decode();
                s.skiprecord();
                brev::wire::NetworkCount count;
                if (count.decode(s)) n = count.networks;
            }
            std::lock_guard<std::mutex> g(mu);
            if (n >= 0) networks = n;
            statusLists.push_back(l);
        });
        schedd.peer.on(160, [this](BvStream& s) {
            AttributedSet<BvMachine, Status> list;
            brev::wire::AcctUpdate u;
            u.status = &list;
            List l;
            l.word = s.routeWord();
            if (!u.decode(s)) return;
            AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
            while (auto* a = list.next(c)) l.entries.push_back(a->object->name().c_str());
            s.encode();
            brev::wire::StepAnswer{1}.encode(s);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            acctLists.push_back(l);
        });
    }
    ~TreeRig() {
        for (auto& [m, d] : daemons) d.stop(SIGKILL);
        for (const char* m : kNames) killStarters(m);
    }

    bool start(const std::string& m) {
        auto env = tc.env(m);
        env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
        env["BREV_FAKE_STARTER_DIR"] = dir(m);
        env["BREV_TEST_ROLE"] = "fake_starter";
        // Up once its first machine report reached the central manager.
        int reports = cm.count(20);
        return daemons[m].start("Brev_startd", {"-f", "-c", dir(m) + "/comm"}, env, dir(m) + "/log/out") &&
               cm.waitFor(20, reports + 1);
    }
    // The step's starters of a machine (from its log), ended.
    void killStarters(const std::string& m) { killLoggedStarters(logOf(m)); }

    // The start order of a step on A, B and C, sent to the top of the tree.
    void startStep() {
        Job* job = makeJob(kDispatch, 0, [](Step* step) {
            step->clearMachines();
            for (const char* m : kNames)
                step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m)), new Status(Status::STATE_PENDING));
        });
        sendStartOrder(job, {"A", "B", "C"});
    }

    // Starts the three daemons and the step; B's and C's starters are held until A's step
    // runs, then B's report reaches A before C's.
    bool runStep() {
        for (const char* m : {"B", "C"}) std::ofstream(dir(m) + "/hold");
        if (!start("A") || !start("B") || !start("C")) return false;
        startStep();
        if (!logged("A", "Status update received from local node for step schedd1.1.0. But not yet")) return false;
        std::ofstream(dir("B") + "/release");
        if (!logged("A", "Status update from node (B) is received")) return false;
        std::ofstream(dir("C") + "/release");
        return waitUntil([&] { return statusCount() >= 1; }, std::chrono::seconds(30));
    }
    int statusCount() {
        std::lock_guard<std::mutex> g(mu);
        return (int)statusLists.size();
    }
    List statusList(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return i < statusLists.size() ? statusLists[i] : List{};
    }
    // A 158 as a machine of the configuration sends it to `to`; the answer.
    int listFrom(const char* source, const std::string& to, const char* machine) {
        int ans = -99;
        request(
            ports[to], source, 158,
            [&](BvStream& s) {
                AttributedSet<BvMachine, Status> list;
                AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
                list.insert_last(*dynamic_cast<BvMachine*>(Machine::get_machine(machine)), new Status(Status::STATE_RUNNING), c);
                brev::wire::StatusReport r;
                r.stepId = string(kStep);
                r.dispatchTime = kDispatch;
                r.status = &list;
                return r.encode(s) && s.endofrecord(TRUE);
            },
            [&](BvStream& s) { return s.route(ans) != 0; });
        return ans;
    }
    // A hierarchical job command sent to `m` alone, from the scheduler daemon.
    bool orderTo(const std::string& m, int code) {
        return hierOrder(ports[m], code, kStep, kDispatch, -1, "127.0.0.6", 0, m.c_str());
    }
    std::string logs() {
        std::string all;
        for (const char* m : kNames) all += std::string("---- ") + m + "\n" + logOf(m).substr(logOf(m).size() > 6000 ? logOf(m).size() - 6000 : 0);
        return all;
    }
};

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(HierTree, OneListFromTheTopOnceAllThreeRun) {
    TreeRig r;
    ASSERT_TRUE(r.runStep()) << r.logs();
    List l = r.statusList(0);
    EXPECT_EQ(l.word, kStatusWord);
    EXPECT_EQ(l.entries, (std::vector<std::string>{"A 4", "B 4", "C 4"}));
    // Answered 99: A sent its number of networks in a record of its own.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(r.mu);
        return r.networks == 0;
    }));
    // A list from a machine that is no child of the step is refused; a child's is taken.
    EXPECT_EQ(r.listFrom("127.0.0.6", "A", "B"), -1);
    EXPECT_EQ(r.listFrom("127.0.0.13", "A", "C"), 1);
    EXPECT_TRUE(r.logged("A", "List for step schedd1.1.0 from schedd1, which is no child of this machine in the step's tree, refused."));
    // The accounting of the three machines comes up the same way, in one 160 from A.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(r.mu);
        for (const List& a : r.acctLists)
            if (a.word == kAcctWord && asSet(a.entries) == std::set<std::string>{"A", "B", "C"}) return true;
        return false;
    }, std::chrono::seconds(30))) << r.logs();
    // The statuses went up the tree only: no direct report, and one list.
    EXPECT_TRUE(r.schedd.codes().empty());
    EXPECT_EQ(r.statusCount(), 1);
}

TEST(HierTree, ParentDownSendsTheListToTheScheddAndAnUnknownStepIsDropped) {
    TreeRig r;
    ASSERT_TRUE(r.runStep()) << r.logs();
    r.daemons["A"].stop(SIGKILL);
    r.killStarters("A");
    // B's status goes up again (a verify): A is not there, so B's list goes to the scheduler
    // daemon, which does not know the step.
    r.statusAnswer = -1;
    ASSERT_TRUE(r.orderTo("B", 55));
    ASSERT_TRUE(waitUntil([&] { return r.statusCount() >= 2; })) << r.logs();
    List l = r.statusList(1);
    EXPECT_EQ(l.word, kStatusWord);
    EXPECT_EQ(l.entries, (std::vector<std::string>{"B 4"}));
    EXPECT_TRUE(r.logged("B", "H_STATUS_SEND: The Schedd on schedd1, does not recognize job step schedd1.1.0. The job step "
                              "will be removed from this node."));
    EXPECT_TRUE(waitUntil([&] { return exists(r.dir("B") + "/exec/terminated/job_status.schedd1.1.0"); })) << r.logs();
    std::string log = r.logOf("B");
    size_t first = log.find("H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.", first + 1), std::string::npos);
    EXPECT_EQ(r.statusCount(), 2);
}

TEST(HierTree, RestartedTopGathersTheStatusesAgain) {
    TreeRig r;
    for (const char* m : {"B", "C"}) std::ofstream(r.dir(m) + "/hold");
    ASSERT_TRUE(r.start("A") && r.start("B") && r.start("C"));
    r.startStep();
    ASSERT_TRUE(r.logged("A", "Status update received from local node for step schedd1.1.0. But not yet")) << r.logs();
    // Both children have the step (A sends it to them beside its own start).
    for (const char* m : {"B", "C"})
        ASSERT_TRUE(r.logged(m, "The Step is received from node (A) Hierarchically.")) << m << "\n" << r.logs();
    // A is stopped in the middle of a collection (C has not reported); B's step ends meanwhile.
    r.daemons["A"].stop(SIGKILL);
    r.killStarters("A");
    std::ofstream(r.dir("B") + "/release");
    ASSERT_TRUE(r.logged("B", "JOB_STATUS: Status RUNNING"));
    ASSERT_TRUE(r.orderTo("B", 89));
    ASSERT_TRUE(waitUntil([&] { return exists(r.dir("B") + "/exec/terminated/job_status.schedd1.1.0"); })) << r.logs();
    // Started again, A asks its children: B rebuilds the ended step for the tree, C reports
    // its own, and one list of the three goes up (the first collection never completed).
    ASSERT_TRUE(r.start("A"));
    ASSERT_TRUE(r.logged("B", "Step schedd1.1.0 rebuilt from its status file with status COMPLETED for the tree.")) << r.logs();
    List l;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(r.mu);
        for (const List& s : r.statusLists)
            if (s.entries.size() == 3) l = s;
        return !l.entries.empty();
    })) << r.logs();
    EXPECT_EQ(l.word, kStatusWord);
    EXPECT_EQ(l.entries[0].substr(0, 2), "A ");
    EXPECT_EQ(asSet({l.entries[1], l.entries[2]}), (std::set<std::string>{"B 11", "C 1"}));
}
