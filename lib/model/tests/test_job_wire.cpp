// A job with two steps, their machines, statuses, nodes, tasks and usage survives encoding and
// decoding through a memory buffer and through a socket pair, and decodes into a program's own
// subclasses when the allocation hooks are set.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

namespace {

// Gives the process's one record for a name. adopt returns either m or a record already held under
// that name; in the second case the new object is surplus and is deleted here. Repeated calls with
// "hostA" therefore yield the same pointer, which buildJob relies on when it looks up the machine
// usage by machine. The cast holds as long as the known record is a BvMachine too.
BvMachine* machine(const char* name) {
    auto* m = new BvMachine(string(name));
    Machine* known = Machine::adopt(m);
    if (known != m) delete m;
    return static_cast<BvMachine*>(known);
}

// Two steps: a serial one on one machine and a parallel one on two machines.
Job* buildJob() {
    // The job is handed back with one reference, tagged "test", which each caller gives up with
    // rel_ref("test") when it is done.
    Job* job = new Job();
    job->get_ref("test");
    job->number = 42;
    job->submitHost = "submit.example.org";
    job->scheddHost = "schedd.example.org";
    job->owner = "alice";
    job->uid = 1001;
    job->gid = 100;
    job->group = "users";
    job->submitTime = 1700000000;
    job->jobName = "nightly";
    job->executableCount = 2;

    Step* serial = new Step();
    job->addStep(serial);
    // The step's id comes from the job's submit host, the job number and this number:
    // submit.example.org, 42 and 0 make "submit.example.org.42.0", the key expectSameJob looks it
    // up by.
    serial->number(0);
    serial->name = "prepare";
    serial->state(Step::RUNNING);
    serial->dispatchTime = 1700000100;
    StepVars* sv = serial->stepVars();
    sv->className = "short";
    sv->iwd = "/home/alice/work";
    sv->output = "/home/alice/work/out.$(jobid)";
    sv->environment = {string("PATH=/usr/bin:/bin"), string("HOME=/home/alice")};
    sv->notification = StepVars::NOTIFY_COMPLETE;
    sv->umask = "RWXR-XR-X";
    serial->numberOfNetworks = 2;
    sv->processLimit(BV_LIMIT_CPU)->hard = 3600;
    sv->processLimit(BV_LIMIT_CPU)->soft = 3000;
    sv->wallClockLimit.hard = 7200;
    Node* n = serial->addNode(new Node());
    n->addMachine(string("hostA"));
    Task* t = n->addTask(new Task());
    t->type = Task::TASK_MASTER;
    t->taskVars()->executable(string("/home/alice/bin/prepare"));
    t->taskVars()->execArgs = "-v --fast";
    TaskInstance* ti = t->addInstance(new TaskInstance());
    ti->machineName = "hostA";
    ti->cpus = {0, 1};
    Status* st = serial->addMachine(machine("hostA"), new Status(Status::STATE_RUNNING));
    st->setMessage(string("started"), Status::MSG_INFO);
    st->exitStatus = 0;
    st->startTime(1700000110);
    auto* du = new DispatchUsage();
    // Seconds and microseconds are separate fields: 12 and 500000 stand for 12.5 seconds, and both
    // must come back.
    du->jobUsage.usage.ru_utime_sec = 12;
    du->jobUsage.usage.ru_utime_usec = 500000;
    du->update_event(1, string("checkpoint_start"), 1700000200);
    st->dispatchUsage(du);
    // The same usage object now hangs under both the status and the machine's usage record, so the
    // decoded step must show it by both paths.
    serial->findMachineUsage(machine("hostA"))->addDispatchUsage(du);

    Step* par = new Step();
    job->addStep(par);
    par->number(1);
    par->stepType = Step::STEP_PARALLEL;
    par->state(Step::PENDING);
    par->addMachine(machine("hostB"), new Status(Status::STATE_PENDING));
    // The two machines get different states, so a status that ends up beside the wrong machine is
    // noticed.
    Status* s2 = par->addMachine(machine("hostC"), new Status(Status::STATE_REJECTED));
    s2->setMessage(string("hostC: no adapter windows"), Status::MSG_ERROR);
    return job;
}

// Checks a decoded job against the literal values buildJob sets, without needing the source job. A
// failing ASSERT leaves only this function and not the calling test, so callers still have to
// allow for a null job afterwards.
void expectSameJob(Job* got) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->number, 42);
    // The id and the name share the number 42 but differ in the host: the id is built on
    // submitHost, the name on scheddHost.
    EXPECT_EQ(got->id(), "submit.example.org.42");
    EXPECT_EQ(got->name(), "schedd.example.org.42");
    EXPECT_EQ(got->owner, "alice");
    EXPECT_EQ(got->uid, 1001);
    EXPECT_EQ(got->group, "users");
    EXPECT_EQ(got->jobName, "nightly");
    EXPECT_EQ(got->executableCount, 2);
    ASSERT_EQ(got->stepCount(), 2);

    Step* s0 = got->findStep(string("submit.example.org.42.0"));
    Step* s1 = got->findStep(string("submit.example.org.42.1"));
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    // The step must point at the decoded job, not at the one it was encoded from.
    EXPECT_EQ(s0->job(), got);
    EXPECT_EQ(s0->name, "prepare");
    EXPECT_EQ(s0->state(), Step::RUNNING);
    EXPECT_EQ(s0->dispatchTime, 1700000100);
    EXPECT_EQ(s0->stepVars()->iwd, "/home/alice/work");
    ASSERT_EQ(s0->stepVars()->environment.size(), 2u);
    string home;
    // envValue gives the part after the equals sign: the entry "HOME=/home/alice" yields
    // "/home/alice".
    EXPECT_TRUE(s0->stepVars()->envValue("HOME", home));
    EXPECT_EQ(home, "/home/alice");
    EXPECT_EQ(s0->stepVars()->notification, StepVars::NOTIFY_COMPLETE);
    EXPECT_EQ(s0->stepVars()->umask, "RWXR-XR-X");
    EXPECT_EQ(s0->numberOfNetworks, 2);
    EXPECT_EQ(s0->stepVars()->processLimit(BV_LIMIT_CPU)->hard, 3600);
    EXPECT_EQ(s0->stepVars()->processLimit(BV_LIMIT_CPU)->soft, 3000);
    // buildJob leaves the core limit alone, so this checks that a limit nobody set still reads -1
    // after the trip.
    EXPECT_EQ(s0->stepVars()->processLimit(BV_LIMIT_CORE)->hard, -1);
    EXPECT_EQ(s0->stepVars()->wallClockLimit.hard, 7200);

    Task* mt = s0->masterTask();
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(mt->taskVars()->executable(), "/home/alice/bin/prepare");
    // The executable's name is the last part of its path: "/home/alice/bin/prepare" gives
    // "prepare".
    EXPECT_EQ(mt->taskVars()->executableName(), "prepare");
    EXPECT_EQ(mt->taskVars()->execArgs, "-v --fast");
    ASSERT_NE(mt->firstInstance(), nullptr);
    EXPECT_EQ(mt->firstInstance()->machineName, "hostA");
    EXPECT_EQ(mt->firstInstance()->cpus, (std::vector<int>{0, 1}));
    ASSERT_EQ(s0->nodes().count(), 1);
    // The node was given its machine by name, yet after decoding it must recognise the process's
    // record of that machine.
    EXPECT_TRUE(s0->nodes().first()->usesMachine(Machine::find_machine("hostA")));

    ASSERT_EQ(s0->machineCount(), 1);
    // The decoded step shares the process's record of the machine.
    EXPECT_EQ(s0->machineAt(0), Machine::find_machine("hostA"));
    Status* st = s0->findStatus(string("hostA"));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->state(), Status::STATE_RUNNING);
    EXPECT_EQ(st->messageText(), "started");
    EXPECT_EQ(st->startTime(), 1700000110);
    ASSERT_NE(st->dispatchUsage(), nullptr);
    EXPECT_EQ(st->dispatchUsage()->jobUsage.usage.ru_utime_sec, 12);
    EXPECT_EQ(st->dispatchUsage()->jobUsage.usage.ru_utime_usec, 500000);
    ASSERT_EQ(st->dispatchUsage()->events.size(), 1u);
    EXPECT_EQ(st->dispatchUsage()->events[0]->name, "checkpoint_start");
    // This is the second path to the usage that buildJob also put under the status.
    MachineUsage* mu = s0->findMachineUsage(string("hostA"));
    ASSERT_EQ(mu->dispatches.size(), 1u);
    EXPECT_EQ(mu->dispatches[0]->jobUsage.usage.ru_utime_sec, 12);

    EXPECT_EQ(s1->stepType, Step::STEP_PARALLEL);
    ASSERT_EQ(s1->machineCount(), 2);
    EXPECT_EQ(s1->machineAt(0)->name(), "hostB");
    EXPECT_EQ(s1->statusAt(0)->state(), Status::STATE_PENDING);
    EXPECT_EQ(s1->statusAt(1)->state(), Status::STATE_REJECTED);
    ASSERT_EQ(s1->statusAt(1)->messages().size(), 1u);
    EXPECT_EQ(s1->statusAt(1)->messageLevels()[0], Status::MSG_ERROR);
}

