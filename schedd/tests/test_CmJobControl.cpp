// The central manager's job control through the real Brev_schedd: preempt and resume with
// the orders they send on (one by one to machines of an old release, down the tree to the
// others), the flag word and hold times by the sender's release with the events of a
// registered scheduler, the priority, Not Run, and the vacate orders to one machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tuple>
#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "core/EnCrypt.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqHold.h"
#include "schedd/links/CmCommands.h"
#include "schedd/tests/SqStepFixture.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/ResMgrMessages.h"

using namespace sqtest;

namespace {

// The third execution machine of these tests (a configured machine of ScheddSetup's cluster).
constexpr const char* kExec3 = kStranger;
const std::vector<const char*> kThree = {kExec1, kExec2, kExec3};

// What the fake execution daemons are sent: direct orders (56, 95, 96) with their step, and
// the job commands of hierarchical messages with their destinations and flag.
struct ExecOrders {
    struct Order {
        std::string machine;
        int number = 0;
        std::string step;
        std::vector<std::string> destinations;
        int adapterPreemptable = -1;
    };
    std::mutex mu;
    std::vector<Order> got;

    void attach(brevtest::FakePeer& p, const std::string& machine) {
        for (int n : {95, 96, 56})
            p.on(n, [this, machine](int number, BvStream& s) {
                string id;
                s.route(id);
                if (number == 56) {
                    s.encode();
                    int one = 1;
                    s.route(one);
                    s.endofrecord(TRUE);
                }
                add({machine, number, id.str(), {}, -1});
            });
        sqtest::onHierarchical(p, [this, machine](HierarchicalCommunique& hc) {
            if (auto* c = dynamic_cast<HierJobCmd*>(hc.data())) {
                Order o{machine, 103 * 1000 + c->command, c->stepId.str(), {}, c->adapterPreemptable};
                for (const string& d : hc.destinations()) o.destinations.push_back(d.str());
                add(o);
            }
        });
    }
    void add(const Order& o) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(o);
    }
    std::vector<Order> of(int number) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Order> v;
        for (const Order& o : got)
            if (o.number == number) v.push_back(o);
        return v;
    }
    bool waitFor(int number, size_t n) {
        return brevtest::waitUntil([&] { return of(number).size() >= n; });
    }
};

// A daemon with three fake execution daemons that record their orders.
struct ThreeMachines : ExecOrders, ScheddSetup {
    std::unique_ptr<brevtest::FakePeer> exec3;
    explicit ThreeMachines(const std::vector<std::pair<std::string, std::string>>& extra = {})
        : ScheddSetup(extra) {
        exec3 = std::make_unique<brevtest::FakePeer>(kExec3, exec1->port());
        attach(*exec1, kExec1);
        attach(*exec2, kExec2);
        attach(*exec3, kExec3);
    }
};

// A step of a new job started on the three machines, whose execution daemons report it
// running speaking protocol `version`; the step id or "".
std::string runningOnThree(ScheddSetup& t, int dt, int version) {
    int arrivals = t.cm->count(7);
    int n = submitJob(t, 1, StepVars::NOTIFY_NEVER);
    if (n < 0 || !t.cm->waitFor(7, arrivals + 1)) return "";
    std::string step = "localhost." + std::to_string(n) + ".0";
    if (jobStart(t.port, step, dt, StepVars::NOTIFY_NEVER, kThree) != 1) return "";
    brevtest::ClientVersion v(version);
    for (int code : {2, 4})
        for (const char* m : kThree) report(m, t.port, step, dt, code);
    return t.waitStepState(step, "->Running(new)") ? step : "";
}

// One of the central manager's job-control requests from `from`; the answer (-99: none).
int cmRequest(const char* from, int port, int number, const std::function<bool(BvStream&)>& body,
              int timeout = 30) {
    int ack = -99;
    sendFrom(from, port, 3, number, body, [&](BvStream& s) { return s.route(ack) != 0; }, timeout);
    return ack;
}

