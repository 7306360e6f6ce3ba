// The daemon's records in-process: the per-machine step queues, the trees under concurrent
// use with their references, the wire additions by reader, and the class wall-clock limit.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Node.h"
#include "model/StepResources.h"
#include "model/Task.h"
#include "wire/BvStream.h"
#include "daemon/JobQueue.h"
#include "schedd/SqDaemon.h"
#include "tests/support/TempDir.h"
#include "schedd/tests/SqTestSupport.h"

namespace {
SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}
}  // namespace

TEST(Records, PerMachineQueueByStatusCode) {
    daemonObject();
    auto* m = dynamic_cast<ScheddMachine*>(Machine::get_machine("127.0.2.1"));
    ASSERT_NE(m, nullptr);
    SqStep* st = static_cast<SqStep*>(Step::createNew());
    st->get_ref("test");
    st->id(string("h.1.0"));
    ScheddStep* rec = new ScheddStep(st);
    rec->get_stepRef("test");
    struct Case {
        int x;
        int stored;  // -1: unchanged (the code before the call)
        int queued;  // entries the call adds
    } cases[] = {{0, 0, 0},   {11, 11, 0}, {13, 13, 0}, {1, 1, 1},   {2, 2, 1},  {4, 4, 1},
                 {6, 6, 1},   {7, 7, 1},   {8, 8, 1},   {10, 10, 1}, {14, 14, 1}, {18, 18, 1},
                 {19, 19, 1}, {20, 20, 1}, {3, -1, 0},  {5, -1, 0},  {9, -1, 0}, {12, -1, 0},
                 {15, -1, 0}, {16, -1, 0}, {17, -1, 0}, {21, -1, 0}, {30, -1, 0}};
    for (const Case& c : cases) {
        Status s(Status::STATE_VACATE_PENDING);
        int before = m->queuedSteps();
        int got = rec->enqueueStep(m, &s, c.x);
        EXPECT_EQ(got, c.stored < 0 ? (int)Status::STATE_VACATE_PENDING : c.stored) << c.x;
        EXPECT_EQ(m->queuedSteps() - before, c.queued) << c.x;
        // A requeue leaves one entry at most and resets the code first.
        rec->dequeueStep(m, &s);
        EXPECT_EQ(s.state(), 0);
        EXPECT_EQ(m->queuedSteps(), before + c.queued - (c.queued ? 1 : 0)) << c.x;
        while (m->queuedSteps() > 0) m->dequeueStep(rec);
    }
    EXPECT_EQ(rec->refCount(), 1);
    rec->rel_stepRef("test");
    st->rel_ref("test");
}