// Decodes one element and returns it as a Job holding a "test" reference that the caller must
// release, or null if nothing or another class was decoded. It uses EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Job* decodeOne(BvStream& in) {
    Element* e = nullptr;
    // The pointer goes in null and route sets it to the object it makes, so its class is known
    // only after the dynamic_cast.
    EXPECT_EQ(in.route(e), 1);
    Job* j = dynamic_cast<Job*>(e);
    if (j) j->get_ref("test");
    return j;
}

TEST(JobWire, MemoryBufferRoundTrip) {
    Job* job = buildJob();
    // The datum starts empty and describes the encoded bytes once the encoder has closed its
    // record, so the decoder is set up on it only after endofrecord.
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    out.setRouteWord(BvStream::JobQueueRouteWord);
    Element* e = job;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));

    BvStream in(&buf, XDR_DECODE);
    Job* got = decodeOne(in);
    expectSameJob(got);
    // expectSameJob returns here even when the job is null, so the release needs its own check.
    if (got) got->rel_ref("test");
    job->rel_ref("test");
}

// A job of another cluster carries its cluster record; a job of this cluster carries none.
TEST(JobWire, TheClusterRecordTravelsWithItsJobOnlyWhenTheJobHasOne) {
    // Both passes build a fresh job and differ in nothing but the cluster record, so a difference
    // in the result comes from that record.
    for (bool withRecord : {true, false}) {
        SCOPED_TRACE(withRecord ? "with a record" : "without one");
        Job* job = buildJob();
        if (withRecord) {
            auto* ci = new ClusterInfo;
            ci->schedulingCluster = "beta";
            ci->submittingCluster = "alpha";
            ci->sendingCluster = "alpha";
            ci->destinationCluster = "gamma";
            ci->origClusterName = "delta";
            ci->origHostName = "d1";
            ci->sendingScheddHost = "a2";
            ci->submittingScheddHost = "a1";
            ci->submittingUser = "ann";
            ci->metricRequest = 1;
            ci->movedJob = 1;
            // The three lists differ in length or content (two, one and two entries), so lists
            // that were swapped or cut would show.
            ci->clusterList = {"beta", "gamma"};
            ci->outboundScheddHosts = {"a2"};
            ci->inboundScheddHosts = {"b1", "b2"};
            ci->reportPort = 40123;
            // The record is handed to the job and is not deleted by this test.
            job->clusterInfo(ci);
        }
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        out.setRouteWord(BvStream::JobQueueRouteWord);
        Element* e = job;
        ASSERT_EQ(out.route(e), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));

        BvStream in(&buf, XDR_DECODE);
        Job* got = decodeOne(in);
        ASSERT_NE(got, nullptr);
        expectSameJob(got);
        if (!withRecord) {
            // The absent record must come back as null, not as a ClusterInfo with empty fields.
            EXPECT_EQ(got->clusterInfo(), nullptr);
        } else {
            ClusterInfo* ci = got->clusterInfo();
            ASSERT_NE(ci, nullptr);
            EXPECT_EQ(ci->schedulingCluster, "beta");
            EXPECT_EQ(ci->submittingCluster, "alpha");
            EXPECT_EQ(ci->sendingCluster, "alpha");
            EXPECT_EQ(ci->destinationCluster, "gamma");
            EXPECT_EQ(ci->origClusterName, "delta");
            EXPECT_EQ(ci->origHostName, "d1");
            EXPECT_EQ(ci->sendingScheddHost, "a2");
            EXPECT_EQ(ci->submittingScheddHost, "a1");
            EXPECT_EQ(ci->submittingUser, "ann");
            EXPECT_EQ(ci->metricRequest, 1);
            EXPECT_EQ(ci->movedJob, 1);
            // Nothing above sets an origin command; the decoded record must still report the
            // number of MoveJobCmd.
            EXPECT_EQ(ci->originCommand(), transNumber(Trans::MoveJobCmd));
            EXPECT_EQ(ci->clusterList, (std::vector<string>{"beta", "gamma"}));
            EXPECT_EQ(ci->outboundScheddHosts, (std::vector<string>{"a2"}));
            EXPECT_EQ(ci->inboundScheddHosts, (std::vector<string>{"b1", "b2"}));
            EXPECT_EQ(ci->reportPort, 40123);
        }
        got->rel_ref("test");
        job->rel_ref("test");
    }
}