int preempt(const char* from, int port, const std::string& step, const std::string& by, int adapterPreemptable) {
    brev::wire::JobPreemptRequest r{string(step), string(by), adapterPreemptable};
    return cmRequest(from, port, 95, [&](BvStream& s) { return r.encode(s) != 0; });
}

int resume(int port, const std::string& step) {
    string id(step);
    return cmRequest(kCm, port, 96, [&](BvStream& s) { return s.route(id) != 0; });
}

int jobFlags(int port, const std::string& step, int flags, int times = 3) {
    return cmRequest(kCm, port, 4, [&](BvStream& s) {
        string id(step);
        bool ok = s.route(id) && s.route(flags);
        // Hold times 111, 222, 333: as many as the test says, whatever the header announces.
        for (int i = 1; ok && i <= times; i++) {
            int v = 111 * i;
            ok = s.route(v);
        }
        return ok;
    });
}

// The steps of the job queue of a stopped daemon, by id (each a copy of what was stored).
struct StoredStep {
    int state = -1;
    std::string preempting;
    int preemptTime = 0, priority = 0, flags = 0, userHold = 0, lastHold = 0, lastSystemHold = 0;
    int completionCode = 0;
};
std::map<std::string, StoredStep> storedSteps(const std::string& spool) {
    std::map<std::string, StoredStep> out;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](Job* j) {
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            Step* st = dynamic_cast<Step*>(js);
            if (!st) continue;
            out[st->id().str()] = {st->state(), st->preemptingStepId.str(), st->preemptStartTime, st->priority,
                                   st->flags, st->userHoldTime, st->lastHoldTime, st->lastSystemHoldTime,
                                   st->completionCode};
        }
        j->rel_ref(nullptr);
        return 1;
    });
    return out;
}

}  // namespace

TEST(CmJobControl, PreemptOfStepsOfAnOldReleaseOrdersEachMachineAndIsStored) {
    ThreeMachines t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = runningOnThree(t, 4000, 139);
    ASSERT_FALSE(step.empty()) << t.logText();

    int before = (int)time(nullptr);
    EXPECT_EQ(1, preempt(kCm, t.port, step, "localhost.77.0", 1));
    ASSERT_TRUE(t.waitFor(95, 3)) << t.logText();
    std::map<std::string, int> perMachine;
    for (const auto& o : t.of(95)) {
        EXPECT_EQ(step, o.step);
        perMachine[o.machine]++;
    }
    EXPECT_EQ(perMachine, (std::map<std::string, int>{{kExec1, 1}, {kExec2, 1}, {kExec3, 1}}));
    EXPECT_TRUE(t.of(103 * 1000 + 95).empty());
    EXPECT_TRUE(t.waitStepState(step, "Running(cur)->Preempt Pending(new)")) << t.logText();

    // The daemon ends; its job queue holds the preempted step as it was left.
    ASSERT_EQ(0, t.schedd().stop());
    StoredStep st = storedSteps(t.spool)[step];
    EXPECT_EQ(Step::PREEMPT_PENDING, st.state);
    EXPECT_EQ("localhost.77.0", st.preempting);
    EXPECT_GE(st.preemptTime, before);
    EXPECT_LE(st.preemptTime, (int)time(nullptr));
}

