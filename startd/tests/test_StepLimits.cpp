// A step's limits, queries and classes through the real Brev_startd: the job CPU limit
// checked against a task that burns CPU, the wall-clock limit reported to the central manager
// and enforced on its order, stretched by the step's scheduler daemon and held while the step
// is preempted; the job query (31); the class drain and resume (85, 86); a run policy that
// names a step value.
#include <climits>

#include "StartdRig.h"
#include "config/CmdParms.h"
#include "daemon/CommandDriver.h"
#include "wire/ManagerMessages.h"
#include "wire/StepMessages.h"

using namespace startdrig;

namespace {

// One int answer to a request from `source` (-99 when none came).
int askInt(int port, const char* source, int number, const std::function<bool(BvStream&)>& body) {
    int ans = -99;
    request(port, source, number, body, [&](BvStream& s) { return s.route(ans) != 0; });
    return ans;
}

// The central manager's StepLimit (90) for a step.
int stepLimit(int port, const std::string& id, int kind, const char* source = "127.0.0.3") {
    brev::wire::StepLimitNotice n{string(id.c_str()), kind};
    return askInt(port, source, 90, [&](BvStream& s) { return n.encode(s) != 0; });
}

std::string stepOf(int job) { return "schedd1." + std::to_string(job) + ".0"; }

StepEdit limits(long long cpuHard, long long cpuSoft, long long wallHard = -1, long long wallSoft = -1) {
    return [=](Step* s) {
        s->stepVars()->jobCpuLimit.hard = cpuHard;
        s->stepVars()->jobCpuLimit.soft = cpuSoft;
        s->stepVars()->wallClockLimit.hard = wallHard;
        s->stepVars()->wallClockLimit.soft = wallSoft;
    };
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs a step of a given job number and waits until it runs.
bool runJob(Rig& r, int job, const StepEdit& edit) {
    return jobStart(r.port, kDispatch + job, 0, edit, job) == 1 && waitUntil([&] {
               auto rep = r.schedd.reportsOf(stepOf(job));
               return !rep.empty() && rep.back().find(":" + std::to_string(Status::STATE_RUNNING)) != std::string::npos;
           });
}

// The wall-clock reports (90) the fake central manager took, as "step kind".
struct LimitReports {
    std::mutex mu;
    std::vector<std::string> got;
    void take(Rig& r) {
        r.cm.on(90, [this](BvStream& s) {
            brev::wire::StepLimitNotice n;
            n.decode(s);
            s.skiprecord();
            {
                std::lock_guard<std::mutex> g(mu);
                got.push_back(std::string(n.stepId.c_str()) + " " + std::to_string(n.kind));
            }
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
    }
    bool has(const std::string& what) {
        std::lock_guard<std::mutex> g(mu);
        return std::find(got.begin(), got.end(), what) != got.end();
    }
};

}  // namespace

// Three steps whose tasks burn CPU, checked every second: a hard limit of 1 s is reported
// once (kind 0); a step past both limits in one check is reported hard, then soft; limits of
// 0, -1 and the largest value never fire. Each report goes to the step's own starter with the
// job CPU limit.
TEST(StepLimits, JobCpuLimitsAreReportedOnceHardBeforeSoft) {
    Rig r(std::map<std::string, std::string>{{"JOB_LIMIT_POLICY", "1"}, {"MAX_STARTERS", "3"}});
    r.flag("child");
    r.flag("burn");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, limits(1, -1)));
    ASSERT_TRUE(runJob(r, 2, limits(1, 1)));
    ASSERT_TRUE(runJob(r, 3, limits(LLONG_MAX, 0)));
    const std::string seq = r.tc.dir() + "/limits.seq";
    ASSERT_TRUE(waitUntil([&] {
        std::string s = brevtest::TestCluster::readFile(seq);
        return count(s, stepOf(1) + " 0") == 1 && count(s, stepOf(2) + " 1") == 1;
    })) << brevtest::TestCluster::readFile(seq);
    // Three more checks change nothing.
    const std::string checked = "job CPU limits of 3 steps checked.";
    size_t before = count(r.log(), checked);
    ASSERT_TRUE(waitUntil([&] { return count(r.log(), checked) >= before + 3; }));
    std::string s = brevtest::TestCluster::readFile(seq);
    EXPECT_EQ(s.find(stepOf(3)), std::string::npos) << s;
    EXPECT_EQ(count(s, stepOf(1)), 1u) << s;
    EXPECT_EQ(count(s, stepOf(2)), 2u) << s;
    EXPECT_LT(s.find(stepOf(2) + " 0"), s.find(stepOf(2) + " 1")) << s;
    std::string hard = brevtest::TestCluster::readFile(r.tc.dir() + "/limit.0.0") +
                       brevtest::TestCluster::readFile(r.tc.dir() + "/limit.0.1");
    EXPECT_TRUE(has(hard, stepOf(1) + " 17 1 -1")) << hard;
    EXPECT_TRUE(has(r.log(), "exceeded the task cpu hard limit of 1"));
    for (int job = 1; job <= 3; ++job) EXPECT_EQ(order(r.port, 53, stepOf(job)), 1);
}

// A soft wall-clock limit of 2 s goes to the central manager as 90 kind 3. The central
// manager's 90 back gives the starter 78 kind 3 and is answered 1, 0 for a step that is not
// here; from another machine it is refused. Kind 2 leaves the step with its user tasks
// terminated: it is no longer preempted.
TEST(StepLimits, WallClockGoesToTheCentralManagerAndItsOrderComesBack) {
    Rig r;
    LimitReports cm;
    cm.take(r);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, limits(-1, -1, -1, 2)));
    ASSERT_TRUE(waitUntil([&] { return cm.has(stepOf(1) + " 3"); }));
    EXPECT_TRUE(has(r.log(), "WALL_CLOCK_LIMIT_SOFT exceeded for step " + stepOf(1)));

    EXPECT_EQ(stepLimit(r.port, stepOf(1), 3, "127.0.0.2"), -99);
    EXPECT_EQ(stepLimit(r.port, stepOf(1), 3), 1);
    ASSERT_TRUE(r.noted("limit.3.0"));
    EXPECT_TRUE(has(brevtest::TestCluster::readFile(r.tc.dir() + "/limit.3.0"), " 18 -1 2"));
    EXPECT_EQ(stepLimit(r.port, "schedd1.9.0", 3), 0);

    EXPECT_EQ(stepLimit(r.port, stepOf(1), 2), 1);
    ASSERT_TRUE(r.noted("limit.2.0"));
    noAnswerOrder(r.port, 95, "127.0.0.6");
    EXPECT_TRUE(r.logged("is either terminated or in the process of termination. Skipping preemption."));
    EXPECT_EQ(order(r.port, 53, stepOf(1)), 1);
}

