// The model's records and their fields.
//
// Their wire forms are fixed: a job with every field of its steps, step variables, nodes,
// tasks, machines, statuses and usage set, a machine report and a status are written byte for
// byte as recorded in model_wire_forms.hex (what the job queue files and the peers of every
// version hold). A record that no longer matches prints its new form.
//
// Each class's field table is the one source of its fields: every field of the table, set,
// comes back through encode, decode and fetch, and an id outside the table is dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "model/ClusterInfo.h"
#include "model/DispatchUsage.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "model/tests/FieldTableCheck.h"
#include "wire/BvStream.h"
#include "wire/tests/WireBytes.h"

namespace {

BvMachine* fullMachine(const char* name) {
    auto* m = new BvMachine(string(name));
    Machine* known = Machine::adopt(m);
    if (known != m) delete m;
    auto* bm = static_cast<BvMachine*>(known);
    bm->setLastKnownVersion(203);
    bm->set_architecture("x86_64");
    bm->set_cpus(8);
    bm->set_custom_metric(3);
    bm->set_disk(1LL << 36);
    ArrayElement features(BV_STRING);
    features.append(Element::allocate_string("gpu"));
    features.append(Element::allocate_string("fast"));
    bm->set_feature_list(&features);
    bm->set_keyboard_idle(600);
    bm->set_load_average(0.75);
    bm->set_machine_speed(2.5);
    bm->set_tmp(1LL << 33);
    bm->set_master_node_exclusive(1);
    bm->set_opsys("Linux");
    bm->set_real_memory(1LL << 34);
    bm->set_startd_configtime(1700000001);
    bm->set_startd_running(1);
    bm->set_startd_enteredstate(1700000002);
    bm->set_startd_state("Busy");
    bm->set_subnet("10.1.2");
    bm->set_swap_space(1LL << 32);
    bm->set_step_list(nullptr);
    bm->append_step(string("submit.example.org.42.0"));
    bm->set_pool_list({1, 7});
    bm->set_pages_paged_in(11);
    bm->set_pages_paged_out(12);
    bm->set_pages_freed(13);
    bm->set_pages_scanned(14);
    bm->set_free_real_memory(1LL << 31);
    bm->set_hierarchical_level_delay(0.5);
    bm->set_large_page_size(1 << 21);
    bm->set_large_page_count(64);
    bm->set_large_page_free(32);
    bm->set_large_page_real_memory(1LL << 27);
    bm->set_total_real_memory(1LL << 35);
    bm->set_startd_microsec_time(250);
    return bm;
}

DispatchUsage* fullDispatchUsage() {
    auto* du = new DispatchUsage();
    du->jobUsage.usage.ru_utime_sec = 12;
    du->jobUsage.usage.ru_utime_usec = 500000;
    du->jobUsage.usage.ru_maxrss = 4096;
    du->jobUsage.ckptTime = 3;
    du->starterUsage.usage.ru_stime_sec = 1;
    du->starterUsage.usage.ru_nivcsw = 9;
    du->update_event(1, string("checkpoint_start"), 1700000200);
    return du;
}

Status* fullStatus(Status::state_code code) {
    auto* st = new Status(code);
    st->state(code);
    st->setMessage(string("started"), Status::MSG_INFO);
    st->setMessage(string("adapter window 3 lost"), Status::MSG_ERROR);
    st->exitStatus = 256;
    st->smtState = 1;
    st->startTime(1700000110);
    st->jobUsage.usage.ru_utime_sec = 5;
    st->jobUsage.ckptTime = 2;
    st->starterUsage.usage.ru_minflt = 77;
    st->dispatchUsage(fullDispatchUsage());
    return st;
}

void fillStepVars(StepVars* sv) {
    sv->className = "short";
    sv->account = "proj7";
    sv->input = "/home/alice/in";
    sv->output = "/home/alice/work/out.$(jobid)";
    sv->error = "/home/alice/work/err";
    sv->iwd = "/home/alice/work";
    sv->shell = "/bin/bash";
    sv->jobName = "nightly";
    sv->umask = "RWXR-XR-X";
    sv->tracker = "/usr/bin/track --all";
    sv->environment = {string("PATH=/usr/bin:/bin"), string("HOME=/home/alice")};
    sv->notification = StepVars::NOTIFY_COMPLETE;
    sv->notifyUser = "bob";
    sv->flags = StepVars::SV_DEFAULT_FLAGS | StepVars::SV_COSCHEDULE;
    sv->checkpoint = StepVars::CKPT_INTERVAL;
    sv->ckptDir = "/ckpt";
    sv->ckptFile = "/ckpt/file";
    sv->ckptExecDir = "/ckpt/exec";
    sv->ckptExecDirUsed = 1;
    sv->smt = 1;
    sv->execStaging = 1;
    sv->processLimit(BV_LIMIT_CPU)->hard = 3600;
    sv->processLimit(BV_LIMIT_CPU)->soft = 3000;
    sv->processLimit(BV_LIMIT_STACK)->hard = 1 << 23;
    sv->ckptTimeLimit.hard = 900;
    sv->jobCpuLimit.soft = 1800;
    sv->wallClockLimit.hard = 7200;
    sv->wallClockRequested.hard = 7300;
}

Job* fullJob() {
    StepList::indexStepList = 0;  // the name of the job's step list counts the lists made
    Job* job = new Job();
    job->number = 42;
    job->submitHost = "submit.example.org";
    job->scheddHost = "schedd.example.org";
    job->owner = "alice";
    job->uid = 1001;
    job->gid = 100;
    job->group = "users";
    job->kind = Job::JOB_API;
    job->submitTime = 1700000000;
    job->apiPort = 9700;
    job->jobName = "nightly";
    job->executableCount = 2;

    Step* par = new Step();
    job->addStep(par);
    par->number(0);
    par->name = "solve";
    par->stepType = Step::STEP_PARALLEL;
    par->flags = 0x41;
    par->state(Step::RUNNING);
    par->dispatchTime = 1700000100;
    par->startTime = 1700000105;
    par->completionTime = 1700000900;
    par->completionCode = 256;
    par->jobKey = 17;
    par->hicFanout = 2;
    par->adapter_preemptable = 1;
    par->numberOfNetworks = 2;
    par->checkpointing = 1;
    par->ckptStartTime = 1700000500;
    par->ckptPort = 9750;
    par->snapwellJobId = "snap.9";
    par->pexaHost = "pexa.example.org";
    par->priority = -7;
    par->preemptingStepId = "node9.4.0";
    par->preemptStartTime = 1700000600;
    par->userHoldTime = 1700000610;
    par->lastHoldTime = 1700000620;
    par->lastSystemHoldTime = 1700000630;
    par->resmgrid("resmgr.example.org.42.0");
    par->messages(string("held once; released"));
    fillStepVars(par->stepVars());

    Node* n = par->addNode(new Node());
    n->name = "compute";
    n->index = 1;
    n->minimum = 2;
    n->maximum = 4;
    n->requirements = "(Arch == \"x86_64\")";
    n->preferences = "(Memory > 1024)";
    n->addMachine(string("wf-hostA"));
    n->addMachine(string("wf-hostB"), 2);
    Task* master = n->addTask(new Task());
    master->type = Task::TASK_MASTER;
    master->index = 0;
    master->instanceCount = 1;
    master->taskVars()->executable(string("/home/alice/bin/solve"));
    master->taskVars()->execArgs = "-v --fast";
    master->taskVars()->taskExecutable(string("/usr/bin/launch"));
    master->taskVars()->taskExecArgs = "-n 4";
    master->taskVars()->execSize = 1LL << 33;
    master->taskVars()->spoolIndex = 1;
    TaskInstance* ti = master->addInstance(new TaskInstance());
    ti->taskId = 0;
    ti->index = 0;
    ti->state = TaskInstance::TI_STARTED;
    ti->machineName = "wf-hostA";
    ti->cpus = {0, 1};
    Task* worker = n->addTask(new Task());
    worker->index = 1;
    worker->instanceCount = 2;
    worker->taskVars()->executable(string("/home/alice/bin/work"));
    TaskInstance* wi = worker->addInstance(new TaskInstance());
    wi->taskId = 1;
    wi->index = 1;
    wi->state = TaskInstance::TI_READY;
    wi->machineName = "wf-hostB";

    Status* st = par->addMachine(fullMachine("wf-hostA"), fullStatus(Status::STATE_RUNNING));
    par->addMachine(fullMachine("wf-hostB"), new Status(Status::STATE_PENDING));
    par->findMachineUsage(string("wf-hostA"))->addDispatchUsage(st->dispatchUsage());

    Step* serial = new Step();
    job->addStep(serial);
    serial->number(1);
    serial->name = "report";
    serial->state(Step::IDLE);
    return job;
}

std::vector<char> encoded(Element* e, unsigned routeWord) {
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    out.setRouteWord(routeWord);
    EXPECT_EQ(out.route(e), 1);
    EXPECT_TRUE(out.endofrecord(TRUE));
    return out.memoryBytes();
}

TEST(ModelWireForms, EveryRecordIsWrittenAsRecorded) {
    struct Case {
        const char* name;
        std::function<Context*()> make;
        unsigned routeWord;
    } cases[] = {
        {"job-queue-record", [] { return static_cast<Context*>(fullJob()); }, BvStream::JobQueueRouteWord},
        {"machine", [] { return static_cast<Context*>(fullMachine("wf-hostC")); }, 0},
        {"status", [] { return static_cast<Context*>(fullStatus(Status::STATE_COMPLETED)); }, 0},
    };
    const std::string fixture = std::string(BREV_TEST_DIR) + "/model_wire_forms.hex";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context* record = c.make();
        record->get_ref("test");
        std::string got = wire::hex(encoded(record, c.routeWord));
        EXPECT_EQ(got, wire::recordedHex(fixture, c.name)) << "new form: " << c.name << " " << got;
        record->rel_ref("test");
    }
}