TEST(Records, TreesUnderConcurrentReadersAndWriters) {
    SqDaemon* d = daemonObject();
    int steps0 = ScheddStep::live.load(), jobs0 = ScheddJob::live.load();
    const int kJobs = 200;
    std::vector<SqJob*> jobs;
    for (int i = 0; i < kJobs; i++) jobs.push_back(static_cast<SqJob*>(sqtest::makeJob(5000 + i)));
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&] {
            while (!done) {
                for (int i = 0; i < kJobs; i += 7) {
                    std::string id = "localhost." + std::to_string(5000 + i) + ".0";
                    if (ScheddStep* s = d->findStep(string(id), "reader")) {
                        found++;
                        s->rel_stepRef("reader");
                    }
                }
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
        writers.emplace_back([&, w] {
            for (int i = w; i < kJobs; i += 4) EXPECT_EQ(d->insertJob(jobs[i], 0), 0);
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(ScheddStep::live.load() - steps0, kJobs);
    EXPECT_EQ(ScheddJob::live.load() - jobs0, kJobs);
    // A second insertion of the same job is refused and changes nothing.
    EXPECT_EQ(d->insertJob(jobs[0], 0), 1);
    std::vector<std::thread> deleters;
    for (int w = 0; w < 4; w++)
        deleters.emplace_back([&, w] {
            for (int i = w; i < kJobs; i += 4) d->deleteJob(jobs[i]);
        });
    for (auto& t : deleters) t.join();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(ScheddStep::live.load(), steps0);
    EXPECT_EQ(ScheddJob::live.load(), jobs0);
    for (SqJob* j : jobs) EXPECT_EQ(j->display_ref(), 1);  // the test's own reference
    for (SqJob* j : jobs) j->rel_ref("test");
}

TEST(Records, EachReaderGetsItsOwnFieldsOfTheJob) {
    daemonObject();
    SqJob* job = static_cast<SqJob*>(sqtest::makeJob(42));
    job->clusterFileFlags = 6;
    job->movespoolStepCount = 2;
    // A job that keeps another cluster's number has a job-queue key of its own: only the job
    // queue keeps it (the job is stored and found again under it).
    job->clusterNumber(77);
    struct Case {
        unsigned word;
        long long flags;
        int count;
        int key;
    } cases[] = {{0x26000000u, 6, 2, 77}, {0x23000019u, 0, 0, 42}, {0x2100001fu, 0, 0, 42}};
    for (const Case& c : cases) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        out.setRouteWord(c.word);
        Element* e = job;
        ASSERT_TRUE(out.route(e) && out.endofrecord(TRUE));
        std::vector<char> bytes(d.dptr, d.dptr + d.dsize);
        datum in{bytes.data(), (int)bytes.size()};
        BvStream back(&in, XDR_DECODE);
        back.setRouteWord(c.word);
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(back, got));
        auto* copy = dynamic_cast<SqJob*>(got);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->clusterFileFlags, c.flags) << std::hex << c.word;
        EXPECT_EQ(copy->movespoolStepCount, c.count) << std::hex << c.word;
        EXPECT_EQ(copy->queueKey(), c.key) << std::hex << c.word;
        EXPECT_EQ(copy->number, 42);
        EXPECT_EQ(copy->stepCount(), 1);
        disposeElement(got);
    }
    job->rel_ref("test");
}

