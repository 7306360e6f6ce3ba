// Hierarchical messages: the destination-list layout of the tree, delivery to every machine
// of a tree of daemons on loopback, and the failure reports that come back to the originator.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/HierarchicalCommunique.h"
#include "tests/support/MinimalJob.h"
#include "tests/support/WireRoundTrip.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "daemon/MachineQueue.h"

namespace {

// ---- layout --------------------------------------------------------------------------

HierarchicalCommunique* listOf(int n, int fanout) {
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    for (int i = 0; i < n; i++) hc->destination(string(i));
    hc->fanout(fanout);
    return hc;
}

// Walks the tree as every daemon would see it: each child list is laid out again.
void walk(const std::vector<string>& list, int fanout, std::vector<std::string>& order,
          std::map<std::string, std::vector<std::string>>& children) {
    HierarchicalCommunique hc(BV_SCHEDD, BV_STARTD, 0);
    for (const string& s : list) hc.destination(s);
    hc.fanout(fanout);
    order.push_back(list[0].str());
    for (int k = 1; k <= hc.childCount(); k++) {
        std::vector<string> sub = hc.childDestinations(k);
        EXPECT_EQ(sub[0], hc.destination(k)) << "a child is at position 0 of its own list";
        children[list[0].str()].push_back(sub[0].str());
        walk(sub, fanout, order, children);
    }
}

TEST(HierLayout, ChildrenArePositionsOneToChildCountAndEveryMachineIsReachedOnce) {
    struct Case {
        int n, fanout;
        std::vector<std::string> preorder;  // empty: only check coverage
    } cases[] = {
        {7, 2, {"0", "1", "3", "5", "2", "4", "6"}},
        {1, 2, {"0"}},
        {3, 8, {"0", "1", "2"}},
        {10, 3, {"0", "1", "4", "7", "2", "5", "8", "3", "6", "9"}},
        {100, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " machines, fan-out " << c.fanout);
        HierarchicalCommunique* hc = listOf(c.n, c.fanout);
        EXPECT_EQ(hc->childCount(), std::min(c.fanout, c.n - 1));
        std::vector<std::string> order;
        std::map<std::string, std::vector<std::string>> children;
        walk(hc->destinations(), c.fanout, order, children);
        if (!c.preorder.empty()) {
            EXPECT_EQ(order, c.preorder);
        }
        std::set<std::string> seen(order.begin(), order.end());
        EXPECT_EQ((int)seen.size(), c.n);
        EXPECT_EQ((int)order.size(), c.n);
        for (auto& kv : children) EXPECT_LE((int)kv.second.size(), c.fanout);
        delete hc;
    }
}

// ---- payloads on the wire ----------------------------------------------------------------

struct MyOrder : JobStartOrder {
    explicit MyOrder(int f) : JobStartOrder(f) {}
};

TEST(HierPayloads, OrdersCommandsAndPortsKeepTheirFieldsAndFailures) {
    JobStartOrder::_allocFcn = [](int f) { return static_cast<JobStartOrder*>(new MyOrder(f)); };
    auto* order = new JobStartOrder(1);
    order->get_ref("test");
    Job* job = brevtest::minimalJob({.submitHost = "sub", .number = 5, .machine = nullptr});
    order->setJob(job);
    job->rel_ref("test");
    order->stepId = brevtest::firstStep(job)->id();
    order->addErrorMachine(string("nodeX"), HIC_SEND_FAILED);
    order->addErrorMachine(string("nodeY"), HIC_NOT_REACHED);
    auto* o = brevtest::roundTripAs<JobStartOrder>(order);
    JobStartOrder::_allocFcn = nullptr;
    ASSERT_NE(dynamic_cast<MyOrder*>(o), nullptr);
    EXPECT_EQ(o->stepId, "sub.5.0");
    EXPECT_EQ(o->flag, 1);
    ASSERT_NE(o->job(), nullptr);
    EXPECT_NE(o->job()->findStep(string("sub.5.0")), nullptr);
    ASSERT_EQ(o->errorCount(), 2);
    string m;
    int code = 0;
    EXPECT_EQ(o->getErrorMachine(1, m, code), 1);
    EXPECT_EQ(m, "nodeY");
    EXPECT_EQ(code, HIC_NOT_REACHED);
    EXPECT_EQ(o->getErrorMachine(2, m, code), 0);
    o->rel_ref("test");
    // Going back to its originator in a failure report, the order leaves its job out.
    order->toOriginator(true);
    auto* back = brevtest::roundTripAs<JobStartOrder>(order);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->job(), nullptr);
    EXPECT_EQ(back->stepId, "sub.5.0");
    EXPECT_EQ(back->errorCount(), 2);
    back->rel_ref("test");
    order->rel_ref("test");

