// Steps started by an external scheduler: the placement as the step's model (nodes, tasks,
// CPU sets, networks), the placements refused, and the request through the real Brev_schedd
// from a registered and an unregistered host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <ctime>

#include "config/RmStartJobStepParms.h"
#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "schedd/SqJobStart.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqStepFixture.h"
#include "wire/BvStream.h"
#include "wire/ResMgrMessages.h"

using namespace sqtest;

namespace {

constexpr const char* kA = "127.0.0.21";
constexpr const char* kB = "127.0.0.22";
constexpr const char* kC = "127.0.0.23";

// A step of type `type` with one node holding its master task (ConsumableMemory 8).
struct PlacedStep : StepOnMachines {
    explicit PlacedStep(int type) : StepOnMachines({}, 400, "place") {
        st->stepType = type;
        auto* n = new Node();
        n->name = "pattern";
        Task* t = n->addTask(new Task());
        t->type = Task::TASK_MASTER;
        t->addResourceReq("ConsumableMemory", 8);
        t->taskVars()->executable("/bin/true");
        st->addNode(n);
        for (const char* m : {kA, kB, kC}) Machine::get_machine(m);
    }
    // The machines the placement gave are the step's own, not the fixture's.
    ~PlacedStep() { st->clearMachines(); }
};

// A machine entry of `n` tasks whose identifiers start at `firstId`, task k on CPU firstId+k.
PlacementMachine onMachine(const char* name, int n, int firstId) {
    PlacementMachine m{name, n, true, {}};
    for (int k = 0; k < n; k++) m.tasks.push_back({firstId + k, {firstId + k}});
    return m;
}

std::vector<Node*> nodesOf(Step* st) {
    std::vector<Node*> v;
    UiLink<Node>* c = nullptr;
    while (Node* n = st->nodes().next(c)) v.push_back(n);
    return v;
}

std::vector<Task*> tasksOf(Node* n) {
    std::vector<Task*> v;
    UiLink<Task>* c = nullptr;
    while (Task* t = n->tasks().next(c)) v.push_back(t);
    return v;
}

std::vector<std::string> machineNames(Step* st) {
    std::vector<std::string> v;
    for (const StepMachine& m : st->machines()) v.push_back(m.machine->name().str());
    return v;
}

}  // namespace

TEST(JobStartPlacement, AParallelStepGetsANodePerInstanceCountWithTheMasterTaskInTheFirst) {
    PlacedStep s(Step::STEP_PARALLEL);
    RmStartJobStepParms p;
    p.stepId = s.st->id();
    p.machines = {onMachine(kA, 2, 0), onMachine(kB, 2, 2), onMachine(kC, 4, 4)};
    p.networks = {{11, 3, 0, 0, "net0", 1, 7}, {12, 1, 0, 0, "net1", 0, 2}, {13, 1, 0, 0, "net2", 5, 0}};
    ASSERT_EQ("", RmStartJobStepInboundTransaction::placementFault(p).str());
    RmStartJobStepInboundTransaction::assign_resources(s.st, &p);

    std::vector<Node*> nodes = nodesOf(s.st);
    ASSERT_EQ(2u, nodes.size());
    EXPECT_EQ(2, nodes[0]->minimum);
    EXPECT_EQ(2, nodes[0]->maximum);
    EXPECT_EQ("pattern", nodes[0]->name);
    ASSERT_EQ(2u, nodes[0]->machines().size());
    EXPECT_EQ(kB, nodes[0]->machines()[1].machineName.str());
    std::vector<Task*> first = tasksOf(nodes[0]);
    ASSERT_EQ(2u, first.size());
    EXPECT_EQ(Task::TASK_PLAIN, first[0]->type);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), first[0]->taskIds);
    EXPECT_EQ(Task::TASK_MASTER, first[1]->type);
    EXPECT_EQ(8u, first[1]->resources.find("ConsumableMemory")->amount);
    EXPECT_EQ(nullptr, nodes[1]->masterTask());
    EXPECT_EQ(1, nodes[1]->minimum);
    EXPECT_EQ(4, tasksOf(nodes[1])[0]->instanceCount);
    EXPECT_EQ(first[1], s.st->masterTask());
    EXPECT_EQ((std::vector<std::string>{kA, kB, kC}), machineNames(s.st));

    // Each task is bound to its own entry's CPUs; the master task to none.
    const NodeMachineUsage& b = nodes[0]->machines()[1];
    ASSERT_EQ(2u, b.cpuUsages.size());
    EXPECT_EQ((std::vector<int>{3}), b.cpuUsages[1]->cpus.members());
    std::vector<std::pair<int, std::vector<int>>> bound;
    UiLink<TaskInstance>* c = nullptr;
    while (TaskInstance* ti = first[0]->instances().next(c)) bound.push_back({ti->taskId, ti->cpus});
    EXPECT_EQ((std::vector<std::pair<int, std::vector<int>>>{{0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}}), bound);
    ASSERT_EQ(1, first[1]->instances().count());
    EXPECT_TRUE(first[1]->instances().first()->cpus.empty());
    EXPECT_EQ(kA, first[1]->instances().first()->machineName.str());
    EXPECT_EQ(4, tasksOf(nodes[1])[0]->instances().count());

    // Networks: adapter word 7 is an "eth" adapter (1); mode word 1 is user space.
    ASSERT_EQ(3u, s.st->networkUsages.size());
    const BvNetworkUsage& n0 = s.st->networkUsages[0];
    EXPECT_EQ(11, n0.networkId);
    EXPECT_EQ(1, n0.adapterCode);
    EXPECT_EQ(0, n0.commMode);
    EXPECT_EQ(1, n0.userSpace);
    EXPECT_STREQ("US", n0.modeName());
    EXPECT_EQ(0, n0.position);
    EXPECT_EQ(2, s.st->networkUsages[1].adapterCode);
    EXPECT_STREQ("IP", s.st->networkUsages[1].modeName());
    EXPECT_EQ(0, s.st->networkUsages[2].adapterCode);
    EXPECT_EQ(2, s.st->networkUsages[2].position);
}