// The step's wall-clock limits against its class's, else the default class's: -1 (none)
// always fits, a negative class limit takes every limit, an equal one fits; the hard and the
// soft limit are both checked, the message holding the hard text before the soft one.
TEST(Records, WallClockLimitsAgainstTheClassOrTheDefaultClass) {
    daemonObject();
    const std::string classes =
        "[class small]\nWALL_CLOCK_LIMIT = 3600, 1800\n[class open]\nWALL_CLOCK_LIMIT = -1, -1\n";
    const std::string withDefault = classes + "[class default]\nWALL_CLOCK_LIMIT = 600, 300\n";
    const std::string hardText = "The hard wall clock limit, 1:00:01 (3601 seconds), for step localhost.43.0, "
                                 "exceeds the hard wall clock limit, 1:00:00 (3600 seconds), for class small. ";
    const std::string softText = "The soft wall clock limit, 0:30:01 (1801 seconds), for step localhost.43.0, "
                                 "exceeds the soft wall clock limit, 0:30:00 (1800 seconds), for class small. ";
    struct Case {
        const char* what;
        std::string config, cls;
        long long hard, soft;
        int valid;
        std::string message;  // when refused: the whole message, or its start when it ends in "*"
    } cases[] = {
        {"equal limits fit", withDefault, "small", 3600, 1800, 1, ""},
        {"a hard limit one second over", withDefault, "small", 3601, 1800, 0, hardText},
        {"a soft limit one second over", withDefault, "small", 3600, 1801, 0, softText},
        {"both over: the hard text, then the soft", withDefault, "small", 3601, 1801, 0, hardText + softText},
        {"no step limits fit any class", withDefault, "small", -1, -1, 1, ""},
        {"a negative class limit takes every limit", withDefault, "open", 1LL << 40, 1LL << 40, 1, ""},
        {"an unknown class is checked against the default class", withDefault, "nosuch", 601, 300, 0,
         "The hard wall clock limit, 0:10:01 (601 seconds), for step localhost.43.0, exceeds the hard wall clock "
         "limit, 0:10:00 (600 seconds), for class nosuch. "},
        {"the default class lets a fitting step in", withDefault, "nosuch", 600, 300, 1, ""},
        {"neither the class nor a default class", classes, "nosuch", -1, -1, 0,
         "The wall clock limits of step localhost.43.0 cannot be checked: this cluster has no class stanza for "
         "class nosuch and no default class stanza. "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        string error;
        BvCluster* c = FileConfigReader::readText(
            ("CENTRAL_MANAGER_LIST = localhost\n[machine localhost]\n" + k.config).c_str(), "test", error);
        ASSERT_NE(c, nullptr) << error.c_str();
        BvConfig::install(c);
        SqJob* job = static_cast<SqJob*>(sqtest::makeJob(43));
        SqStep* st = static_cast<SqStep*>(job->firstStep());
        st->stepVars()->className = k.cls.c_str();
        st->stepVars()->wallClockLimit.hard = k.hard;
        st->stepVars()->wallClockLimit.soft = k.soft;
        string msg("untouched");
        EXPECT_EQ(st->validWallClockLimit(msg), k.valid);
        EXPECT_EQ(std::string(msg.c_str()), k.valid ? "untouched" : k.message);
        job->rel_ref("test");
    }
}

// A job from another cluster keeps that cluster's job number; in the job queue it is kept
// under its own key, so a job of this daemon with the same number is a job apart: storing,
// ending and reading the queue again touch each under its key.
TEST(Records, AJobKeepingAnotherClustersNumberIsKeptInTheJobQueueUnderItsOwnKey) {
    daemonObject();
    brevtest::TempDir dir("sqrecords");
    SqJob* local = static_cast<SqJob*>(sqtest::makeJob(12));
    SqJob* remote = static_cast<SqJob*>(sqtest::makeJob(12));
    remote->submitHost = "a1";
    remote->clusterNumber(40);
    {
        JobQueue q(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0660);
        ASSERT_EQ(q.store(*local, 1), 0);
        ASSERT_EQ(q.store(*remote, 1), 0);
        ASSERT_EQ(q.update(*remote->firstStep()), 0);
    }
    std::vector<std::pair<std::string, int>> read;
    auto scan = [&] {
        read.clear();
        JobQueue q(dir.file("job_queue").c_str(), O_RDWR, 0660);
        q.scan([&](Job* j) {
            read.push_back({std::string(j->id().c_str()), j->queueKey()});
            disposeElement(j);
            return 1;
        });
    };
    scan();
    std::sort(read.begin(), read.end());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], std::make_pair(std::string("a1.12"), 40));
    EXPECT_EQ(read[1], std::make_pair(std::string("localhost.12"), 12));
    {
        JobQueue q(dir.file("job_queue").c_str(), O_RDWR, 0660);
        ASSERT_EQ(q.terminate(*remote), 0);
    }
    scan();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].first, "localhost.12");
    local->rel_ref("test");
    remote->rel_ref("test");
}

