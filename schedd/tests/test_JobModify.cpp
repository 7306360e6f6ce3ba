// The central manager's modify request: each kind on a step in memory, and the request
// through the real Brev_schedd (limits extended and stored, the extension order to the
// primary machine, the sender rule).
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include <fcntl.h>

#include <mutex>

#include "config/BvModifyParms.h"
#include "daemon/JobQueue.h"
#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/SqJobModify.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqStepFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"

using namespace sqtest;

namespace {

// A parallel step of one node: a master task (with ConsumableMemory 10 only) and two plain
// tasks, each with ConsumableMemory 10.
struct ParallelStep : StepOnMachines {
    Task* master;
    Task* plain[2];
    ParallelStep() : StepOnMachines({}, 300, "modify") {
        st->stepType = Step::STEP_PARALLEL;
        auto* n = new Node();
        master = n->addTask(new Task());
        master->type = Task::TASK_MASTER;
        for (Task*& t : plain) t = n->addTask(new Task());
        for (Task* t : {master, plain[0], plain[1]}) t->addResourceReq("ConsumableMemory", 10);
        st->addNode(n);
        st->stepVars()->wallClockLimit.hard = 3600;
        st->stepVars()->wallClockRequested.hard = 3600;
    }
    void apply(const std::vector<std::pair<int, Element*>>& kinds) {
        sq::ModifyFlags f;
        for (auto& [k, v] : kinds) {
            if (k & BvModifyParms::EXTEND_HARD) f.hard = true;
            sq::applyModifyKind(rec, st->id(), k, v, f);
            v->deallocate();
        }
    }
    unsigned long long amount(Task* t, const char* name) {
        BvResourceReq* r = t->resources.find(name);
        return r ? r->amount : 0;
    }
};

Element* i64(long long v) { return Element::allocate_int64(v); }
Element* i32(int v) { return Element::allocate_int(v); }
Element* text(const char* v) { return Element::allocate_string(v); }

struct KindCase {
    const char* name;
    std::vector<std::pair<int, std::function<Element*()>>> kinds;
    std::function<void(ParallelStep&)> prepare;
    std::function<void(ParallelStep&)> check;
};

}  // namespace