// 35 stretches only the limits it names, and only from the step's scheduler daemon.
TEST(StepLimits, ExtendWallClockOnlyFromTheStepsScheduler) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, limits(-1, -1, 600, 500)));
    auto extend = [&](const char* source) {
        brev::wire::WallClockExtension x{string(stepOf(1).c_str()), 300, 1, 0};
        request(r.port, source, 35, [&](BvStream& s) { return x.encode(s) != 0; }, nullptr);
    };
    extend("127.0.0.2");
    ASSERT_TRUE(r.logged("EXTEND_WALLCLOCK_LIMIT: order for " + stepOf(1) + " refused"));
    EXPECT_FALSE(has(r.log(), "Current Hard Wall Clock Limit"));
    extend("127.0.0.6");
    ASSERT_TRUE(r.logged("Current Hard Wall Clock Limit: old:  600 sec. new: 900 sec."));
    EXPECT_TRUE(r.logged("_hard_wall_clock_timer prolonged by 300 sec."));
    EXPECT_FALSE(has(r.log(), "Current Soft Wall Clock Limit"));
    EXPECT_EQ(order(r.port, 53, stepOf(1)), 1);
}

// A preempted step's wall clock stands still: it does not expire while preempted, also past
// its deadline, and expires after it is resumed.
TEST(StepLimits, PreemptedStepsWallClockStandsStill) {
    Rig r(std::map<std::string, std::string>{{"MAX_STARTERS", "2"}});
    LimitReports cm;
    cm.take(r);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 2, limits(-1, -1, -1, 3)));
    {
        string sid(stepOf(2).c_str());
        request(r.port, "127.0.0.6", 95, [&](BvStream& s) { return s.route(sid) != 0; }, nullptr);
    }
    ASSERT_TRUE(r.noted("preempt.0"));
    ASSERT_TRUE(runJob(r, 1, limits(-1, -1, -1, 3)));
    // The step started after the preempted one has expired: the preempted one's three
    // seconds have passed too.
    ASSERT_TRUE(waitUntil([&] { return cm.has(stepOf(1) + " 3"); }));
    EXPECT_FALSE(cm.has(stepOf(2) + " 3"));
    {
        string sid(stepOf(2).c_str());
        request(r.port, "127.0.0.6", 96, [&](BvStream& s) { return s.route(sid) != 0; }, nullptr);
    }
    ASSERT_TRUE(r.noted("unpreempt"));
    EXPECT_TRUE(waitUntil([&] { return cm.has(stepOf(2) + " 3"); }));
    for (int job = 1; job <= 2; ++job) EXPECT_EQ(order(r.port, 53, stepOf(job)), 1);
}