// A record that travelled, with the caller's reference given back at the end.
template <class C>
struct Back {
    explicit Back(Context& sent) : c(fieldcheck::travelled(sent)), rec(dynamic_cast<C*>(c)) {}
    ~Back() {
        if (c) c->rel_ref("test");
    }
    Context* c;
    C* rec;
};

TEST(ModelFieldTables, JobFieldsTravelAndUnknownIdsAreDropped) {
    Job* job = fullJob();
    job->get_ref("test");
    // The cluster record travels only when the job has one, so the recorded forms leave it out.
    auto* ci = new ClusterInfo;
    ci->submittingCluster = "alpha";
    ci->clusterList = {"beta"};
    job->clusterInfo(ci);
    // So do the cluster files.
    job->clusterInputFiles = {{"/home/ann/in", "/scratch/in"}};
    job->clusterOutputFiles = {{"/home/ann/out", "/scratch/out"}};
    Job fresh;
    Back<Job> back(*job);
    ASSERT_NE(back.rec, nullptr);
    // The steps field is the whole step list: the steps' own fields are checked below.
    fieldcheck::expectEveryFieldTravelled(Job::fields(), *job, fresh, *back.rec);
    fieldcheck::expectUnknownIdsDropped(Job::fields(), *job);
    job->rel_ref("test");
}