TEST(JobModifyKinds, EachKindChangesWhatItNamesAndNothingElse) {
    const std::vector<KindCase> cases = {
        {"consumable cpus skips a parallel step's master task; memory updates its existing one",
         {{BvModifyParms::CONSUMABLE_CPUS, [] { return i64(4); }}, {BvModifyParms::CONSUMABLE_MEMORY, [] { return i64(77); }}},
         nullptr,
         [](ParallelStep& s) {
             EXPECT_EQ(nullptr, s.master->resources.find("ConsumableCpus"));
             EXPECT_EQ(77u, s.amount(s.master, "ConsumableMemory"));
             for (Task* t : s.plain) {
                 EXPECT_EQ(4u, s.amount(t, "consumablecpus"));
                 EXPECT_EQ(77u, s.amount(t, "ConsumableMemory"));
             }
         }},
        {"empty task resources empty the non-master tasks",
         {{BvModifyParms::TASK_RESOURCES, [] { return text(""); }}},
         nullptr,
         [](ParallelStep& s) {
             EXPECT_EQ(1, s.master->resources.count());
             for (Task* t : s.plain) EXPECT_TRUE(t->resources.empty());
         }},
        {"unparsable task resources change nothing",
         {{BvModifyParms::TASK_RESOURCES, [] { return text("ConsumableCpus(2 memory"); }}},
         nullptr,
         [](ParallelStep& s) {
             for (Task* t : s.plain) EXPECT_EQ(10u, s.amount(t, "ConsumableMemory"));
         }},
        {"node resources replace the node's, leaving duplicates and zeros out",
         {{BvModifyParms::NODE_RESOURCES, [] { return text("Lic(2) lic(5), disk(0) mem(64)"); }}},
         nullptr,
         [](ParallelStep& s) {
             auto& r = s.st->nodes().first()->resources;
             ASSERT_EQ(2, r.count());
             EXPECT_EQ(2u, r.find("lic")->amount);
             EXPECT_EQ(64u, r.find("mem")->amount);
         }},
        {"a size after a shape clears the shape",
         {{BvModifyParms::DG_SHAPE, [] { return text("2x3x4"); }}, {BvModifyParms::DG_SIZE, [] { return i32(16); }}},
         [](ParallelStep& s) { s.st->stepVars()->dgPartition = "p1"; },
         [](ParallelStep& s) {
             EXPECT_EQ(16, s.st->stepVars()->dgSize);
             EXPECT_EQ(Size3D{}, s.st->stepVars()->dgShape);
             EXPECT_EQ("", s.st->stepVars()->dgPartition);
         }},
        {"a shape alone",
         {{BvModifyParms::DG_SHAPE, [] { return text("2x3x4"); }}},
         [](ParallelStep& s) { s.st->stepVars()->dgSize = 9; },
         [](ParallelStep& s) {
             EXPECT_EQ((Size3D{2, 3, 4}), s.st->stepVars()->dgShape);
             EXPECT_EQ(0, s.st->stepVars()->dgSize);
         }},
        {"the cluster option in upper case marks a scale-across step",
         {{BvModifyParms::CLUSTER_OPTION, [] { return text("SCALE_ACROSS"); }}},
         nullptr,
         [](ParallelStep& s) {
             EXPECT_TRUE(s.st->stepVars()->flags & StepVars::SV_SCALE_ACROSS);
             EXPECT_EQ("SCALE_ACROSS", s.st->stepVars()->clusterOption);
         }},
        {"preemptable of a scale-across step is refused",
         {{BvModifyParms::PREEMPTABLE, [] { return i32(0); }}},
         [](ParallelStep& s) { s.st->stepVars()->flags |= StepVars::SV_SCALE_ACROSS; },
         [](ParallelStep& s) { EXPECT_EQ(1, s.st->preemptable); }},
        {"preemptable, account, kind 7 and the step-variable flag",
         {{BvModifyParms::PREEMPTABLE, [] { return i32(0); }},
          {BvModifyParms::ACCOUNT_NO, [] { return text("acct9"); }},
          {BvModifyParms::MODIFY_INT, [] { return i32(5); }},
          {BvModifyParms::STEPVARS_FLAG, [] { return i32(0); }}},
         [](ParallelStep& s) { s.st->modifyInt = 2; },
         [](ParallelStep& s) {
             EXPECT_EQ(0, s.st->preemptable);
             EXPECT_EQ("acct9", s.st->stepVars()->account);
             EXPECT_EQ(5, s.st->modifyInt);
             EXPECT_EQ(2, s.st->modifyIntPrev);
             EXPECT_TRUE(s.st->flags & 0x200000);
             EXPECT_FALSE(s.st->stepVars()->flags & StepVars::SV_DEFAULT_FLAGS);
         }},
        {"kinds 13 and 17 change nothing",
         {{13, [] { return text("x(1)"); }}, {17, [] { return i32(1); }}},
         nullptr,
         [](ParallelStep& s) {
             EXPECT_EQ(0, s.st->flags);
             EXPECT_EQ(StepVars().flags, s.st->stepVars()->flags);
             for (Task* t : s.plain) EXPECT_EQ(1, t->resources.count());
         }},
        {"a limit sum past the int range stops at its end",
         {{3 | BvModifyParms::EXTEND_HARD, [] { return i64(LLONG_MAX / 120); }}},
         nullptr,
         [](ParallelStep& s) {
             EXPECT_EQ(INT_MAX, s.st->stepVars()->wallClockLimit.hard);
             EXPECT_EQ(INT_MAX, s.st->stepVars()->wallClockRequested.hard);
             EXPECT_EQ(-1, s.st->stepVars()->wallClockLimit.soft);
         }},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParallelStep s;
        if (c.prepare) c.prepare(s);
        std::vector<std::pair<int, Element*>> kinds;
        for (auto& [k, make] : c.kinds) kinds.push_back({k, make()});
        s.apply(kinds);
        c.check(s);
    }
}

TEST(JobModifyKinds, ADataStagingStepKeepsItsClassAndPreemptability) {
    brevtest::LogCapture log(D_ALWAYS | D_JOB | D_FULLDEBUG);
    ParallelStep s;
    s.st->stepVars()->flags |= StepVars::SV_DSTG_IN;
    s.st->stepVars()->className = "small";
    s.apply({{BvModifyParms::PREEMPTABLE, i32(0)}, {BvModifyParms::JOB_CLASS, text("large")}});
    EXPECT_EQ(1, s.st->preemptable);
    EXPECT_EQ("small", s.st->stepVars()->className);
    std::string id = s.st->id().str();
    EXPECT_TRUE(log.has("MODIFY: Cannot update PREEMPTABLE to 0 for data staging step " + id + ".\n")) << log.text();
    EXPECT_TRUE(log.has("MODIFY: Cannot update JOB_CLASS from small to large for step " + id + ".\n")) << log.text();
}