TEST(CmJobControl, PreemptAndResumeGoDownTheTreeOfNewerMachinesOnlyFromTheCentralManager) {
    ThreeMachines t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = runningOnThree(t, 4100, 204);
    ASSERT_FALSE(step.empty()) << t.logText();

    // From another machine the request is refused before anything is read.
    EXPECT_NE(1, preempt(kExec2, t.port, step, "localhost.78.0", 1));
    EXPECT_EQ(0, t.stepStateChanges(step, "Preempt Pending"));

    EXPECT_EQ(1, preempt(kCm, t.port, step, "localhost.78.0", 1));
    ASSERT_TRUE(t.waitFor(103 * 1000 + 95, 1)) << t.logText();
    auto hier = t.of(103 * 1000 + 95);
    ASSERT_EQ(1u, hier.size());
    EXPECT_EQ(std::vector<std::string>(kThree.begin(), kThree.end()), hier[0].destinations);
    EXPECT_EQ(1, hier[0].adapterPreemptable);
    EXPECT_TRUE(t.of(95).empty());

    EXPECT_EQ(1, resume(t.port, step));
    ASSERT_TRUE(t.waitFor(103 * 1000 + 96, 1)) << t.logText();
    EXPECT_TRUE(t.waitStepState(step, "Preempt Pending(cur)->Resume Pending(new)")) << t.logText();
    EXPECT_TRUE(t.of(96).empty());
    ASSERT_EQ(0, t.schedd().stop());
    StoredStep st = storedSteps(t.spool)[step];
    EXPECT_EQ(Step::RESUME_PENDING, st.state);
    EXPECT_EQ("", st.preempting);
    EXPECT_GT(st.preemptTime, 0);
}

TEST(CmJobControl, JobFlagsReadsTheHoldTimesOfItsSendersReleaseAndTellsRegisteredSchedulers) {
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_FULLDEBUG"}});
    // A scheduler registered through the resource manager: the step's hold and release
    // events reach it.
    std::mutex mu;
    std::vector<std::tuple<std::string, int, int>> changes;  // step, state, flag word
    t.rm->on(203, [&](int, BvStream& s) {
        brev::wire::RmApiEvent ev;
        if (!ev.decode(s)) return;
        s.encode();
        brev::wire::RmReply().encode(s);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(mu);
        if (ev.objectType == brev::wire::RmApiEvent::STATE_CHANGE)
            changes.push_back({ev.change.stepId.str(), ev.change.state, ev.change.flags});
    });
    std::string job;  // the steps whose changes are looked at: "localhost.<n>."
    auto stateChanges = [&] {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::tuple<std::string, int, int>> v;
        for (auto& c : changes)
            if (!job.empty() && std::get<0>(c).rfind(job, 0) == 0) v.push_back(c);
        return v;
    };
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    brev::wire::SchedulerRegistrationCmd reg;
    reg.list.registrations.push_back({"", kRm, t.rm->port()});
    ASSERT_TRUE(brevtest::sendServedFrom(kRm, t.port, 12, BV_SCHEDD, 210, [&](BvStream& s) { return reg.encode(s) != 0; }));

    int n = submitJob(t, 3);
    ASSERT_GT(n, 0);
    {
        std::lock_guard<std::mutex> g(mu);
        job = "localhost." + std::to_string(n) + ".";
    }
    auto id = [&](int i) { return job + std::to_string(i); };
    // One step per release of the central manager; each is sent three hold times. The
    // third is a system hold.
    const int releases[] = {159, 160, 161};
    for (int i = 0; i < 3; i++) {
        brevtest::ClientVersion v(releases[i]);
        EXPECT_EQ(1, jobFlags(t.port, id(i), i == 2 ? 0x08 : 0x10)) << releases[i];
    }
    ASSERT_TRUE(brevtest::waitUntil([&] { return stateChanges().size() >= 3; })) << t.logText();
    // Released again: an Idle event; a bit that is no hold bit changes nothing for them.
    {
        brevtest::ClientVersion v(159);
        EXPECT_EQ(1, jobFlags(t.port, id(0), 0));
    }
    {
        brevtest::ClientVersion v(160);
        EXPECT_EQ(1, jobFlags(t.port, id(1), 0x10 | 0x1));
    }
    ASSERT_TRUE(brevtest::waitUntil([&] { return stateChanges().size() >= 4; })) << t.logText();
    // A step that runs is held without an event (the first of a job of two, so that the job
    // stays when it has completed).
    int n2 = submitJob(t, 2);
    ASSERT_GT(n2, 0);
    std::string running = "localhost." + std::to_string(n2) + ".0";
    ASSERT_TRUE(t.cm->waitFor(7, 2));
    ASSERT_EQ(1, jobStart(t.port, running, 4200));
    for (int code : {2, 4})
        for (const char* m : {kExec1, kExec2}) report(m, t.port, running, 4200, code);
    ASSERT_TRUE(t.waitStepState(running, "->Running(new)")) << t.logText();
    EXPECT_EQ(1, jobFlags(t.port, running, 0x10));
    EXPECT_TRUE(t.logHas("JOB_FLAGS: Step " + running + " new flags 16."));
    // An unknown step is reported gone; so is a completed one, which is left alone.
    int gone = t.cm->count(8);
    EXPECT_EQ(1, jobFlags(t.port, "localhost.999.0", 0x10));
    EXPECT_TRUE(t.cm->waitFor(8, gone + 1));
    for (const char* m : {kExec1, kExec2}) report(m, t.port, running, 4200, Status::STATE_COMPLETED);
    ASSERT_TRUE(t.waitStepState(running, "->Completed(new)")) << t.logText();
    gone = t.cm->count(8);
    EXPECT_EQ(1, jobFlags(t.port, running, 0));
    EXPECT_TRUE(t.logHas("JOB_FLAGS: Step " + running + " is REMOVED or COMPLETED."));
    EXPECT_TRUE(t.cm->waitFor(8, gone + 1));

    // Each event carries the step's flag word, which tells the user hold from the system one.
    std::vector<std::tuple<std::string, int, int>> want = {
        {id(0), Step::HOLD, 0x10}, {id(1), Step::HOLD, 0x10}, {id(2), Step::HOLD, 0x08}, {id(0), Step::IDLE, 0}};
    EXPECT_EQ(want, stateChanges());
    ASSERT_EQ(0, t.schedd().stop());
    auto stored = storedSteps(t.spool);
    struct Row {
        int step, flags, user, last, system;
    } rows[] = {{0, 0, 0, 0, 0}, {1, 0x11, 111, 222, 0}, {2, 0x08, 111, 222, 333}};
    for (const Row& r : rows) {
        StoredStep& s = stored[id(r.step)];
        EXPECT_EQ(r.flags, s.flags) << r.step;
        EXPECT_EQ(r.user, s.userHold) << r.step;
        EXPECT_EQ(r.last, s.lastHold) << r.step;
        EXPECT_EQ(r.system, s.lastSystemHold) << r.step;
    }
    EXPECT_EQ(0x10, stored[running].flags & 0x10);
    EXPECT_EQ(Step::COMPLETED, stored[running].state);
}