TEST(ModelFieldTables, StepFieldsTravelAndUnknownIdsAreDropped) {
    Job* job = fullJob();
    job->get_ref("test");
    Step* step = job->firstStep();
    step->number(5);  // the first step's number is a fresh step's
    // The reservation binding travels only when set, so the recorded forms leave it out.
    step->reservationId = "host.1.r.2";
    step->reservationMarker = "MAKERES";
    step->bindingMethod = 8;
    step->recurring = 1;
    // So do the listing's texts of the job description.
    step->comment = "nightly";
    step->dependency = "step0 == 0";
    step->taskGeometry = "{(0,1)}";
    step->rejectReason = "Rejected 2 time(s), last on node2: no such directory";
    step->preemptable = 0;  // travels only when the step may not be preempted
    // So do the fields of modify requests and outside starts.
    step->modifyInt = 3;
    step->modifyIntPrev = 2;
    step->classNice = 5;
    step->dataStaging = 1;
    step->partitionId = "part1";
    step->networkUsages = {BvNetworkUsage{7, 2, 1, 0, "net0", 0, 0, 1}};
    step->preemptedSteps = {string("node2.4.0")};
    Step fresh;
    Back<Step> back(*step);
    ASSERT_NE(back.rec, nullptr);
    const std::set<int> lists = {BV_STEP_MACHINES, BV_STEP_STATUSES, BV_STEP_NODES, BV_STEP_MACHINE_USAGES};
    fieldcheck::expectEveryFieldTravelled(Step::fields(), *step, fresh, *back.rec, lists);
    // The object lists: the same machines (the process's records) with equal statuses, and
    // equal nodes and usage records.
    Step* got = back.rec;
    ASSERT_EQ(got->machineCount(), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got->machineAt(i), step->machineAt(i));
        EXPECT_EQ(fieldcheck::bytesOf(got->statusAt(i)), fieldcheck::bytesOf(step->statusAt(i)));
    }
    ASSERT_EQ(got->nodes().count(), 1);
    EXPECT_EQ(fieldcheck::bytesOf(got->nodes().first()), fieldcheck::bytesOf(step->nodes().first()));
    ASSERT_EQ(got->machineUsages().size(), 1u);
    EXPECT_EQ(fieldcheck::bytesOf(got->machineUsages()[0]), fieldcheck::bytesOf(step->machineUsages()[0]));
    fieldcheck::expectUnknownIdsDropped(Step::fields(), *step);
    job->rel_ref("test");
}

TEST(ModelFieldTables, StepVarsNodeAndStatusFieldsTravelAndUnknownIdsAreDropped) {
    StepVars* sv = new StepVars();
    sv->get_ref("test");
    fillStepVars(sv);
    sv->nodeUsage = 2;  // absent from the recorded forms, which keep the default
    sv->dgSize = 16;    // so are the Deepgrid requests and the cluster option
    sv->blocking = 2;   // and the blocking setting
    sv->savedStepFlags = 0x40;  // and the flag word a move keeps
    sv->dgShape = Size3D{2, 3, 4};
    sv->dgConnection = 1;
    sv->dgPartition = "part1";
    sv->clusterOption = "scale_across";
    int n = 0;
    for (BvLimit* l : sv->allLimits()) {
        l->hard = 1000 + n;
        l->soft = 500 + n++;
    }
    StepVars freshVars;
    {
        Back<StepVars> back(*sv);
        ASSERT_NE(back.rec, nullptr);
        fieldcheck::expectEveryFieldTravelled(StepVars::fields(), *sv, freshVars, *back.rec);
    }
    fieldcheck::expectUnknownIdsDropped(StepVars::fields(), *sv);
    sv->rel_ref("test");

    Job* job = fullJob();
    job->get_ref("test");
    Node* node = job->firstStep()->nodes().first();
    node->resources.add("licence", 2);  // absent from the recorded forms while there are none
    Node freshNode;
    {
        Back<Node> back(*node);
        ASSERT_NE(back.rec, nullptr);
        fieldcheck::expectEveryFieldTravelled(Node::fields(), *node, freshNode, *back.rec, {BV_NODE_TASKS});
        ASSERT_EQ(back.rec->tasks().count(), 2);
        UiLink<Task>* a = nullptr;
        UiLink<Task>* b = nullptr;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(fieldcheck::bytesOf(back.rec->tasks().next(a)), fieldcheck::bytesOf(node->tasks().next(b)));
    }
    fieldcheck::expectUnknownIdsDropped(Node::fields(), *node);
    job->rel_ref("test");

    Status* st = fullStatus(Status::STATE_COMPLETED);
    st->get_ref("test");
    Status freshStatus;
    {
        Back<Status> back(*st);
        ASSERT_NE(back.rec, nullptr);
        fieldcheck::expectEveryFieldTravelled(Status::fields(), *st, freshStatus, *back.rec);
    }
    fieldcheck::expectUnknownIdsDropped(Status::fields(), *st);
    st->rel_ref("test");
}