// The class rules a step from another cluster meets: scale-across jobs only in a class that
// takes them, and the class's default resources only where the step asks for none (an RDMA
// node request is no request; the master task of a parallel step never gets task defaults).
TEST(Records, ClassRulesForStepsFromAnotherCluster) {
    daemonObject();
    string error;
    BvCluster* c = FileConfigReader::readText(
        "CENTRAL_MANAGER_LIST = localhost\n[machine localhost]\n[class small]\n"
        "[class wide]\nALLOW_SCALE_ACROSS_JOBS = true\nDEFAULT_RESOURCES = ConsumableCpus(2) Licence(1)\n"
        "DEFAULT_NODE_RESOURCES = ConsumableMemory(100)\n",
        "test", error);
    ASSERT_NE(c, nullptr) << error.c_str();
    BvConfig::install(c);
    SqJob* job = static_cast<SqJob*>(sqtest::makeJob(44));
    SqStep* st = static_cast<SqStep*>(job->firstStep());
    string msg;
    EXPECT_FALSE(st->validClass(msg));
    EXPECT_EQ(std::string(msg.c_str()), "Class small does not allow jobs that require scale-across scheduling.\n");
    st->stepVars()->className = "wide";
    msg = string();
    EXPECT_TRUE(st->validClass(msg));
    EXPECT_TRUE(msg.empty());

    UiList<Node>::cursor_t nc = nullptr;
    Node* node = st->nodes().next(nc);
    ASSERT_NE(node, nullptr);
    UiList<Task>::cursor_t tc = nullptr;
    Task* master = node->tasks().next(tc);
    ASSERT_NE(master, nullptr);
    auto* plain = new Task();
    node->addTask(plain);
    auto texts = [](const ResourceReqList& l) {
        std::string out;
        for (const BvResourceReq& r : l.all()) out += std::string(r.name.c_str()) + "=" + std::to_string(r.amount) + " ";
        return out;
    };
    struct Case {
        const char* name;
        int stepType;
        const char* nodeAsks;  // "" none
        bool taskAsks;
        std::string node, master, plain;
    } cases[] = {
        {"serial, nothing asked", Step::STEP_SERIAL, "", false, "ConsumableMemory=100 ", "ConsumableCpus=2 Licence=1 ",
         "ConsumableCpus=2 Licence=1 "},
        {"parallel: not the master task", Step::STEP_PARALLEL, "", false, "ConsumableMemory=100 ", "",
         "ConsumableCpus=2 Licence=1 "},
        {"an RDMA node request is none", Step::STEP_SERIAL, "RDMA", false, "RDMA=1 ConsumableMemory=100 ",
         "ConsumableCpus=2 Licence=1 ", "ConsumableCpus=2 Licence=1 "},
        {"the node and a task ask", Step::STEP_SERIAL, "ConsumableMemory", true, "ConsumableMemory=1 ", "", "Scratch=5 "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        st->stepType = k.stepType;
        node->resources.clear();
        master->resources.clear();
        plain->resources.clear();
        if (*k.nodeAsks) node->resources.add(k.nodeAsks, 1);
        if (k.taskAsks) plain->addResourceReq("Scratch", 5);
        st->applyClassDefaultResources();
        EXPECT_EQ(texts(node->resources), k.node);
        EXPECT_EQ(texts(master->resources), k.master);
        EXPECT_EQ(texts(plain->resources), k.plain);
    }
    job->rel_ref("test");
}

// The owner is mailed about a job when some step asks for more than errors; a job of no steps
// asks for nothing.
TEST(Records, TheJobsNotificationIsWantedUnlessEveryStepSaysErrorOrNever) {
    daemonObject();
    const struct {
        std::vector<int> settings;
        int wanted;
    } rows[] = {
        {{}, 0},
        {{StepVars::NOTIFY_NEVER, StepVars::NOTIFY_ERROR, StepVars::NOTIFY_NEVER}, 0},
        {{StepVars::NOTIFY_NEVER, StepVars::NOTIFY_COMPLETE}, 1},
        {{StepVars::NOTIFY_ERROR, StepVars::NOTIFY_START}, 1},
        {{StepVars::NOTIFY_ALWAYS}, 1},
    };
    for (const auto& r : rows) {
        SqJob* job = static_cast<SqJob*>(sqtest::makeJob(60, "nobody", (int)r.settings.size()));
        UiLink<JobStep>* c = nullptr;
        size_t i = 0;
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
            js->stepVars()->notification = r.settings[i++];
        EXPECT_EQ(r.wanted, job->jobNotification()) << r.settings.size() << " steps";
        job->rel_ref("test");
    }
}

// The count says how many steps are still to end; a recurring job starts it again.
TEST(Records, TheCompletedStepCountGivesTheStepsLeftAndRestartsForARecurringJob) {
    daemonObject();
    SqJob* job = static_cast<SqJob*>(sqtest::makeJob(61, "nobody", 3));
    auto* rec = new ScheddJob(job);
    rec->get_ref("test");
    EXPECT_EQ(2, rec->incrementCompletedCount());
    EXPECT_EQ(1, rec->incrementCompletedCount());
    EXPECT_EQ(0, rec->incrementCompletedCount());
    rec->restoreJobToIdle();
    EXPECT_EQ(2, rec->incrementCompletedCount());
    rec->rel_ref("test");
    job->rel_ref("test");
}