// 31 of type 4 for a step that is here and one that is not answers one job and the integer
// 9; type 0x400 answers 9 alone.
TEST(StepLimits, JobQueryAnswersTheStepsFoundAndNine) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, nullptr));
    auto query = [&](unsigned type, std::vector<std::string> ids, int& jobs, int& last) {
        jobs = 0;
        last = -1;
        QueryParms q(0);
        q.flags = type;
        for (auto& id : ids) q.stepIds().insert(string(id.c_str()));
        return request(
            r.port, "127.0.0.2", 31, [&](BvStream& s) { return s.route(static_cast<Element&>(q)) != 0; },
            [&](BvStream& s) {
                s.setRouteWord(routeWord(BV_STARTD, BV_QUERY_CLIENT, Trans::Query));
                for (int i = 0; i < 10; ++i) {
                    Element* e = nullptr;
                    if (!s.route(e) || !e) return false;
                    if (Job* j = dynamic_cast<Job*>(e)) {
                        ++jobs;
                        j->get_ref("test");
                        j->rel_ref("test");
                        continue;
                    }
                    e->to_int(last);
                    delete e;
                    return true;
                }
                return false;
            });
    };
    int jobs = 0, last = 0;
    ASSERT_TRUE(query(QueryParms::QUERY_STEPID, {stepOf(1), stepOf(7)}, jobs, last));
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(last, 9);
    ASSERT_TRUE(query(QueryParms::QUERY_PROCID, {"1"}, jobs, last));
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(last, 9);
    ASSERT_TRUE(query(QueryParms::QUERY_STEPID | 1, {stepOf(1)}, jobs, last));
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(order(r.port, 53, stepOf(1)), 1);
}

// The run classes (25034) of the machine reports the fake central manager took: those of the
// last report the daemon sent. Reports sent one after another on connections of their own are
// served side by side here, so the last one served may be an earlier one.
struct RunClassReports {
    std::mutex mu;
    std::string last;
    unsigned long long lastOrder = 0;
    bool seen = false;
    explicit RunClassReports(Rig& r) {
        r.cm.on(20, [this](BvStream& s) {
            brev::wire::MachineReport rep;
            if (!rep.decode(s)) return;
            const brev::wire::MachineValue* v = rep.find(25034);
            if (!v || v->kind != brev::wire::MachineValue::Text) return;
            std::lock_guard<std::mutex> g(mu);
            // As the managers take them.
            if (brev::olderThanTaken(lastOrder, brevtest::FakePeer::connectionOrder())) return;
            last = v->text.str();
            seen = true;
        });
    }
    bool becomes(const std::string& text) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            return seen && last == text;
        });
    }
};