TEST(ModelFieldTables, MachineFieldsTravelAndUnknownIdsAreDropped) {
    BvMachine* m = fullMachine("wf-hostD");
    BvMachine fresh;
    Back<BvMachine> back(*m);
    ASSERT_NE(back.rec, nullptr);
    // The record's own fields and the reported values: two tables.
    fieldcheck::expectEveryFieldTravelled<Machine>(Machine::fields(), *m, fresh, *back.rec);
    // The adapters travel in a form of their own (model/tests/test_adapter_model.cpp).
    fieldcheck::expectEveryFieldTravelled(BvMachine::fields(), *m, fresh, *back.rec, {BV_MACHINE_ADAPTERS});
    fieldcheck::expectUnknownIdsDropped<Machine>(Machine::fields(), *m);
    fieldcheck::expectUnknownIdsDropped(BvMachine::fields(), *m);
}

TEST(ModelFieldTables, StepListFieldsTravelAndUnknownIdsAreDropped) {
    Job* job = fullJob();
    job->get_ref("test");
    StepList& list = job->steps();
    StepList fresh;
    {
        Back<StepList> back(list);
        ASSERT_NE(back.rec, nullptr);
        fieldcheck::expectEveryFieldTravelled(StepList::fields(), list, fresh, *back.rec, {BV_STEPLIST_STEPS});
        // The steps, in order.
        ASSERT_EQ(back.rec->size(), 2);
        UiLink<JobStep>* a = nullptr;
        UiLink<JobStep>* b = nullptr;
        JobStep* got = back.rec->getFirstJobStep(a);
        for (JobStep* sent = list.getFirstJobStep(b); sent; sent = list.getNextJobStep(b)) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(fieldcheck::bytesOf(got), fieldcheck::bytesOf(sent));
            got = back.rec->getNextJobStep(a);
        }
    }
    fieldcheck::expectUnknownIdsDropped(StepList::fields(), list);
    job->rel_ref("test");
}

// A machine of the machine answer, read as the commands read it: decoded machine elements are
// the given class while it lives.
template <class M>
struct MachinesRead {
    MachinesRead() : before(ContextFactory::allocator(BV_TYPE_MACHINE)) {
        ContextFactory::add_context_allocator(BV_TYPE_MACHINE, [] { return static_cast<Context*>(new M()); });
    }
    ~MachinesRead() { ContextFactory::add_context_allocator(BV_TYPE_MACHINE, before); }
    ContextFactory::AllocFcn before;
};

QueryMachine* fullQueryMachine() {
    auto* q = new QueryMachine();
    q->get_ref("test");
    q->init(string("wf-query1"));
    q->set_startd_state(string("Busy"));
    q->figures.state = 2;
    for (int i = 0; i < 10; i++) q->figures.counts[i] = 10 + i;
    q->figures.runningTasks = 4;
    MachineListing& l = q->listing;
    auto* r = new BvResource(string("ConsumableCpus"), 4, BvResource::FROM_STARTD);
    r->get_ref("MachineListing");
    l.resources.push_back(r);
    l.rsetSupport = RSET_MCM_AFFINITY;
    l.region = "r1";
    l.timeStamp = 1700000000;
    l.hasStartd = 1;
    l.maxStarters = 3;
    l.maxDstgStarters = 2;
    l.prestartedStarters = 1;
    l.machineMode = "batch";
    l.classNames = {string("short"), string("long")};
    l.classCounts = {2, 1};
    l.cpuBytes = "cpu-bytes";
    l.mcmBytes = "mcm-bytes";
    l.smt = 1;
    return q;
}

TEST(ModelFieldTables, QueryMachineAndRegionFieldsTravelAndUnknownIdsAreDropped) {
    MachinesRead<QueryMachine> read;
    QueryMachine* q = fullQueryMachine();
    QueryMachine fresh;
    {
        Back<QueryMachine> back(*q);
        ASSERT_NE(back.rec, nullptr);
        fieldcheck::expectEveryFieldTravelled(QueryMachine::fields(), *q, fresh, *back.rec, {BV_MACHINE_RESOURCES});
        ASSERT_EQ(back.rec->listing.resources.size(), 1u);
        EXPECT_EQ(fieldcheck::bytesOf(back.rec->listing.resources[0]), fieldcheck::bytesOf(q->listing.resources[0]));
    }
    fieldcheck::expectUnknownIdsDropped(QueryMachine::fields(), *q);
    q->rel_ref("test");

    RegionRecord region, freshRegion;
    region.name = "r1";
    region.activeRegMgr = "wf-query1";
    region.hbInterval = 30;
    region.hbRetries = 5;
    ContextFactory::add_context_allocator(BV_TYPE_REGION_RECORD, &RegionRecord::allocate);
    {
        Back<RegionRecord> back(region);
        ASSERT_NE(back.rec, nullptr);
        fieldcheck::expectEveryFieldTravelled(RegionRecord::fields(), region, freshRegion, *back.rec);
    }
    fieldcheck::expectUnknownIdsDropped(RegionRecord::fields(), region);
    ContextFactory::add_context_allocator(BV_TYPE_REGION_RECORD, nullptr);
}