TEST(CmJobControl, PriorityIsStoredAndAnUnknownStepIsReportedGone) {
    ScheddSetup t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    int n = submitJob(t, 1);
    ASSERT_GT(n, 0);
    std::string step = "localhost." + std::to_string(n) + ".0";
    auto prio = [&](const std::string& id, int p) {
        brev::wire::JobPrioRequest r{string(id), p};
        return cmRequest(kCm, t.port, 5, [&](BvStream& s) { return r.encode(s) != 0; });
    };
    int gone = t.cm->count(8);
    EXPECT_EQ(1, prio("localhost.998.0", 5));
    EXPECT_TRUE(t.cm->waitFor(8, gone + 1));
    EXPECT_TRUE(t.logHas("PRIO: Cannot find step localhost.998.0."));
    EXPECT_EQ(1, prio(step, -40));
    // Only from the central manager.
    brev::wire::JobPrioRequest other{string(step), 90};
    EXPECT_NE(1, cmRequest(kStranger, t.port, 5, [&](BvStream& s) { return other.encode(s) != 0; }, 5));
    ASSERT_EQ(0, t.schedd().stop());
    EXPECT_EQ(-40, storedSteps(t.spool)[step].priority);
}

TEST(CmJobControl, NotRunEndsABatchStepOnlyOnTheCentralManagersWord) {
    brevtest::TestCluster scratch;
    CapturedMail mail(scratch.dir());
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"MAIL", mail.program}});
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    // The first step of two, so that the job (and the step's record) stays.
    int n = submitJob(t, 2, StepVars::NOTIFY_ALWAYS);
    ASSERT_GT(n, 0);
    std::string step = "localhost." + std::to_string(n) + ".0";
    brev::wire::JobNotRunRequest r{string(step), string("No machine of class small is up.\n")};
    auto body = [&](BvStream& s) { return r.encode(s) != 0; };

    // From another machine nothing happens.
    EXPECT_NE(1, cmRequest(kStranger, t.port, 65, body, 5));
    EXPECT_EQ(0, t.stepStateChanges(step, "Not Run"));

    int ends = t.cm->count(8) + t.cm->count(10);
    EXPECT_EQ(1, cmRequest(kCm, t.port, 65, body));
    ASSERT_TRUE(t.waitStepState(step, "Idle(cur)->Not Run(new)")) << t.logText();
    ASSERT_TRUE(mail.waitFor(step)) << mail.text();
    // The central manager decided it: it is not told again.
    EXPECT_EQ(ends, t.cm->count(8) + t.cm->count(10));
    // An unknown step is only acknowledged.
    brev::wire::JobNotRunRequest unknown{string("localhost.997.0"), string("x")};
    EXPECT_EQ(1, cmRequest(kCm, t.port, 65, [&](BvStream& s) { return unknown.encode(s) != 0; }));
    ASSERT_EQ(0, t.schedd().stop());
    StoredStep st = storedSteps(t.spool)[step];
    EXPECT_EQ(Step::NOT_RUN, st.state);
    EXPECT_EQ(1002, st.completionCode);
}