TEST(JobWire, SocketPairRoundTrip) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Job* job = buildJob();
    // The encoder runs in its own thread because a stream socket holds a limited amount of unread
    // data. If the record did not fit, a single thread would block in the write and never reach
    // the read.
    std::thread writer([&] {
        FileDesc fd(sv[0]);
        BvStream out(&fd);
        // A stream made on a descriptor gets its direction from encode() or decode(), where the
        // memory streams get it from the constructor.
        out.encode();
        Element* e = job;
        EXPECT_EQ(out.route(e), 1);
        EXPECT_TRUE(out.endofrecord(TRUE));
    });
    FileDesc fd(sv[1]);
    BvStream in(&fd);
    in.decode();
    Job* got = decodeOne(in);
    // The writer uses job and sv by reference, so it must finish before job is released. A thread
    // that is still joinable when destroyed ends the program, so no ASSERT that could leave the
    // test stands between its start and this join.
    writer.join();
    expectSameJob(got);
    if (got) got->rel_ref("test");
    job->rel_ref("test");
}

// A program's own classes, made by the allocation hooks while decoding.
struct MyJob : Job {
    static int made;
};
int MyJob::made = 0;
struct MyStep : Step {
    static int made;
};
int MyStep::made = 0;

TEST(JobWire, AllocationHooksMakeTheProgramsClasses) {
    // The hooks count in the lambda and not in a constructor, so only objects made through a hook
    // are counted.
    Job::_allocFcn = [] { MyJob::made++; return static_cast<Job*>(new MyJob()); };
    Step::_allocFcn = [] { MyStep::made++; return static_cast<Step*>(new MyStep()); };
    Job* job = buildJob();
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    Element* e = job;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // The counts are taken after encoding, so the differences checked below belong to the decode
    // alone.
    int jobsBefore = MyJob::made, stepsBefore = MyStep::made;
    BvStream in(&buf, XDR_DECODE);
    Job* got = decodeOne(in);
    // The hooks are static and would outlive this test, so they are cleared before the checks on
    // the result, where a failing ASSERT would return early.
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ASSERT_NE(dynamic_cast<MyJob*>(got), nullptr);
    EXPECT_EQ(MyJob::made, jobsBefore + 1);
    // One job was made, but two steps: the serial one and the parallel one.
    EXPECT_EQ(MyStep::made, stepsBefore + 2);
    // The link is the cursor of the walk. It starts null, getFirstJobStep places it and
    // getNextJobStep moves it on until it returns null.
    UiLink<JobStep>* c = nullptr;
    for (JobStep* s = got->getFirstJobStep(c); s; s = got->getNextJobStep(c))
        EXPECT_NE(dynamic_cast<MyStep*>(s), nullptr);
    got->rel_ref("test");
    job->rel_ref("test");
}