    auto* cmd = new HierJobCmd();
    cmd->get_ref("test");
    cmd->stepId = "sub.5.0";
    cmd->command = 53;
    cmd->dispatchTime = 77;
    cmd->value = 9;
    cmd->valueGiven = 1;
    cmd->failedHosts = {string("nodeZ")};
    auto* c = brevtest::roundTripAs<HierJobCmd>(cmd);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->command, 53);
    EXPECT_EQ(c->dispatchTime, 77);
    EXPECT_EQ(c->value, 9);
    EXPECT_EQ(c->valueGiven, 1);
    EXPECT_EQ(c->failedHosts, std::vector<string>{string("nodeZ")});
    EXPECT_EQ(c->errorCount(), 0);
    c->rel_ref("test");
    cmd->rel_ref("test");

    auto* port = new HierMasterPort();
    port->get_ref("test");
    port->stepId = "sub.5.0";
    port->port = 40001;
    port->host = "nodeA";
    auto* p = brevtest::roundTripAs<HierMasterPort>(port);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->port, 40001);
    EXPECT_EQ(p->host, "nodeA");
    p->rel_ref("test");
    port->rel_ref("test");
}

TEST(HierPayloads, MessagesWithBadCountsKindsOrNoPayloadAreRefused) {
    struct Case {
        const char* what;
        int level, count;
        bool withData;
        int from = BV_SCHEDD, to = BV_STARTD;
    } cases[] = {
        {"negative count", 0, -1, true},
        {"count beyond the limit", 0, 70000, true},
        {"negative level", -2, 1, true},
        {"a plain value instead of a payload", 0, 1, false},
        {"a sender that is no daemon kind", 0, 1, true, 1 << 26, BV_STARTD},
        {"a receiver that is no daemon kind", 0, 1, true, BV_SCHEDD, 10},
        {"a negative receiver kind", 0, 1, true, BV_SCHEDD, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        int from = c.from, to = c.to, flag = 0, fan = 2, level = c.level, n = c.count;
        string orig("o"), sender("s");
        out.route(from);
        out.route(to);
        out.route(flag);
        out.route(orig);
        out.route(sender);
        out.route(level);
        out.route(fan);
        out.route(n);
        for (int i = 0; i < n && i < 2; i++) {
            string name("m");
            out.route(name);
        }
        Element* e = c.withData ? static_cast<Element*>(new HierJobCmd()) : Element::allocate_int(7);
        out.route(e);
        disposeElement(e);
        ASSERT_TRUE(out.endofrecord(TRUE));
        BvStream in(&buf, XDR_DECODE);
        HierarchicalCommunique hc(BV_NO_DAEMON, BV_NO_DAEMON, 0);
        EXPECT_EQ(hc.route(in), 0);
        EXPECT_EQ(hc.data(), nullptr);
    }
}

// ---- delivery through daemons on loopback ----------------------------------------------

struct Delivery {
    std::string machine;
    std::string sender;
    int level;
    int children;
    int command;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Delivery> g_deliveries;
std::map<std::string, int> g_failures;  // machine -> code, as reported on the originator
int g_reports = 0;
std::set<std::string> g_failLocally;     // machines whose local delivery answers 8

class TestCmd : public HierJobCmd {
public:
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& hc) override {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_deliveries.push_back(Delivery{hc.destination(0).str(), hc.senderNode().str(), hc.level(),
                                            hc.childCount(), command});
            if (g_failLocally.count(hc.destination(0).str())) status = 8;
            g_cv.notify_all();
        }
        if (done) done->v();
    }
    void reportFailure() override {
        std::lock_guard<std::mutex> g(g_mu);
        g_reports++;
        for (int i = 0; i < errorCount(); i++) {
            string m;
            int code = 0;
            getErrorMachine(i, m, code);
            g_failures[m.str()] = code;
        }
        g_cv.notify_all();
    }
};