namespace {
// An execution daemon that takes every connection and hangs up without a word.
struct SilentStartd {
    int fd = -1;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread th;
    SilentStartd(const char* address, int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0) return;
        th = std::thread([this] {
            while (!stop) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) break;
                accepted++;
                char buf[512];
                (void)!read(c, buf, sizeof buf);
                close(c);
            }
        });
    }
    ~SilentStartd() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (th.joinable()) th.join();
    }
};
}  // namespace

// The daemon object in this process, without its main sequence: what it does with one step.
SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

TEST(CmJobControlInProcess, AVacateOrderToASilentMachineIsSentFourTimesThenTheStepIsIdledThere) {
    SqDaemon* d = daemonObject();
    // Threads that run something: the daemon's idle workers do not count.
    auto running = [] { return Thread::activeThreadCount() - brev::idleWorkers(); };
    const int threads = running();
    int port = brevtest::freePort("127.0.3.2");
    SilentStartd silent("127.0.3.2", port);
    auto portOf = HierarchicalCommunique::portOf;
    HierarchicalCommunique::portOf = [port](const string&, int) { return port; };
    brevtest::FakePeer answering("127.0.3.1", port);
    ExecOrders orders;
    orders.attach(answering, "127.0.3.1");
    {
        sqtest::StepOnMachines f({Status::STATE_RUNNING, Status::STATE_RUNNING}, 61, "127.0.3.");
        f.st->state(Step::RUNNING);
        // The step's messages are read under its lock: the daemon's threads write them.
        auto message = [&](int i) {
            f.rec->Lock("test");
            std::string m = f.st->statusAt(i)->messageText().c_str();
            f.rec->UnLock("test");
            return m;
        };
        CmCommands::queueVacateOrder(f.rec);
        // The answering machine takes its order at once; the silent one is tried four times
        // (once and three retries, three seconds apart), then made idle by force on a thread
        // that goes on to vacate the step where it still runs. The test ends once every thread
        // the order started has ended.
        EXPECT_TRUE(orders.waitFor(56, 1));
        EXPECT_TRUE(brevtest::waitUntil(
            [&] { return !message(1).empty() && running() == threads; }, std::chrono::seconds(40)));
        EXPECT_EQ(4, silent.accepted.load());
        EXPECT_NE(message(1).find("forced this job into idle state"), std::string::npos);
        EXPECT_TRUE(message(0).empty());
        EXPECT_TRUE(brevtest::waitUntil([&] { return f.rec->activeTransactionCount() == 0; }));
        for (BvMachine* m : f.machines) m->cancelTransactions();
        EXPECT_TRUE(brevtest::waitUntil([&] { return running() == threads; }));
    }
    HierarchicalCommunique::portOf = portOf;
    (void)d;
}