// A filter that keeps only one machine (what an execution daemon does with a start order)
// drops the other machines together with their statuses.
struct OnlyMachine : RouteFilter {
    // Only the pointer is kept, so the text must live as long as the filter; the caller passes a
    // literal.
    const char* keep;
    explicit OnlyMachine(const char* k) : keep(k) {}
    int enableRoute(Element* e) override {
        auto* m = dynamic_cast<Machine*>(e);
        // The filter is asked about elements of other kinds too. Those that are not machines must
        // pass, or the job and its steps would be held back as well.
        return !m || m->nameCompare(keep) == 0;
    }
};

TEST(JobWire, RouteFilterTrimsMachinesWithTheirStatuses) {
    Job* job = buildJob();
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    OnlyMachine f("hostC");
    // The filter is set on the encoding side, so the machines it refuses are not written and the
    // decoder needs no filter of its own.
    out.setRouteFilter(&f);
    Element* e = job;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    BvStream in(&buf, XDR_DECODE);
    Job* got = decodeOne(in);
    ASSERT_NE(got, nullptr);
    Step* s1 = got->findStep(string("submit.example.org.42.1"));
    ASSERT_NE(s1, nullptr);
    ASSERT_EQ(s1->machineCount(), 1);
    EXPECT_EQ(s1->machineAt(0)->name(), "hostC");
    // The parallel step had hostB pending at index 0 and hostC rejected at index 1. With hostB
    // gone, hostC moves to index 0 and its status must move with it; a status list left untrimmed
    // would show STATE_PENDING here.
    EXPECT_EQ(s1->statusAt(0)->state(), Status::STATE_REJECTED);
    // The serial step ran only on hostA, so it loses its one machine, but the step itself still
    // travels.
    EXPECT_EQ(got->findStep(string("submit.example.org.42.0"))->machineCount(), 0);
    got->rel_ref("test");
    job->rel_ref("test");
}