// What a machine found in the start order it was delivered.
struct OrderSeen {
    std::string level;
    std::vector<std::string> machines;  // the step's machines, each with its status state
    std::vector<std::string> nodes;
    std::vector<std::string> instances;  // the task instances' machines, master's first
    std::string schedd;
    std::vector<std::string> steps;  // the job's steps
};
std::map<std::string, OrderSeen> g_orders;

class TestOrder : public JobStartOrder {
public:
    explicit TestOrder(int f) : JobStartOrder(f) {}
    void deliver(Semaphore* done, int&, HierarchicalCommunique& hc) override {
        OrderSeen seen;
        seen.level = std::to_string(hc.level());
        Step* st = job() ? job()->firstStep() : nullptr;
        if (st) {
            for (const StepMachine& sm : st->machines())
                seen.machines.push_back(sm.machine->name().str() + "=" + std::to_string(sm.status->state()));
            UiLink<Node>* nc = nullptr;
            for (Node* n = st->nodes().next(nc); n; n = st->nodes().next(nc)) {
                seen.nodes.push_back(n->name.str());
                UiLink<Task>* tc = nullptr;
                for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
                    UiLink<TaskInstance>* ic = nullptr;
                    for (TaskInstance* ti = t->instances().next(ic); ti; ti = t->instances().next(ic))
                        seen.instances.push_back(ti->machineName.str());
                }
            }
            seen.schedd = job()->scheddHost.str();
            UiLink<JobStep>* sc = nullptr;
            for (JobStep* js = job()->getFirstJobStep(sc); js; js = job()->getNextJobStep(sc))
                seen.steps.push_back(js->id().str());
        }
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_orders[hc.destination(0).str()] = seen;
            g_cv.notify_all();
        }
        if (done) done->v();
    }
};