TEST(JobStartPlacement, SerialAndDeepgridStepsGetOneNodeAndOneCpuSet) {
    struct Case {
        int type;
        std::vector<int> cpus;
    } cases[] = {{Step::STEP_SERIAL, {3, 5}}, {Step::STEP_SERIAL, {}}, {4, {3, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 10 + (int)c.cpus.size());
        PlacedStep s(c.type);
        RmStartJobStepParms p;
        p.machines = {{kA, 1, true, {{7, c.cpus}}}};
        p.partitionId = "part9";
        RmStartJobStepInboundTransaction::assign_resources(s.st, &p);
        std::vector<Node*> nodes = nodesOf(s.st);
        ASSERT_EQ(1u, nodes.size());
        ASSERT_EQ(1u, tasksOf(nodes[0]).size());
        Task* t = tasksOf(nodes[0])[0];
        EXPECT_EQ(Task::TASK_MASTER, t->type);
        ASSERT_EQ(1u, nodes[0]->machines().size());
        const NodeMachineUsage& a = nodes[0]->machines()[0];
        if (c.cpus.empty()) {
            EXPECT_TRUE(a.cpuUsages.empty());
        } else {
            ASSERT_EQ(1u, a.cpuUsages.size());
            EXPECT_EQ(c.cpus, a.cpuUsages[0]->cpus.members());
        }
        ASSERT_EQ(1, t->instances().count());
        EXPECT_EQ(c.cpus, t->instances().first()->cpus);
        EXPECT_EQ((std::vector<std::string>{kA}), machineNames(s.st));
        EXPECT_EQ(c.type == 4 ? "part9" : "", s.st->partitionId.str());
    }
}

TEST(JobStartPlacement, PlacementsThatDoNotFitAreNamed) {
    struct Case {
        const char* name;
        std::vector<PlacementMachine> machines;
        const char* fault;
    } cases[] = {
        {"no machines", {}, "names no machines"},
        {"unknown machine", {onMachine(kA, 1, 0), onMachine("no-such-host.invalid", 1, 1)}, "is not known"},
        {"task count", {{kA, 3, true, {{0, {}}, {1, {}}}}}, "3 tasks but 2 task entries"},
        {"cpu outside the mask", {{kA, 1, true, {{0, {1024}}}}}, "outside the CPU mask"},
        {"no task entries at all fits", {{kA, 3, false, {}}}, ""},
        {"the last cpu of the mask fits", {{kA, 1, true, {{0, {1023}}}}}, ""},
    };
    Machine::get_machine(kA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RmStartJobStepParms p;
        p.machines = c.machines;
        std::string why = RmStartJobStepInboundTransaction::placementFault(p).str();
        if (*c.fault) EXPECT_NE(std::string::npos, why.find(c.fault)) << why;
        else EXPECT_EQ("", why);
    }
}

TEST(JobStartPlacement, TheParametersTravelAndUnpairedNamesAreRefused) {
    RmStartJobStepParms p;
    p.stepId = "h.3.0";
    p.dataStaging = 1;
    p.machines = {onMachine(kA, 2, 0), {kB, 4, false, {}}};
    p.networks = {{1LL << 40, 0x12345, 1, 2, "net0", 1, 7}};
    p.partitionId = "part";
    RmStartJobStepParms q;
    Element* into = &q;
    ASSERT_TRUE(wireCopy(&p, into));
    ASSERT_TRUE(q.verify_content());
    EXPECT_EQ(p.machines, q.machines);
    ASSERT_EQ(1u, q.networks.size());
    EXPECT_EQ(0x2345, q.networks[0].count);  // 16 bits
    q.networks[0].count = p.networks[0].count;
    EXPECT_EQ(p.networks, q.networks);
    EXPECT_EQ("part", q.partitionId);
    EXPECT_EQ(1, q.dataStaging);

    q.machineNames.pop_back();
    EXPECT_FALSE(q.verify_content());
    RmStartJobStepParms noStep;
    EXPECT_FALSE(noStep.verify_content());
}

namespace {

constexpr int kApi = 8;  // the sender kind of an external scheduler's API process

// The daemon's answer to a request from `from` to start `step` on `machines` (-99: none came).
int startFrom(const char* from, int port, const std::string& step, const std::vector<PlacementMachine>& machines) {
    RmStartJobStepParms p;
    p.stepId = step;
    p.machines = machines;
    int got = -99;
    sendFrom(
        from, port, kApi, 217,
        [&](BvStream& s) {
            Element* e = &p;
            return s.route(static_cast<Element* const&>(e)) != 0;
        },
        [&](BvStream& s) { return s.route(got) != 0; }, 10);
    return got;
}

// Submits a job of one step of type 5, placed as a parallel step is (the daemon takes no
// parallel step from a submitter yet); its step id, or "".
std::string parallelStep(ScheddSetup& t) {
    std::string host;
    int n = 0;
    int arrivals = t.cm->count(7);
    if (!getJobid(t.port, host, n) || n <= 0) return "";
    Job* j = makeJob(n);
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) static_cast<Step*>(js)->stepType = 5;
    int a1 = 0, a2 = 0;
    bool ok = submit(t.port, j, "#!/bin/sh\n", a1, a2) && a1 == 1 && a2 == 1;
    j->rel_ref("test");
    if (!ok || !t.cm->waitFor(7, arrivals + 1)) return "";
    return "localhost." + std::to_string(n) + ".0";
}

// The stored dispatch time of a step of a stopped daemon (-1: not found).
int storedDispatchTime(const std::string& spool, const std::string& step) {
    int t = -1;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](Job* j) {
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
            if (js->id().str() == step) t = static_cast<Step*>(js)->dispatchTime;
        j->rel_ref(nullptr);
        return 1;
    });
    return t;
}