// A filter that refuses a step (a query that selected other steps) leaves it out of the job.
struct NotStep : RouteFilter {
    const char* drop;
    explicit NotStep(const char* d) : drop(d) {}
    int enableRoute(Element* e) override {
        auto* s = dynamic_cast<Step*>(e);
        // Elements that are not steps pass; a step is refused when its full id equals drop.
        return !s || s->id() != drop;
    }
};

TEST(JobWire, RouteFilterLeavesOutRefusedSteps) {
    Job* job = buildJob();
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    NotStep f("submit.example.org.42.0");
    out.setRouteFilter(&f);
    Element* e = job;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    BvStream in(&buf, XDR_DECODE);
    Job* got = decodeOne(in);
    ASSERT_NE(got, nullptr);
    // The refused step leaves no empty place behind: the count falls from two to one and the other
    // step keeps its id.
    EXPECT_EQ(got->stepCount(), 1);
    EXPECT_EQ(got->findStep(string("submit.example.org.42.0")), nullptr);
    EXPECT_NE(got->findStep(string("submit.example.org.42.1")), nullptr);
    got->rel_ref("test");
    job->rel_ref("test");
}

// Without a filter the values are written from the records' members; with one that lets
// everything through, each goes through the element fetch makes of it. Both write the same
// bytes, for a peer and for the job queue.
struct EveryElement : RouteFilter {
    // Counts the calls, so that the test can prove the filter was really consulted.
    int seen = 0;
    int enableRoute(Element*) override {
        seen++;
        return 1;
    }
};

TEST(JobWire, MembersAndElementsWriteTheSameBytes) {
    Job* job = buildJob();
    for (unsigned word : {0u, BvStream::JobQueueRouteWord}) {
        // Encodes the same job with the given filter, or with none, and returns the bytes by value
        // because the stream ends with the call.
        auto written = [&](RouteFilter* f) {
            datum buf{nullptr, 0};
            BvStream out(&buf, XDR_ENCODE);
            out.setRouteWord(word);
            out.setRouteFilter(f);
            Element* e = job;
            EXPECT_EQ(out.route(e), 1);
            EXPECT_TRUE(out.endofrecord(TRUE));
            return out.memoryBytes();
        };
        EveryElement every;
        std::vector<char> fromElements = written(&every);
        // Without this check the comparison could pass emptily: if the filter were ignored, both
        // runs would take the same way and match.
        EXPECT_GT(every.seen, 100) << "the filter saw the fields";
        EXPECT_EQ(written(nullptr), fromElements) << "route word " << word;
    }
    job->rel_ref("test");
}

TEST(JobWire, TruncatedRecordIsRefused) {
    Job* job = buildJob();
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    Element* e = job;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // Cut the record short and mark the cut as its end.
    std::vector<char> bytes(buf.dptr, buf.dptr + buf.dsize);
    bytes.resize(bytes.size() / 2);
    // The record starts with a four-byte mark, high byte first: the top bit says this is the last
    // fragment, the other 31 bits give the length without the mark itself. A cut of 500 bytes
    // gives 496, or 0x1F0, and the mark 0x800001F0, stored as 80 00 01 F0. With the mark matching
    // the cut, the decoder meets a well-formed record whose contents stop too early.
    unsigned len = (unsigned)(bytes.size() - 4) | 0x80000000u;
    bytes[0] = (char)(len >> 24);
    bytes[1] = (char)(len >> 16);
    bytes[2] = (char)(len >> 8);
    bytes[3] = (char)len;
    // The datum points into the vector, so bytes must stay alive and unresized while the stream
    // reads.
    datum cut{bytes.data(), (int)bytes.size()};
    BvStream in(&cut, XDR_DECODE);
    Element* got = nullptr;
    EXPECT_EQ(in.route(got), 0);
    // A refused record leaves the pointer null, so there is no half-built job for the caller to
    // release.
    EXPECT_EQ(got, nullptr);
    job->rel_ref("test");
}

}  // namespace