TEST(ModifyParms, MixedValuesAndAMissingOneSurviveTheWire) {
    BvModifyParms p;
    p.add(3 | BvModifyParms::EXTEND_HARD, Element::allocate_int64(1LL << 40));
    p.add(BvModifyParms::JOB_CLASS, Element::allocate_string("large"));
    p.add(BvModifyParms::PREEMPTABLE, Element::allocate_int(1));
    p.add(BvModifyParms::ACCOUNT_NO, nullptr);
    p.stepIds.insert(string("h.1.0"));
    p.stepIds.insert(string("h.2.0"));
    Element* made = nullptr;
    ASSERT_TRUE(wireCopy(&p, made));
    auto* q = dynamic_cast<BvModifyParms*>(made);
    ASSERT_TRUE(q);
    ASSERT_EQ(4, q->kinds.count());
    ASSERT_EQ(4, q->values.count());
    EXPECT_EQ(3 | BvModifyParms::EXTEND_HARD, q->kinds[0]);
    long long big = 0;
    EXPECT_TRUE(q->values[0]->to_int64(big));
    EXPECT_EQ(1LL << 40, big);
    string cls;
    EXPECT_EQ("large", q->values[1]->to_string(cls));
    EXPECT_EQ(BV_INTEGER, q->values[2]->type());
    EXPECT_EQ(nullptr, q->values[3]);
    ASSERT_EQ(2, q->stepIds.count());
    EXPECT_EQ("h.2.0", q->stepIds[1]);
    q->get_ref("test");
    q->rel_ref("test");
}

namespace {

bool modify(const char* from, int port, const std::vector<std::pair<int, long long>>& kinds,
            const std::vector<std::string>& steps) {
    BvModifyParms p;
    for (auto& [k, v] : kinds) p.add(k, Element::allocate_int64(v));
    for (const std::string& id : steps) p.stepIds.insert(string(id));
    return sendFrom(from, port, BV_NEGOTIATOR, 35, [&](BvStream& s) {
        Element* e = &p;
        return s.route(static_cast<Element* const&>(e)) != 0;
    });
}

struct Limits {
    long long hard = 0, soft = 0, origHard = 0, origSoft = 0;
};
Limits storedLimits(const std::string& spool, const std::string& step) {
    Limits l;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](Job* j) {
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            StepVars* v = js->stepVars();
            if (js->id().str() == step && v)
                l = {v->wallClockLimit.hard, v->wallClockLimit.soft, v->wallClockRequested.hard,
                     v->wallClockRequested.soft};
        }
        j->rel_ref(nullptr);
        return 1;
    });
    return l;
}

const std::vector<std::pair<std::string, std::string>> kDebug = {{"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_FULLDEBUG"}};

}  // namespace