// DrainClass for "short" refuses a new step of that class and starts one of "long";
// ResumeClass lets "short" in again; the order from another machine changes nothing.
TEST(StepLimits, DrainClassRefusesOnlyItsClassUntilResumed) {
    Rig r(std::map<std::string, std::string>{{"CLASS", "short long"}, {"MAX_STARTERS", "4"}});
    RunClassReports classes(r);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(classes.becomes("short long"));
    auto classOrder = [&](int number, const char* source) {
        CtlParms p(0);
        p.classNames.insert(string("short"));
        request(r.port, source, number, [&](BvStream& s) { return s.route(static_cast<Element&>(p)) != 0; }, nullptr);
    };
    auto cls = [](const char* name) { return [name](Step* s) { s->stepVars()->className = string(name); }; };
    auto lastCode = [&](int job, int code) {
        return waitUntil([&] {
            auto rep = r.schedd.reportsOf(stepOf(job));
            return !rep.empty() && rep.back().find(":" + std::to_string(code)) != std::string::npos;
        });
    };
    classOrder(85, "127.0.0.2");
    ASSERT_TRUE(r.logged("DrainClass from other refused"));
    ASSERT_TRUE(runJob(r, 1, cls("short")));
    classOrder(85, "127.0.0.1");
    ASSERT_TRUE(r.logged("Got DRAIN_CLASS command."));
    // The central manager hears of the drained class and matches no step of it here.
    EXPECT_TRUE(classes.becomes("-short long"));
    EXPECT_EQ(jobStart(r.port, kDispatch + 2, 0, cls("short"), 2), 1);
    EXPECT_TRUE(lastCode(2, Status::STATE_REJECTED));
    ASSERT_TRUE(runJob(r, 3, cls("long")));
    classOrder(86, "127.0.0.1");
    ASSERT_TRUE(r.logged("Got RESUMECLASS command."));
    EXPECT_TRUE(classes.becomes("short long"));
    ASSERT_TRUE(runJob(r, 4, cls("short")));
    for (int job : {1, 3, 4}) EXPECT_EQ(order(r.port, 53, stepOf(job)), 1);
}

// Steps count against their class; a reread that lowers the class's maximum below what runs
// marks it draining partially, a class the configuration dropped stays hidden while its step
// runs, a step of a class nobody configured is counted too, and every count returns to 0 as
// the steps end.
TEST(StepLimits, RunClassCountsSurviveAReconfiguration) {
    Rig r(std::map<std::string, std::string>{{"CLASS", "short(4) long"}, {"MAX_STARTERS", "4"}});
    RunClassReports classes(r);
    ASSERT_TRUE(r.start());
    auto cls = [](const char* name) { return [name](Step* s) { s->stepVars()->className = string(name); }; };
    ASSERT_TRUE(runJob(r, 1, cls("short")));
    ASSERT_TRUE(runJob(r, 2, cls("short")));
    ASSERT_TRUE(runJob(r, 3, cls("long")));
    ASSERT_TRUE(runJob(r, 4, cls("unlisted")));
    ASSERT_TRUE(r.logged("The max_starters  are (4) and the starters in use are (4).\n"));
    EXPECT_TRUE(classes.becomes("short long"));
    r.tc.set("CLASS", "short(1)");
    r.tc.write();
    kill(r.startd.pid(), SIGHUP);
    ASSERT_TRUE(r.logged("class \"short\" is draining partially(class used starters 2, class max starters 1, "
                         "machine max starters 4).\n"));
    EXPECT_TRUE(classes.becomes("short"));
    for (int job = 1; job <= 4; ++job) EXPECT_EQ(order(r.port, 53, stepOf(job)), 1);
    EXPECT_TRUE(r.logged("The max_starters  are (4) and the starters in use are (0).\n"));
    // The machine is idle again and takes a step of the drained-partially class.
    ASSERT_TRUE(runJob(r, 5, cls("short")));
    EXPECT_EQ(order(r.port, 53, stepOf(5)), 1);
}

// A SUSPEND expression that names a step value suspends only the step it is true for.
TEST(StepLimits, SuspendNamingAStepValueSuspendsOnlyThatStep) {
    Rig r(std::map<std::string, std::string>{{"SUSPEND", "JobNumber == 2"}, {"MAX_STARTERS", "2"}});
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, nullptr));
    ASSERT_TRUE(runJob(r, 2, nullptr));
    const std::string usr1 = "got." + std::to_string(SIGUSR1) + ".";
    ASSERT_TRUE(r.noted(usr1 + stepOf(2)));
    // Two more polls of both steps.
    size_t before = count(r.log(), "Evaluate_situation: doing pid");
    ASSERT_TRUE(waitUntil([&] { return count(r.log(), "Evaluate_situation: doing pid") >= before + 4; }));
    EXPECT_FALSE(exists(r.tc.dir() + "/" + usr1 + stepOf(1)));
    for (int job = 1; job <= 2; ++job) EXPECT_EQ(order(r.port, 53, stepOf(job)), 1);
}