TEST(CmJobControlInProcess, PreemptAndResumeRefuseStepsWithoutMachinesThatAnswer) {
    SqDaemon* d = daemonObject();
    auto portOf = HierarchicalCommunique::portOf;
    // Every state of a step: the central manager's order is refused (the step kept as it is)
    // where no machine of the step would answer it.
    const std::set<int> refused = {Step::IDLE,     Step::COMPLETE_PENDING, Step::REMOVE_PENDING, Step::VACATE_PENDING,
                                   Step::COMPLETED, Step::REMOVED,         Step::CANCELED,       Step::NOT_RUN,
                                   Step::TERMINATED, Step::HOLD};
    for (int order : {95, 96}) {
        for (int state = Step::IDLE; state <= Step::RESUME_PENDING; state++) {
            sqtest::StepOnMachines f({Status::STATE_RUNNING}, 70 + state, "127.0.4.");
            HierarchicalCommunique::portOf = [](const string&, int) { return 0; };
            // A machine of an old release: one direct order, which has no port to go to here.
            f.machines[0]->setLastKnownVersion(139);
            f.st->state((Step::state_code)state);
            f.rec->Lock("test");
            int took = order == 95 ? d->cmCommands().preemptStep(f.rec, "localhost.9.0", 1) : d->cmCommands().resumeStepOrder(f.rec);
            int after = f.st->state();
            f.rec->UnLock("test");
            bool refuse = refused.count(state) != 0;
            EXPECT_EQ(refuse ? 0 : 1, took) << order << " in state " << state;
            EXPECT_EQ(refuse ? state : (order == 95 ? Step::PREEMPT_PENDING : Step::RESUME_PENDING), after)
                << order << " in state " << state;
            if (order == 95) {
                EXPECT_EQ(1, f.st->adapter_preemptable) << state;
            }
            EXPECT_EQ(0, f.rec->activeTransactionCount()) << state;
        }
        // A running step with no machine has nobody to order either.
        sqtest::StepOnMachines none({}, 99, "127.0.4.");
        none.st->state(Step::RUNNING);
        EXPECT_EQ(0, order == 95 ? d->cmCommands().preemptStep(none.rec, "x", 0) : d->cmCommands().resumeStepOrder(none.rec));
        EXPECT_EQ(Step::RUNNING, none.st->state());
    }
    HierarchicalCommunique::portOf = portOf;
}