// A machine that notes the ids it is given while it is decoded.
struct IdsSeen : QueryMachine {
    std::set<int> ids;
    int insert(BV_Specification id, Element* e) override {
        ids.insert(id);
        return QueryMachine::insert(id, e);
    }
};

// The listing leaves out the execution daemon's settings of a machine without them, the
// topology texts when none was reported and the resources when there are none; the time stamp
// the resource manager gives stands for the listing's own.
TEST(ModelFieldTables, TheListingLeavesOutWhatAMachineDoesNotHave) {
    const std::set<int> startd = {BV_MACHINE_MAX_STARTERS, BV_MACHINE_MAX_DSTG_STARTERS,
                                  BV_MACHINE_PRESTARTED_STARTERS, BV_MACHINE_MODE,
                                  BV_MACHINE_CLASS_NAMES, BV_MACHINE_CLASS_COUNTS};
    struct Case {
        const char* name;
        std::function<void(MachineListing&)> change;
        std::set<int> absent;
    } cases[] = {
        {"everything", [](MachineListing&) {}, {}},
        {"no execution daemon", [](MachineListing& l) { l.hasStartd = 0; }, startd},
        {"no topology", [](MachineListing& l) { l.cpuBytes = ""; l.mcmBytes = ""; },
         {BV_MACHINE_AVAILABLE_CPUS, BV_MACHINE_MCMS}},
        {"no resources", [](MachineListing& l) { l.clearResources(); }, {BV_MACHINE_RESOURCES}},
    };
    MachinesRead<IdsSeen> read;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueryMachine* q = fullQueryMachine();
        c.change(q->listing);
        Back<IdsSeen> back(*q);
        ASSERT_NE(back.rec, nullptr);
        for (const brev::Field<QueryMachine>& f : QueryMachine::fields().fields())
            EXPECT_EQ(back.rec->ids.count(f.id), c.absent.count(f.id) ? 0u : 1u) << specification_name(f.id);
        q->rel_ref("test");
    }

    // The resource manager's listing writes the same fields, with its own time stamp.
    QueryMachine* q = fullQueryMachine();
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    int tag = BV_TYPE_MACHINE, form = 0, end = BV_SPEC_END;
    ASSERT_TRUE(out.route(tag) && out.route(form) && q->BvMachine::encode(out) && q->figures.encode(out) &&
                q->listing.encode(out, 1800000000) && out.route(end) && out.endofrecord(TRUE));
    std::vector<char> bytes = out.memoryBytes();
    datum r{bytes.data(), (int)bytes.size()};
    BvStream in(&r, XDR_DECODE);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    auto* seen = dynamic_cast<IdsSeen*>(got);
    ASSERT_NE(seen, nullptr);
    seen->get_ref("test");
    EXPECT_EQ(seen->listing.timeStamp, 1800000000);
    q->listing.timeStamp = 1800000000;
    EXPECT_EQ(fieldcheck::bytesOf(seen), fieldcheck::bytesOf(q));
    seen->rel_ref("test");
    q->rel_ref("test");
}

// A record of plain values and a member object travels by the fast path as the table's fields
// in order, without ids; a table with a list field has no fast form.
struct FastRecord : Context {
    int number = 0;
    long long big = 0;
    double ratio = 0;
    string name;
    BvLimit limit;
    std::vector<string> names;
    static const brev::FieldTable<FastRecord>& plain() {
        static const brev::FieldTable<FastRecord> t{
            {1, &FastRecord::number}, {2, &FastRecord::big}, {3, &FastRecord::ratio}, {4, &FastRecord::name},
            brev::Field<FastRecord>::object(5, [](FastRecord& r, BV_Specification) -> Context* { return &r.limit; })};
        return t;
    }
    static const brev::FieldTable<FastRecord>& withList() {
        static const brev::FieldTable<FastRecord> t{{1, &FastRecord::number}, {6, &FastRecord::names}};
        return t;
    }
};