// A process of the step that ends without being waited for leaves the process table with
// its CPU time: the step's counted use keeps what was seen and never goes down. Here the
// step's processes are entries the test writes into the daemon's /proc tree under the
// starter: 3 s, then 3 s + 1 s, then the 3 s one gone. A run policy that suspends a step
// whose use is between 0 and 3 s must never fire.
TEST(StepLimits, AStepsCountedCpuUseNeverGoesDown) {
    Rig r(std::map<std::string, std::string>{{"JOB_LIMIT_POLICY", "1"},
                                             {"SUSPEND", "JobCpuTime > 0 && JobCpuTime < 3"}});
    r.flag("child");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, limits(100000, -1)));
    std::string child = brevtest::TestCluster::readFile(r.tc.dir() + "/childpid");
    std::string stat = brevtest::TestCluster::readFile("/proc/" + child + "/stat");
    size_t rp = stat.rfind(')');
    ASSERT_NE(rp, std::string::npos) << child;
    int starter = std::atoi(stat.c_str() + rp + 4);  // ") S <ppid>"
    ASSERT_GT(starter, 1) << stat;
    const long tick = sysconf(_SC_CLK_TCK);
    const std::string proc = r.tc.dir() + "/root/proc/";
    // Pids no process of this machine has (above the kernel's largest).
    auto add = [&](int pid, int seconds) {
        mkdir((proc + std::to_string(pid)).c_str(), 0755);
        std::ofstream(proc + std::to_string(pid) + "/stat")
            << pid << " (burner) S " << starter << " 0 0 0 0 0 0 0 0 0 " << seconds * tick
            << " 0 0 0 0 0 1 0 " << 1000 + pid << " 0 0\n";
    };
    auto gone = [&](int pid) {
        unlink((proc + std::to_string(pid) + "/stat").c_str());
        rmdir((proc + std::to_string(pid)).c_str());
    };
    const std::string checked = "job CPU limits of 1 steps checked.";
    const std::string polled = "Evaluate_situation: doing pid";
    auto passes = [&](size_t n) {
        size_t c = count(r.log(), checked), p = count(r.log(), polled);
        return waitUntil([&] { return count(r.log(), checked) >= c + n && count(r.log(), polled) >= p + n; });
    };
    add(5000001, 3);
    ASSERT_TRUE(passes(2));
    add(5000002, 1);
    ASSERT_TRUE(passes(2));
    gone(5000001);
    ASSERT_TRUE(passes(3));
    gone(5000002);
    EXPECT_FALSE(exists(r.tc.dir() + "/got." + std::to_string(SIGUSR1) + "." + stepOf(1)))
        << "the step's counted CPU use went down";
    EXPECT_EQ(order(r.port, 53, stepOf(1)), 1);
}

// The central manager's VerifyStartdCmd (50) has every step that is ready verified with its
// scheduler daemon (its status reported again); from another machine it is refused.
TEST(StepLimits, VerifyFromTheCentralManagerReportsTheStepsAgain) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, nullptr));
    request(r.port, "127.0.0.2", 50, [](BvStream&) { return true; }, nullptr);
    ASSERT_TRUE(r.logged("VerifyStartdCmd"));  // the refusal names the transaction
    EXPECT_FALSE(has(r.log(), "VERIFY_ACTIVE: Central manager indicates recovery action is necessary."));
    request(r.port, "127.0.0.3", 50, [](BvStream&) { return true; }, nullptr);
    ASSERT_TRUE(r.logged("VERIFY_ACTIVE: Verifying all active job steps in READY state."));
    EXPECT_EQ(order(r.port, 53, stepOf(1)), 1);
}

// A step taken back from its starter after the daemon was killed has its wall clock watched
// again, from the take-over.
TEST(StepLimits, AStepTakenBackAfterACrashKeepsItsWallClock) {
    Rig r;
    LimitReports cm;
    cm.take(r);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(runJob(r, 1, limits(-1, -1, -1, 30)));
    r.startd.stop(SIGKILL, 20);
    brevtest::Daemon again;
    ASSERT_TRUE(again.start("Brev_startd", {"-f", "-c", r.comm}, r.env, r.tc.dir() + "/log/out2"));
    ASSERT_TRUE(r.logged("taken back from its starter"));
    std::string log = r.log();
    size_t second = log.rfind("STARTING UP");
    ASSERT_NE(second, std::string::npos);
    EXPECT_TRUE(waitUntil([&] {
        return r.log().find("StartdStep::waitForWallClock: Waiting on soft limit", second) != std::string::npos;
    })) << r.log().substr(second);
    EXPECT_EQ(order(r.port, 53, stepOf(1)), 1);
}