namespace {

// A step that sends one field with the value given instead of its own.
struct StepWithField : Step {
    BV_Specification field;
    Element* value;
    StepWithField(BV_Specification f, Element* v) : field(f), value(v) {}
    ~StepWithField() override { value->deallocate(); }
    Element* fetch(BV_Specification id) override { return id == field ? value->copy() : Step::fetch(id); }
};

}  // namespace

// An int field takes an int, an in-range int64 or the whole part of an in-range float; any
// other value, and a state outside the step state table, refuses the step.
TEST(JobWire, FieldValuesThatDoNotFitRefuseTheStep) {
    // In numbers: 7.9 is cut to 7, not rounded to 8; 1e10 and 1LL << 40 (1099511627776) lie above
    // the largest int, 2147483647; the text "7" is refused although it spells a number.
    struct Case {
        const char* what;
        BV_Specification field;
        Element* value;
        bool accepted;
        // Compared only when the value is accepted; the refused cases carry 0 as a filler.
        int expect;
    } cases[] = {
        {"last state", BV_STEP_STATE, Element::allocate_int(Step::RESUME_PENDING), true, Step::RESUME_PENDING},
        {"state past the table", BV_STEP_STATE, Element::allocate_int(23), false, 0},
        {"negative state", BV_STEP_STATE, Element::allocate_int(-1), false, 0},
        {"state as a float", BV_STEP_STATE, Element::allocate_float(3.0), true, Step::RUNNING},
        {"float in range", BV_STEP_NUMBER, Element::allocate_float(7.9), true, 7},
        {"float above int", BV_STEP_NUMBER, Element::allocate_float(1e10), false, 0},
        {"float below int", BV_STEP_NUMBER, Element::allocate_float(-1e10), false, 0},
        {"not a number", BV_STEP_NUMBER, Element::allocate_float(std::nan("")), false, 0},
        {"int64 in range", BV_STEP_NUMBER, Element::allocate_int64(-5), true, -5},
        {"int64 above int", BV_STEP_NUMBER, Element::allocate_int64(1LL << 40), false, 0},
        {"string", BV_STEP_NUMBER, Element::allocate_string("7"), false, 0},
    };
    for (const Case& c : cases) {
        // The new step takes over the case's value and deallocates it when the last reference
        // goes, so each value can serve one pass only.
        auto* step = new StepWithField(c.field, c.value);
        step->get_ref("test");
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        Element* e = step;
        // Encoding succeeds even for values that do not fit; the refusal belongs to the decoder.
        ASSERT_EQ(out.route(e), 1) << c.what;
        ASSERT_TRUE(out.endofrecord(TRUE));
        BvStream in(&buf, XDR_DECODE);
        Element* got = nullptr;
        EXPECT_EQ(in.route(got), c.accepted ? 1 : 0) << c.what;
        Step* s = dynamic_cast<Step*>(got);
        // Acceptance must agree in both results: the return code of route and whether a Step was
        // handed back.
        EXPECT_EQ(s != nullptr, c.accepted) << c.what;
        if (s) {
            s->get_ref("test");
            // The table mixes two fields, so the getter is chosen by the field that was replaced.
            EXPECT_EQ(c.field == BV_STEP_STATE ? (int)s->state() : s->number(), c.expect) << c.what;
            s->rel_ref("test");
        }
        step->rel_ref("test");
    }
}

namespace {

// A status that sends one code field with the value given instead of its own.
struct StatusWithCode : Status {
    BV_Specification field;
    int code;
    StatusWithCode(BV_Specification f, int c) : field(f), code(c) {}
    // A new element is made for each fetch from the plain int, so unlike StepWithField this type
    // holds no element and needs no destructor.
    Element* fetch(BV_Specification id) override {
        return id == field ? Element::allocate_int(code) : Status::fetch(id);
    }
};

}  // namespace