TEST(JobModify, TheCentralManagerExtendsLimitsOfKnownStepsAndTheirPrimaryMachineIsTold) {
    RoadSetup t(kDebug);
    std::mutex mu;
    std::vector<std::string> extensions;
    t.exec1->on(35, [&](int, BvStream& s) {
        string id;
        long long sec = 0;
        int hard = -1, soft = -1;
        s.route(id) && s.route(sec) && s.route(hard) && s.route(soft);
        std::lock_guard<std::mutex> g(mu);
        extensions.push_back(id.str() + " " + std::to_string(sec) + " " + std::to_string(hard) + " " +
                             std::to_string(soft));
    });
    ASSERT_TRUE(t.run()) << t.logText();
    // The step on kExec1 (its primary machine) and kExec2, its limits unlimited (-1).
    std::string step = runningStep(t, 5100);
    ASSERT_FALSE(step.empty()) << t.logText();

    // The hard flag of the first word holds for the second; the unknown step is passed over.
    ASSERT_TRUE(modify(kCm, t.port, {{3 | BvModifyParms::EXTEND_HARD, 10}, {3, 5}}, {"localhost.999.0", step}));
    ASSERT_TRUE(t.logHas("MODIFY: JobQueue update was successful for Step " + step)) << t.logText();
    EXPECT_TRUE(t.logHas("MODIFY: Cannot find step localhost.999.0. No modification will be done."));
    // The gang-or-API flag alone: the order goes on and no limit changes.
    ASSERT_TRUE(modify(kCm, t.port, {{3 | BvModifyParms::GANG_OR_API, 7}}, {step}));
    ASSERT_TRUE(brevtest::waitUntil([&] {
        std::lock_guard<std::mutex> g(mu);
        return !extensions.empty();
    })) << t.logText();
    // From another machine it is refused before anything is read.
    ASSERT_TRUE(modify(kExec2, t.port, {{3 | BvModifyParms::EXTEND_HARD, 1000}}, {step}));
    ASSERT_TRUE(t.logHas(std::string("Transaction 35 (JobModify) from ") + kExec2 + " refused")) << t.logText();
    ASSERT_EQ(0, t.schedd().stop());
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(std::vector<std::string>{step + " 420 0 0"}, extensions);
    }
    Limits l = storedLimits(t.spool, step);
    EXPECT_EQ(-1 + 900, l.hard);
    EXPECT_EQ(-1 + 900, l.origHard);
    EXPECT_EQ(-1, l.soft);
    EXPECT_EQ(-1, l.origSoft);

    // The daemon started again works on the stored limits.
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    ASSERT_TRUE(modify(kCm, t.port, {{3 | BvModifyParms::EXTEND_SOFT, 1}}, {step}));
    ASSERT_TRUE(t.logHas("Current Soft Wall Clock Limit: old:  -1 sec. new: 59 sec.")) << t.logText();
    ASSERT_EQ(0, t.schedd().stop());
    l = storedLimits(t.spool, step);
    EXPECT_EQ(-1 + 900, l.hard);
    EXPECT_EQ(59, l.soft);
    EXPECT_EQ(59, l.origSoft);
}

// A step made a scale-across step on the main cluster gives its job the cluster record its
// distribution needs (this cluster as the submitting and the sending one, the owner, the
// submitting host); a job that has one keeps it, and nothing is made elsewhere.
TEST(JobModifyKinds, AScaleAcrossStepOnTheMainClusterGetsItsJobsClusterRecord) {
    const std::string base =
        "MULTICLUSTER = true\nCLUSTER_NAME = alpha\nCENTRAL_MANAGER_LIST = localhost\n[machine localhost]\n"
        "[cluster beta]\nSCALE_ACROSS = true\nCENTRAL_MANAGER_LIST = b1\nINBOUND_HOSTS = b1\nADDRESSES = b1=127.0.1.3\n"
        "[cluster alpha]\nINBOUND_HOSTS = localhost\n";
    struct Case {
        const char* what;
        std::string config, option;
        bool hasRecord;  // the job has a cluster record before the change
        bool made;       // a record is made by the change
    } cases[] = {
        {"the main cluster", "SCALE_ACROSS_MAIN = alpha\n" + base, "scale_across", false, true},
        {"a member cluster", "SCALE_ACROSS_MAIN = beta\n" + base, "scale_across", false, false},
        {"another option", "SCALE_ACROSS_MAIN = alpha\n" + base, "local", false, false},
        {"a job that has its record", "SCALE_ACROSS_MAIN = alpha\n" + base, "SCALE_ACROSS", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        string error;
        BvCluster* c = FileConfigReader::readText(k.config.c_str(), "test", error);
        ASSERT_NE(c, nullptr) << error.c_str();
        BvConfig::install(c);
        ParallelStep s;
        s.job->owner = "alice";
        ClusterInfo* before = nullptr;
        if (k.hasRecord) {
            before = new ClusterInfo;
            before->submittingCluster = "gamma";
            s.job->clusterInfo(before);
        }
        s.apply({{BvModifyParms::CLUSTER_OPTION, text(k.option.c_str())}});
        ClusterInfo* ci = s.job->clusterInfo();
        if (!k.made) {
            EXPECT_EQ(ci, before);
            continue;
        }
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ("alpha", ci->submittingCluster);
        EXPECT_EQ("alpha", ci->sendingCluster);
        EXPECT_EQ("alice", ci->submittingUser);
        EXPECT_EQ("localhost", ci->submittingScheddHost);
        EXPECT_EQ((std::vector<string>{string("localhost")}), ci->inboundScheddHosts);
    }
}