// An id is found in a table whose ids are spread too wide for a slot each as in a close one:
// the first entry of an id answers for it, and an id between, below or above the table's is
// not found.
TEST(ModelFieldTables, IdsSpreadWideAreFoundAsInACloseTable) {
    static const brev::FieldTable<FastRecord> wide{{300000, &FastRecord::name}, {7, &FastRecord::number},
                                                   {45002, &FastRecord::big},   {7, &FastRecord::ratio},
                                                   {178001, &FastRecord::names}};
    static const brev::FieldTable<FastRecord> close{{3000, &FastRecord::name}, {7, &FastRecord::number},
                                                    {450, &FastRecord::big},   {7, &FastRecord::ratio},
                                                    {1780, &FastRecord::names}};
    struct Case {
        const brev::FieldTable<FastRecord>* t;
        BV_Specification id;
        int entry;  // the entry found (its place in the table), -1 none
    };
    for (const Case& c : std::vector<Case>{{&wide, 300000, 0}, {&wide, 7, 1}, {&wide, 45002, 2}, {&wide, 178001, 4},
                                           {&wide, 6, -1}, {&wide, 45003, -1}, {&wide, 300001, -1},
                                           {&close, 3000, 0}, {&close, 7, 1}, {&close, 450, 2}, {&close, 1780, 4},
                                           {&close, 6, -1}, {&close, 451, -1}, {&close, 3001, -1}}) {
        const brev::Field<FastRecord>* f = c.t->find(c.id);
        if (c.entry < 0) {
            EXPECT_EQ(f, nullptr) << c.id;
        } else {
            EXPECT_EQ(f, &c.t->fields()[c.entry]) << c.id;
        }
    }
}