// A daemon of the test: a TCP listener on its own loopback address that serves 103 and 102
// (or, when `refuse` is set, drops every connection unanswered).
class FakeDaemon {
public:
    FakeDaemon(const char* addr, bool refuse) : addr_(addr), refuse_(refuse) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sa.sin_addr);
        sa.sin_port = 0;
        ok_ = bind(fd_, (sockaddr*)&sa, sizeof sa) == 0 && listen(fd_, 16) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd_, (sockaddr*)&sa, &len);
        port_ = ntohs(sa.sin_port);
        th_ = std::thread([this] { loop(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        th_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (refuse_) {
                close(c);
                continue;
            }
            serve(c);
        }
    }
    void serve(int c) {
        BvStream s(new FileDesc(c), true);
        // As the listeners do: the rest of a record is skipped before the next header.
        for (bool first = true;; first = false) {
            s.decode();
            if (!first && !s.skiprecord()) break;
            if (!s.routeHeader()) break;
            int number = routeNumber(s.routeWord());
            if (number == 0) continue;
            if (number == 103) {
                HierarchicalMessageIn h(s, nullptr);
                h.do_command();
            } else if (number == 102) {
                HierarchicalFailureIn h(s, nullptr);
                h.do_command();
            } else {
                break;
            }
        }
    }
    std::string addr_;
    bool refuse_;
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

class HierDelivery : public testing::Test {
protected:
    void SetUp() override {
        HierJobCmd::_allocFcn = [] { return static_cast<HierJobCmd*>(new TestCmd()); };
        HierarchicalCommunique::sendAttempts = 1;
        savedPortOf_ = HierarchicalCommunique::portOf;
        std::lock_guard<std::mutex> g(g_mu);
        g_deliveries.clear();
        g_failures.clear();
        g_reports = 0;
        g_failLocally.clear();
        g_orders.clear();
    }
    void TearDown() override {
        HierJobCmd::_allocFcn = nullptr;
        JobStartOrder::_allocFcn = nullptr;
        HierarchicalCommunique::portOf = savedPortOf_;
        daemons_.clear();
    }
    // Starts a daemon on 127.0.0.<n>; its name is that address.
    std::string start(int n, bool refuse = false) {
        std::string addr = "127.0.0." + std::to_string(n);
        daemons_[addr] = std::make_unique<FakeDaemon>(addr.c_str(), refuse);
        EXPECT_TRUE(daemons_[addr]->ok());
        ports_[addr] = daemons_[addr]->port();
        return addr;
    }
    void usePorts() {
        auto ports = ports_;
        HierarchicalCommunique::portOf = [ports](const string& host, int) {
            auto it = ports.find(host.str());
            return it == ports.end() ? 0 : it->second;
        };
    }
    bool waitFor(std::function<bool()> cond) {
        std::unique_lock<std::mutex> g(g_mu);
        return g_cv.wait_for(g, std::chrono::seconds(30), cond);
    }
    HierJobCmd* command() {
        auto* cmd = new TestCmd();
        cmd->stepId = "submit.1.0";
        cmd->command = 89;
        cmd->dispatchTime = 1700000000;
        return cmd;
    }
    std::function<int(const string&, int)> savedPortOf_;
    std::map<std::string, std::unique_ptr<FakeDaemon>> daemons_;
    std::map<std::string, int> ports_;
};

TEST_F(HierDelivery, EveryMachineGetsTheCommandOnceWithItsPlaceInTheTree) {
    std::string originator = start(1);
    std::vector<std::string> names;
    for (int i = 2; i <= 8; i++) names.push_back(start(i));
    usePorts();
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    for (auto& n : names) hc->destination(string(n));
    hc->fanout(2);
    hc->data(command());
    hc->originator(string(originator));
    std::thread(HierarchicalCommunique::rootSend, hc).detach();

    ASSERT_TRUE(waitFor([&] { return g_deliveries.size() == names.size(); }));
    std::map<std::string, Delivery> by;
    for (auto& d : g_deliveries) by[d.machine] = d;
    ASSERT_EQ(by.size(), names.size()) << "a machine got the command twice";
    // 0 -> {1, 2}, 1 -> {3, 5}, 2 -> {4, 6}
    EXPECT_EQ(by[names[0]].level, 0);
    EXPECT_EQ(by[names[0]].children, 2);
    EXPECT_EQ(by[names[0]].sender, originator);
    EXPECT_EQ(by[names[1]].level, 1);
    EXPECT_EQ(by[names[1]].sender, names[0]);
    EXPECT_EQ(by[names[3]].sender, names[1]);
    EXPECT_EQ(by[names[5]].sender, names[1]);
    EXPECT_EQ(by[names[4]].sender, names[2]);
    EXPECT_EQ(by[names[6]].level, 2);
    EXPECT_EQ(by[names[6]].children, 0);
    for (auto& kv : by) EXPECT_EQ(kv.second.command, 89);
    // Nothing failed: no report reaches the originator.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_reports, 0);
}

TEST_F(HierDelivery, FailuresInsideTheTreeComeBackToTheOriginator) {
    std::string originator = start(1);
    std::vector<std::string> names;
    // Tree of 7 with fan-out 2: position 2 drops its connections, so 4 and 6 below it are
    // never reached; position 5 answers its local delivery with 8.
    for (int i = 0; i < 7; i++) names.push_back(start(10 + i, i == 2));
    usePorts();
    g_failLocally.insert(names[5]);
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    for (auto& n : names) hc->destination(string(n));
    hc->fanout(2);
    hc->data(command());
    hc->originator(string(originator));
    std::thread(HierarchicalCommunique::rootSend, hc).detach();

    ASSERT_TRUE(waitFor([&] { return g_failures.size() == 4 && g_deliveries.size() == 4; }))
        << g_failures.size() << " failures, " << g_deliveries.size() << " deliveries";
    EXPECT_EQ(g_failures[names[2]], HIC_SEND_FAILED);
    EXPECT_EQ(g_failures[names[4]], HIC_NOT_REACHED);
    EXPECT_EQ(g_failures[names[6]], HIC_NOT_REACHED);
    EXPECT_EQ(g_failures[names[5]], 8);
    std::set<std::string> delivered;
    for (auto& d : g_deliveries) delivered.insert(d.machine);
    EXPECT_EQ(delivered, (std::set<std::string>{names[0], names[1], names[3], names[5]}));
    string text;
    EXPECT_NE(std::string(HierarchicalData::hicErrorString(HIC_NOT_REACHED, text).c_str()).find("not reached"),
              std::string::npos);
}

TEST_F(HierDelivery, UnreachableRootIsReportedOnTheOriginatorItself) {
    std::vector<std::string> names = {start(20, true), start(21), start(22)};
    usePorts();
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
    for (auto& n : names) hc->destination(string(n));
    hc->data(command());
    hc->originator(string("127.0.0.1"));
    HierarchicalCommunique::rootSend(hc);  // returns once the failure is handled

    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_reports, 1);
    EXPECT_EQ(g_failures[names[0]], HIC_SEND_FAILED);
    EXPECT_EQ(g_failures[names[1]], HIC_NOT_REACHED);
    EXPECT_EQ(g_failures[names[2]], HIC_NOT_REACHED);
    EXPECT_TRUE(g_deliveries.empty());
}