namespace {
// The holds the fake central manager is asked for, with whether their verification data
// verify under `key`.
struct VerifiedHolds {
    std::mutex mu;
    std::string key;
    struct Hold {
        std::string step;
        int kind = -1;
        size_t words = 0;
        bool verified = false;
    };
    std::vector<Hold> got;
    void attach(brevtest::FakePeer& cm) {
        cm.on(40, [this](int, BvStream& s) {
            Element* e = nullptr;
            Element::route_decode(s, e);
            if (auto* p = dynamic_cast<BvHoldParms*>(e)) {
                std::vector<unsigned> w;
                for (int i = 0; i < p->words.count(); i++) w.push_back(p->words[i]);
                std::lock_guard<std::mutex> g(mu);
                got.push_back({p->firstStep().str(), p->holdType, w.size(), brev::verifyData(p->verificationText(), key, w)});
            }
            disposeElement(e);
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
    }
    std::vector<Hold> holds() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
};

// Runs the step on both machines and has the first refuse it: at a reject limit of 1 the
// daemon asks for a hold.
bool rejectOnce(ScheddSetup& t, const std::string& step, int dt) {
    report(kExec1, t.port, step, dt, Status::STATE_REJECTED);
    if (!t.waitStepState(step, "->Reject Pending(new)")) return false;
    report(kExec2, t.port, step, dt, Status::STATE_VACATED);
    return t.waitStepState(step, "Reject Pending(cur)->Idle(new)");
}

std::vector<std::pair<std::string, std::string>> holdAtFirstReject(const std::string& keyFile) {
    return {{"MAX_STEP_REJECTS", "1"}, {"REJECT_LIMIT_ACTION", "HOLD"}, {"VERIFICATION_KEY_FILE", keyFile}};
}

std::string writeKey(const std::string& dir, const std::string& key) {
    std::string path = dir + "/verification.key";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::write(fd, key.data(), key.size());
    ::close(fd);
    return path;
}
}  // namespace

TEST(CmJobControl, AHoldAtTheRejectLimitCarriesVerificationDataUnderTheConfiguredKey) {
    brevtest::TestCluster scratch;
    std::string key = "k3y-of-this-cluster\n";
    ScheddSetup t(holdAtFirstReject(writeKey(scratch.dir(), key)));
    VerifiedHolds holds;
    holds.key = "k3y-of-this-cluster";
    holds.attach(*t.cm);
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = runningStep(t, 4400);
    ASSERT_FALSE(step.empty()) << t.logText();
    ASSERT_TRUE(rejectOnce(t, step, 4400)) << t.logText();
    ASSERT_TRUE(t.cm->waitFor(40)) << t.logText();
    auto got = holds.holds();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(step, got[0].step);
    EXPECT_EQ(BvHoldParms::USER_HOLD, got[0].kind);
    EXPECT_EQ(8u, got[0].words);
    EXPECT_TRUE(got[0].verified);
    // The key is never written to the log.
    EXPECT_EQ(std::string::npos, t.logText().find("k3y-of-this-cluster"));
}

TEST(CmJobControl, AHoldTheCentralManagerNeverTakesIsSentSixTimesThenGivenUp) {
    brevtest::TestCluster scratch;
    ScheddSetup t(holdAtFirstReject(writeKey(scratch.dir(), "another key")));
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = runningStep(t, 4500);
    ASSERT_FALSE(step.empty()) << t.logText();
    t.cm.reset();  // the central manager is gone
    ASSERT_TRUE(rejectOnce(t, step, 4500)) << t.logText();
    std::string last = "SCHEDD_HOLD: Step " + step + " tried to send to central manager 6 times. Giving up.";
    ASSERT_TRUE(brevtest::TestCluster::waitForText(t.log, last, 60)) << t.logText();
    EXPECT_EQ(1, brevtest::TestCluster::countOf(t.log, "SCHEDD_HOLD: Step " + step + " tried to send"));
}

TEST(CmJobControlInProcess, NotRunOfAnApiJobsStepTellsItsApiProcessInPlace) {
    SqDaemon* d = daemonObject();
    brevtest::FakePeer api("127.0.0.1");
    std::mutex mu;
    std::vector<std::pair<int, int>> told;  // state, start time
    api.on(29, [&](int, BvStream& s) {
        string j, i;
        Element* e = nullptr;
        s.route(j);
        s.route(i);
        if (s.route(e) && e)
            if (auto* got = dynamic_cast<Step*>(e)) {
                std::lock_guard<std::mutex> g(mu);
                told.push_back({got->state(), got->startTime});
            }
        disposeElement(e);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    sqtest::StepOnMachines f({}, 81, "127.0.5.");
    f.job->submitHost = "127.0.0.1";
    f.job->kind = Job::JOB_API;
    f.job->apiPort = api.port();
    f.st->startTime = 1700000000;
    // Twice: the second finds the step Not Run already and tells the process again.
    for (int round = 1; round <= 2; round++) {
        f.rec->Lock("test");
        d->cmCommands().notRunStep(f.rec, "Nothing fits.\n");
        f.rec->UnLock("test");
        ASSERT_TRUE(api.waitFor(29, round));
    }
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Step::NOT_RUN, 0}, {Step::NOT_RUN, 0}}), told);
    EXPECT_EQ(1002, f.st->completionCode);
    EXPECT_TRUE(f.rec->flags & ScheddStep::NOT_RUN);
    string m;
    EXPECT_NE(std::string::npos, std::string(f.st->getMessages(m).c_str()).find("Nothing fits."));
    auto* api1 = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.0.1"));
    if (api1) api1->cancelTransactions();
}