// The machines of each stored node of a step of a stopped daemon, "m1 m2|m3" (one node per
// '|'), or "-" when the step is not stored.
std::string storedNodeMachines(const std::string& spool, const std::string& step) {
    std::string out = "-";
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](Job* j) {
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            if (js->id().str() != step) continue;
            out.clear();
            for (Node* n : nodesOf(static_cast<Step*>(js))) {
                if (!out.empty()) out += "|";
                std::string names;
                for (const NodeMachineUsage& u : n->machines())
                    names += (names.empty() ? "" : " ") + u.machineName.str();
                out += names;
            }
        }
        j->rel_ref(nullptr);
        return 1;
    });
    return out;
}

// A daemon with an outside scheduler registered on kStranger (its events answered there).
struct WithOutsideScheduler : RoadSetup {
    brevtest::FakePeer scheduler{kStranger};
    explicit WithOutsideScheduler(const std::vector<std::pair<std::string, std::string>>& extra = {})
        : RoadSetup(extra) {
        scheduler.on(203, [](int, BvStream& s) {
            brev::wire::RmApiEvent ev;
            if (!ev.decode(s)) return;
            s.encode();
            brev::wire::RmReply().encode(s);
            s.endofrecord(TRUE);
        });
    }
    // The registration has no answer: it is in place once the daemon has served the batch.
    bool registered() {
        brev::wire::SchedulerRegistrationCmd reg;
        reg.list.registrations.push_back({"outside", kStranger, scheduler.port()});
        return brevtest::sendServedFrom(kRm, port, 12, BV_SCHEDD, 210, [&](BvStream& s) { return reg.encode(s) != 0; });
    }
};

}  // namespace