// A parallel step on seven machines, fan-out 2: 0 -> {1, 2}, 1 -> {3, 5}, 2 -> {4, 6}. Its
// nodes: "all" uses every machine and holds the task instances (the master's on machine 0),
// "left" uses only machines of 1's subtree, "none" uses no machine.
Job* sevenMachineJob(const std::vector<std::string>& names) {
    Job* job = brevtest::minimalJob({.submitHost = "sub", .number = 9, .machine = nullptr});
    job->scheddHost = "sub";
    Step* st = brevtest::firstStep(job);
    st->stepType = Step::STEP_PARALLEL;
    Node* all = st->addNode(new Node());
    all->name = "all";
    Task* master = all->addTask(new Task());
    master->type = Task::TASK_MASTER;
    master->addInstance(new TaskInstance())->machineName = string(names[0]);
    Task* tasks = all->addTask(new Task());
    for (size_t i = 0; i < names.size(); i++) {
        string name(names[i]);
        // Each machine's status says which machine it is (a state per position).
        st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(name)), new Status((Status::state_code)(i + 1)));
        all->addMachine(name);
        tasks->addInstance(new TaskInstance())->machineName = name;
    }
    Node* left = st->addNode(new Node());
    left->name = "left";
    for (int i : {1, 3, 5}) left->addMachine(string(names[i]));
    st->addNode(new Node())->name = "none";
    return job;
}