TEST(CmJobControl, AJobThatAsksForAHoldArrivesHeldAndIsReleasedByTheCentralManager) {
    ScheddSetup t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    Job* j = makeJob(n);
    j->firstStep()->flags |= 0x10;
    int a1 = 0, a2 = 0;
    ASSERT_TRUE(submit(t.port, j, "#!/bin/sh\n", a1, a2));
    j->rel_ref("test");
    EXPECT_EQ(1, a1);
    EXPECT_EQ(1, a2);
    std::string step = "localhost." + std::to_string(n) + ".0";
    EXPECT_TRUE(t.logHas("JOB_ARRIVED: Step " + step + " arrives on user hold.")) << t.logText();
    int arrived = (int)time(nullptr);
    ASSERT_EQ(0, t.schedd().stop());
    StoredStep held = storedSteps(t.spool)[step];
    EXPECT_EQ(0x10, held.flags & 0x10);
    EXPECT_GT(held.lastHold, 0);
    EXPECT_LE(held.lastHold, arrived);

    // Started again, the central manager releases it.
    ASSERT_TRUE(t.start() && t.listening()) << t.logText();
    EXPECT_EQ(1, jobFlags(t.port, step, 0));
    ASSERT_EQ(0, t.schedd().stop());
    StoredStep released = storedSteps(t.spool)[step];
    EXPECT_EQ(0, released.flags);
    EXPECT_EQ(222, released.lastHold);
    EXPECT_EQ(333, released.lastSystemHold);
}

TEST(CmJobControl, CutShortRequestsAreRefusedAndTheDaemonGoesOn) {
    ScheddSetup t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    int n = submitJob(t, 1);
    ASSERT_GT(n, 0);
    std::string step = "localhost." + std::to_string(n) + ".0";
    string id(step);
    // Each number with the step id alone: the field after it is missing; the connection is
    // dropped (after the answer -1 of JobNotRun).
    struct Case {
        int number;
        int answer;  // -99: none
    } cases[] = {{4, -99}, {5, -99}, {65, -1}, {95, -99}};
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, cmRequest(kCm, t.port, c.number, [&](BvStream& s) { return s.route(id) != 0; }, 5))
            << c.number;
    // A flag word from a peer of release 161 without its hold times changes nothing.
    {
        brevtest::ClientVersion v(161);
        EXPECT_EQ(-99, cmRequest(kCm, t.port, 4, [&](BvStream& s) {
                      int flags = 0x10;
                      return s.route(id) && s.route(flags);
                  }, 5));
    }
    EXPECT_TRUE(t.logHas("JOB_FLAGS: Step " + step + " cannot receive user_hold_time from CM."));
    EXPECT_TRUE(t.schedd().running());
    EXPECT_EQ(1, jobFlags(t.port, step, 0x10));
    ASSERT_EQ(0, t.schedd().stop());
    EXPECT_EQ(0x10, storedSteps(t.spool)[step].flags);
}