TEST(JobStart, ARegisteredSchedulerStartsAnIdleParallelStepOnItsPlacement) {
    WithOutsideScheduler t;
    ASSERT_TRUE(t.run() && t.registered()) << t.logText();
    std::string step = parallelStep(t);
    std::string other = parallelStep(t);
    ASSERT_FALSE(step.empty() || other.empty()) << t.logText();

    const std::vector<PlacementMachine> abc = {onMachine(kExec1, 2, 0), onMachine(kExec2, 2, 2),
                                               onMachine(kStranger, 4, 4)};
    // From a host where no outside scheduler is registered nothing is read or answered.
    EXPECT_EQ(-99, startFrom(kExec2, t.port, other, abc));
    EXPECT_TRUE(t.logHas(std::string("Start request from ") + kExec2 + " refused")) << t.logText();
    EXPECT_EQ(-2, startFrom(kStranger, t.port, "localhost.9999.0", abc));
    EXPECT_TRUE(t.logHas("JOB_START:  Step localhost.9999.0 cannot be found in Schedd.")) << t.logText();
    EXPECT_EQ(-1, startFrom(kStranger, t.port, other, {onMachine(kExec1, 1, 0), onMachine("no-such-host.invalid", 1, 1)}));

    int before = (int)time(nullptr);
    EXPECT_EQ(1, startFrom(kStranger, t.port, step, abc)) << t.logText();
    int after = (int)time(nullptr);
    ASSERT_TRUE(t.orders.waitForStarts(1)) << t.logText();
    EXPECT_EQ((std::vector<std::string>{step + ": " + kExec1 + " " + kExec2 + " " + kStranger}), t.orders.starts());
    // Started once, the step is no longer Idle.
    EXPECT_EQ(-3, startFrom(kStranger, t.port, step, abc));
    EXPECT_EQ(1, t.orders.startCount());

    ASSERT_EQ(0, t.schedd().stop());
    int dt = storedDispatchTime(t.spool, step);
    EXPECT_GE(dt, before);
    EXPECT_LE(dt, after);
    EXPECT_EQ(0, t.stepStateChanges(other, "Pending"));
    EXPECT_EQ(0, storedDispatchTime(t.spool, other));
}

TEST(JobStart, AFencedDaemonStartsNothingAndLooksNothingUp) {
    WithOutsideScheduler t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_FENCED", "true"}});
    ASSERT_TRUE(t.run() && t.registered()) << t.logText();
    EXPECT_EQ(-5, startFrom(kStranger, t.port, "localhost.9999.0", {onMachine(kExec1, 1, 0)}));
    EXPECT_TRUE(t.logHas("JOB_START: Could not start the job, the schedd is currently fenced.")) << t.logText();
    EXPECT_EQ(std::string::npos, t.logText().find("cannot be found in Schedd"));
    ASSERT_EQ(0, t.schedd().stop());
}

// The placement is the step's from its start: a daemon killed after the start and started
// again keeps the step's nodes as they were placed, and writes them back so.
TEST(JobStart, APlacedStepKeepsItsNodesAcrossAKillOfTheDaemon) {
    WithOutsideScheduler t(std::vector<std::pair<std::string, std::string>>{
        {"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_JOBQUEUE"}});
    ASSERT_TRUE(t.run() && t.registered()) << t.logText();
    std::string step = parallelStep(t);
    ASSERT_FALSE(step.empty()) << t.logText();
    // Two nodes: the machines of two tasks, and the one of four.
    const std::string placed = std::string(kExec1) + " " + kExec2 + "|" + kStranger;
    ASSERT_EQ(1, startFrom(kStranger, t.port, step,
                           {onMachine(kExec1, 2, 0), onMachine(kExec2, 2, 2), onMachine(kStranger, 4, 4)}))
        << t.logText();
    ASSERT_TRUE(t.orders.waitForStarts(1)) << t.logText();
    ASSERT_TRUE(t.logHas(step + " updated in Job Queue")) << t.logText();

    kill(t.schedd().pid(), SIGKILL);
    t.schedd().waitExit(20);
    EXPECT_EQ(placed, storedNodeMachines(t.spool, step));
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.logHas("doScanQueueJob: Step " + step + " is marked Pending.")) << t.logText();
    ASSERT_TRUE(t.listening());
    ASSERT_EQ(0, t.schedd().stop());
    EXPECT_EQ(placed, storedNodeMachines(t.spool, step));
}