TEST_F(HierDelivery, AStartOrderCarriesToEachMachineOnlyItsSubtreesMachinesAndEverythingElseWhole) {
    JobStartOrder::_allocFcn = [](int f) { return static_cast<JobStartOrder*>(new TestOrder(f)); };
    std::string originator = start(1);
    std::vector<std::string> names;
    for (int i = 0; i < 7; i++) names.push_back(start(30 + i));
    usePorts();
    Job* job = sevenMachineJob(names);
    // The job's other steps stay behind: an order is as long as its own step, however many
    // steps the job has.
    for (int n = 1; n <= 2; n++) {
        Step* other = Step::createNew();
        job->addStep(other);
        other->number(n);
    }
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
    for (auto& n : names) hc->destination(string(n));
    hc->fanout(2);
    JobStartOrder* order = JobStartOrder::createNew(1);
    order->setJob(job);
    job->rel_ref("test");
    order->stepId = brevtest::firstStep(job)->id();
    const std::vector<std::string> ordered{order->stepId.str()};
    hc->data(order);
    hc->originator(string(originator));
    std::thread(HierarchicalCommunique::rootSend, hc).detach();
    ASSERT_TRUE(waitFor([&] { return g_orders.size() == names.size(); })) << g_orders.size() << " orders delivered";

    // Machine k's status state is k + 1.
    auto machines = [&](std::initializer_list<int> ks) {
        std::vector<std::string> v;
        for (int k : ks) v.push_back(names[k] + "=" + std::to_string(k + 1));
        return v;
    };
    std::vector<std::string> instances{names[0]};
    for (auto& n : names) instances.push_back(n);
    struct Case {
        int at;
        std::vector<std::string> machines, nodes;
    } cases[] = {
        {0, machines({0, 1, 2, 3, 4, 5, 6}), {"all", "left", "none"}},
        {1, machines({1, 3, 5}), {"all", "left", "none"}},
        {2, machines({2, 4, 6}), {"all", "none"}},
        {5, machines({5}), {"all", "left", "none"}},
        // A leaf two levels down: its own machine and status, the nodes that use it, every
        // task instance (the launcher's host list, the master on the first machine).
        {6, machines({6}), {"all", "none"}},
    };
    std::lock_guard<std::mutex> g(g_mu);
    for (const Case& c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.at));
        const OrderSeen& seen = g_orders[names[c.at]];
        EXPECT_EQ(seen.machines, c.machines);
        EXPECT_EQ(seen.nodes, c.nodes);
        EXPECT_EQ(seen.instances, instances);
        EXPECT_EQ(seen.schedd, "sub");
        EXPECT_EQ(seen.steps, ordered);
    }
    EXPECT_EQ(g_orders[names[6]].level, "2");
    EXPECT_EQ(g_reports, 0);
}

// Names of one hop compare as machine names do: case aside, and a name without its domain
// matches the same name with one.
TEST(HierSubtree, NamesMatchAsMachineNamesDo) {
    HicSubtree hop({string("Node1.example.org"), string("node2"), string("10.0.0.7")});
    struct Case {
        const char* name;
        bool in;
    } cases[] = {
        {"node1.example.org", true}, {"node1", true},  {"NODE2", true},  {"node2.example.org", true},
        {"10.0.0.7", true},          {"10.0.0.70", false}, {"node3", false},
        {"node1.other.org", false},  {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hop.contains(string(c.name)), c.in) << c.name;
    EXPECT_EQ(hop.size(), 3);
}

// The sends down the tree do not wait for the daemon's thread control: a handler that holds
// it does not hold up the machines below.
TEST_F(HierDelivery, TheTreeForwardsWhileAHandlerHoldsTheThreadControl) {
    std::string originator = start(1);
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++) names.push_back(start(40 + i));
    usePorts();
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    for (auto& n : names) hc->destination(string(n));
    hc->fanout(2);
    hc->data(command());
    hc->originator(string(originator));
    Thread::gainControl();
    std::thread(HierarchicalCommunique::rootSend, hc).detach();
    bool all = waitFor([&] { return g_deliveries.size() == names.size(); });
    Thread::loseControl();
    EXPECT_TRUE(all) << g_deliveries.size() << " of " << names.size() << " delivered while the control was held";
    ASSERT_TRUE(waitFor([&] { return g_deliveries.size() == names.size(); }));
}

}  // namespace