TEST(ModelFieldTables, FastPathIsTheFieldsInTableOrderWithoutIds) {
    FastRecord r;
    r.number = -3;
    r.big = 1LL << 40;
    r.ratio = 0.5;
    r.name = "abc";
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    ASSERT_EQ(FastRecord::plain().routeFastPath(r, out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // The limit's own fast path is empty (a plain context's).
    wire::Xdr want;
    want.i32(-3).i32(1 << 8).i32(0).i32(0x3fe00000).i32(0).str("abc");
    EXPECT_EQ(wire::payload(out.memoryBytes()), want.b);
    FastRecord back;
    BvStream in(&d, XDR_DECODE);
    ASSERT_EQ(FastRecord::plain().routeFastPath(back, in), 1);
    EXPECT_EQ(back.number, -3);
    EXPECT_EQ(back.big, 1LL << 40);
    EXPECT_EQ(back.ratio, 0.5);
    EXPECT_EQ(back.name, "abc");

    datum d2{nullptr, 0};
    BvStream out2(&d2, XDR_ENCODE);
    EXPECT_EQ(FastRecord::withList().routeFastPath(r, out2), 0);
}

// A record's fields read by its table are what its decode reads one field at a time: in table
// order or not, an id twice (the last value stays), an id of two entries (the first entry's
// member), an id outside the table (dropped), a value its member refuses, a record cut short;
// an id below 0 refuses the record. A subclass that reads a field itself is heard; one
// registered as keeping the table's decode is read by the table.
struct ReadRecord : Context {
    int a = 0, b = 0;
    string name;
    long long big = 0;
    static const brev::FieldTable<ReadRecord>& fields() {
        static const brev::FieldTable<ReadRecord> t{
            {10, &ReadRecord::a}, {11, &ReadRecord::name}, {12, &ReadRecord::big}, {10, &ReadRecord::b}};
        return t;
    }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    std::string text() const {
        return std::to_string(a) + " " + std::to_string(b) + " " + name.str() + " " + std::to_string(big);
    }
};
struct OwnName : ReadRecord {
    int decode(BV_Specification id, BvStream& s) override {
        if (id != 11) return ReadRecord::decode(id, s);
        int rc = ReadRecord::decode(id, s);
        name = "own " + name.str();
        return rc;
    }
};
struct KeptRead : ReadRecord {};

TEST(ModelFieldTables, FieldsReadByTheTableAreWhatTheRecordsDecodeReads) {
    // Each (id, value) is written as an id and an element; "end" closes the record.
    using Put = std::function<bool(BvStream&)>;
    auto field = [](int id, Element* e) -> Put {
        return [id, e](BvStream& s) {
            int i = id;
            bool ok = s.route(i) && s.route(e);
            disposeElement(e);
            return ok;
        };
    };
    Put end = [](BvStream& s) {
        int i = BV_SPEC_END;
        return s.route(i) != 0;
    };
    auto num = [](int v) { return Element::allocate_int(v); };
    auto text = [](const char* v) { return Element::allocate_string(v); };
    struct Case {
        const char* what;
        std::vector<Put> fields;
        bool accepted;
        std::string expect;
    };
    std::vector<Case> cases = {
        {"in table order",
         {field(10, num(1)), field(11, text("x")), field(12, Element::allocate_int64(1LL << 40)), end},
         true, "1 0 x 1099511627776"},
        {"out of order, an id twice",
         {field(12, num(5)), field(11, text("x")), field(10, num(1)), field(10, num(2)), end}, true, "2 0 x 5"},
        {"after the last entry, the id of two entries", {field(12, num(5)), field(10, num(3)), end}, true,
         "3 0  5"},
        {"an id outside the table", {field(10, num(1)), field(99, num(7)), field(11, text("y")), end}, true,
         "1 0 y 0"},
        {"a value its member refuses", {field(10, text("not a number")), end}, false, "0 0  0"},
        {"an id below 0", {field(10, num(1)), field(-4, num(7)), end}, false, "1 0  0"},
        {"cut short", {field(10, num(1)), field(11, text("z"))}, false, "1 0 z 0"},
    };
    static const bool kept = (ReadRecord::fields().keepsDecodeOf<KeptRead>(), true);
    (void)kept;
    for (const Case& c : cases) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        for (const Put& p : c.fields) ASSERT_TRUE(p(out)) << c.what;
        ASSERT_TRUE(out.endofrecord(TRUE)) << c.what;
        // The table's read, a kept subclass's, and the read through the record's decode.
        ReadRecord byTable, byDecode;
        KeptRead keptRead;
        OwnName own;
        BvStream in1(&d, XDR_DECODE), in2(&d, XDR_DECODE), in3(&d, XDR_DECODE), in4(&d, XDR_DECODE);
        EXPECT_EQ(byTable.decodeSpecifications(in1) != 0, c.accepted) << c.what;
        EXPECT_EQ(byDecode.Context::decodeSpecifications(in2) != 0, c.accepted) << c.what;
        EXPECT_EQ(keptRead.decodeSpecifications(in3) != 0, c.accepted) << c.what;
        EXPECT_EQ(own.decodeSpecifications(in4) != 0, c.accepted) << c.what;
        EXPECT_EQ(byTable.text(), c.expect) << c.what;
        EXPECT_EQ(byDecode.text(), c.expect) << c.what;
        EXPECT_EQ(keptRead.text(), c.expect) << c.what;
        if (c.expect.find(" x ") != std::string::npos) {
            EXPECT_EQ(own.name, "own x") << c.what;
        }
    }
}

// A value of its member's own kind is read straight into the member; a value of another type
// goes by the member's rule (an int into a 64-bit int or a float field is taken, an array of
// another item type is dropped), and a list read whole replaces the member, never in part.
struct KindsRecord : Context {
    long long big = 0;
    double ratio = 0;
    std::vector<string> names{"old"};
    std::vector<int> numbers{9};
    static const brev::FieldTable<KindsRecord>& table() {
        static const brev::FieldTable<KindsRecord> t{
            {1, &KindsRecord::big}, {2, &KindsRecord::ratio}, {3, &KindsRecord::names}, {4, &KindsRecord::numbers}};
        return t;
    }
    int insert(BV_Specification id, Element* e) override { return table().insert(*this, id, e); }
};

TEST(ModelFieldTables, ValuesOfEachKindAreReadStraightOrByTheirMembersRule) {
    // Each value is written (its tag and body) and given up.
    auto put = [](BvStream& s, Element* e) {
        bool ok = s.route(e) != 0;
        disposeElement(e);
        return ok;
    };
    auto array = [](BV_Type item, std::vector<Element*> items) {
        auto* a = new ArrayElement(item);
        for (Element* e : items) a->append(e);
        return a;
    };
    struct Case {
        const char* what;
        BV_Specification id;
        std::function<bool(BvStream&)> write;
        bool accepted;
        std::string expect;  // the record's fields after it, as text
    } cases[] = {
        {"64-bit int", 1, [&](BvStream& s) { return put(s, Element::allocate_int64(1LL << 40)); },
         true, "1099511627776 0 old 9"},
        {"int into a 64-bit int", 1, [&](BvStream& s) { return put(s, Element::allocate_int(-7)); },
         true, "-7 0 old 9"},
        {"float", 2, [&](BvStream& s) { return put(s, Element::allocate_float(0.25)); }, true,
         "0 0.25 old 9"},
        {"int into a float", 2, [&](BvStream& s) { return put(s, Element::allocate_int(3)); },
         true, "0 3 old 9"},
        {"texts", 3,
         [&](BvStream& s) {
             return put(s, array(BV_STRING, {Element::allocate_string("a"), Element::allocate_string("bc")}));
         },
         true, "0 0 a,bc 9"},
        {"empty texts", 3, [&](BvStream& s) { return put(s, array(BV_STRING, {})); }, true,
         "0 0  9"},
        {"ints for texts", 3,
         [&](BvStream& s) { return put(s, array(BV_INTEGER, {Element::allocate_int(1)})); }, true,
         "0 0 old 9"},
        {"ints", 4,
         [&](BvStream& s) {
             return put(s, array(BV_INTEGER, {Element::allocate_int(1), Element::allocate_int(-2)}));
         },
         true, "0 0 old 1,-2"},
        {"texts cut short", 3,
         [](BvStream& s) {
             int tag = BV_ARRAY, item = BV_STRING, n = 3;
             string one("a");
             return s.route(tag) && s.route(item) && s.route(n) && s.route(one);
         },
         false, "0 0 old 9"},
        {"negative count", 4,
         [](BvStream& s) {
             int tag = BV_ARRAY, item = BV_INTEGER, n = -1;
             return s.route(tag) && s.route(item) && s.route(n);
         },
         false, "0 0 old 9"},
    };
    for (const Case& c : cases) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        ASSERT_TRUE(c.write(out) && out.endofrecord(TRUE)) << c.what;
        BvStream in(&d, XDR_DECODE);
        KindsRecord r;
        EXPECT_EQ(KindsRecord::table().decode(r, c.id, in) != 0, c.accepted) << c.what;
        std::string names, numbers;
        for (const string& n : r.names) names += (names.empty() ? "" : ",") + n.str();
        for (int n : r.numbers) numbers += (numbers.empty() ? "" : ",") + std::to_string(n);
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%g", r.ratio);
        EXPECT_EQ(std::to_string(r.big) + " " + ratio + " " + names + " " + numbers, c.expect) << c.what;
    }
}