// A per-machine status holds a code of its table; any other code refuses the status (a code
// outside the table is no value of the status's code type).
TEST(JobWire, StatusCodesOutsideTheTableRefuseTheStatus) {
    struct Case {
        const char* what;
        BV_Specification field;
        // The far value 1 << 24 has its low 24 bits clear: cut down to 8 or 16 bits it would turn
        // into 0, so it shows that the whole int is checked.
        int code;
        bool accepted;
    } cases[] = {
        {"last state", BV_STATUS_STATE, Status::STATE_RESUME_PENDING, true},
        {"state past the table", BV_STATUS_STATE, Status::STATE_RESUME_PENDING + 1, false},
        {"negative state", BV_STATUS_STATE, -1, false},
        {"state far past the table", BV_STATUS_STATE, 1 << 24, false},
        {"last previous state", BV_STATUS_PREV_STATE, Status::STATE_RESUME_PENDING, true},
        {"previous state past the table", BV_STATUS_PREV_STATE, Status::STATE_RESUME_PENDING + 1, false},
    };
    for (const Case& c : cases) {
        auto* st = new StatusWithCode(c.field, c.code);
        st->get_ref("test");
        datum buf{nullptr, 0};
        BvStream out(&buf, XDR_ENCODE);
        Element* e = st;
        ASSERT_EQ(out.route(e), 1) << c.what;
        ASSERT_TRUE(out.endofrecord(TRUE));
        BvStream in(&buf, XDR_DECODE);
        Element* got = nullptr;
        EXPECT_EQ(in.route(got), c.accepted ? 1 : 0) << c.what;
        auto* s = dynamic_cast<Status*>(got);
        // Stops the test if acceptance and the object handed back disagree.
        ASSERT_EQ(s != nullptr, c.accepted) << c.what;
        if (s) {
            s->get_ref("test");
            // The accepted code must be found in the member that belongs to the replaced field,
            // state or previous state.
            EXPECT_EQ(c.field == BV_STATUS_STATE ? (int)s->state() : (int)s->prevState(), c.code) << c.what;
            s->rel_ref("test");
        }
        st->rel_ref("test");
    }
}

// The cluster files travel as path pairs, local then remote; a list that is not whole pairs of
// full paths refuses the field.
TEST(JobWire, ClusterFilesTravelAsPairsOfFullPathsAndAnythingElseIsRefused) {
    Job* job = buildJob();
    // The second input pair has the same path on both sides, which is allowed, and its place in
    // the list must be kept.
    job->clusterInputFiles = {{"/home/ann/a", "/scratch/a"}, {"/home/ann/b", "/home/ann/b"}};
    job->clusterOutputFiles = {{"/home/ann/out", "/scratch/out"}};
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    out.setRouteWord(BvStream::JobQueueRouteWord);
    Element* e = job;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    BvStream in(&buf, XDR_DECODE);
    Job* got = decodeOne(in);
    ASSERT_NE(got, nullptr);
    // The comparison is with the source job's own lists, so job is released only after it.
    EXPECT_EQ(got->clusterInputFiles, job->clusterInputFiles);
    EXPECT_EQ(got->clusterOutputFiles, job->clusterOutputFiles);
    got->rel_ref("test");
    job->rel_ref("test");

    struct Case {
        const char* name;
        std::vector<string> paths;
        // Serves as the expected return value of insert and tells whether a pair should have been
        // stored.
        int taken;
    } cases[] = {
        {"a pair", {"/a", "/b"}, 1},
        {"an odd count", {"/a", "/b", "/c"}, 0},
        {"a relative path", {"/a", "b"}, 0},
        {"an empty path", {"", "/b"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh job with an empty list, so a size of 0 afterwards shows that
        // nothing was stored in part: "/a", "/b", "/c" begins with a whole pair, yet that pair
        // must not be kept.
        Job* j = Job::createNew();
        j->get_ref("test");
        EXPECT_EQ(j->insert(BV_JOB_CLUSTER_OUTPUT_FILES, brev::wire::strings(c.paths)), c.taken);
        EXPECT_EQ(j->clusterOutputFiles.size(), c.taken ? 1u : 0u);
        j->rel_ref("test");
    }
}