// A usage block (18 64-bit counts) is read straight into its record; whatever else stands
// under its id is read as any element is and dropped, as the element's way does: both ways
// take and refuse the same values and leave the record alike. Written from the record or
// from its element, the block has the same bytes.
TEST(ModelFieldTables, AUsageBlockIsReadStraightAndAnyOtherValueAsItsElementsRuleSays) {
    auto counts = [](BV_Type item, int n, int cut = -1) {
        return [item, n, cut](BvStream& s) {
            int tag = BV_ARRAY, t = item, count = n;
            if (!s.route(tag) || !s.route(t) || !s.route(count)) return false;
            for (int i = 0; i < (cut < 0 ? n : cut); i++) {
                if (item == BV_INTEGER64) {
                    long long v = 100 + i;
                    if (!s.route(v)) return false;
                } else {
                    int v = 100 + i;
                    if (!s.route(v)) return false;
                }
            }
            return true;
        };
    };
    struct Case {
        const char* what;
        std::function<bool(BvStream&)> write;
        bool accepted;
        long long utimeSec, nivcsw;  // the block's first and last count after it
    } cases[] = {
        {"the block", counts(BV_INTEGER64, 18), true, 100, 117},
        {"17 counts", counts(BV_INTEGER64, 17), true, 7, 8},
        {"18 ints", counts(BV_INTEGER, 18), true, 7, 8},
        {"no counts", counts(BV_INTEGER64, 0), true, 7, 8},
        {"an int",
         [](BvStream& s) {
             int tag = BV_INTEGER, v = 5;
             return s.route(tag) && s.route(v);
         },
         true, 7, 8},
        {"cut short", counts(BV_INTEGER64, 18, 5), false, 7, 8},
        {"other counts cut short", counts(BV_INTEGER, 3, 1), false, 7, 8},
        {"negative count", counts(BV_INTEGER64, -1, 0), false, 7, 8},
    };
    for (const Case& c : cases) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        ASSERT_TRUE(c.write(out) && out.endofrecord(TRUE)) << c.what;
        EventUsage straight, byElement;
        for (EventUsage* u : {&straight, &byElement}) {
            u->starter.ru_utime_sec = 7;
            u->starter.ru_nivcsw = 8;
        }
        BvStream in1(&d, XDR_DECODE), in2(&d, XDR_DECODE);
        EXPECT_EQ(EventUsage::fields().decode(straight, BV_EVENTUSAGE_STARTER, in1) != 0, c.accepted) << c.what;
        EXPECT_EQ(byElement.Context::decode(BV_EVENTUSAGE_STARTER, in2) != 0, c.accepted) << c.what;
        for (EventUsage* u : {&straight, &byElement}) {
            EXPECT_EQ(u->starter.ru_utime_sec, c.utimeSec) << c.what;
            EXPECT_EQ(u->starter.ru_nivcsw, c.nivcsw) << c.what;
        }
    }
    EventUsage u;
    u.starter.ru_utime_sec = 3;
    u.starter.ru_nivcsw = 1LL << 40;
    datum d1{nullptr, 0}, d2{nullptr, 0};
    BvStream table(&d1, XDR_ENCODE), element(&d2, XDR_ENCODE);
    ASSERT_TRUE(EventUsage::fields().encode(u, table) && table.endofrecord(TRUE));
    std::vector<BV_Specification> ids;
    for (const brev::Field<EventUsage>& f : EventUsage::fields().fields()) ids.push_back(f.id);
    ASSERT_TRUE(u.encodeSpecifications(element, ids) && element.endofrecord(TRUE));
    EXPECT_EQ(table.memoryBytes(), element.memoryBytes());
}

// A limit's labels come from its resource once asked for, travel with a copy, and a resource
// the table does not name is "unknown".
TEST(ModelLimits, LabelsFollowTheResource) {
    struct Case {
        int resource;
        const char* label;
        const char* unit;
    };
    const Case cases[] = {
        {BV_LIMIT_CPU, "CPU", "seconds"},           {BV_LIMIT_FILE, "file size", "bytes"},
        {BV_LIMIT_NPROC, "number of processes", "processes"}, {BV_LIMIT_NOFILE, "open files", "files"},
        {BV_LIMIT_LOCKS, "file locks", "locks"},    {BV_LIMIT_WALL_CLOCK, "wall clock", "seconds"},
        {BV_LIMIT_CKPT_TIME, "checkpoint time", "seconds"}, {999, "unknown", ""},
    };
    for (const Case& c : cases) {
        BvLimit l(c.resource, 10, 5);
        EXPECT_TRUE(l.label.empty());
        l.setLabels();
        BvLimit copy(l), assigned;
        assigned = l;
        for (const BvLimit* x : {&l, &copy, &assigned}) {
            EXPECT_STREQ(x->label.c_str(), c.label) << c.resource;
            EXPECT_STREQ(x->unitLabel.c_str(), c.unit) << c.resource;
        }
    }
}

}  // namespace
