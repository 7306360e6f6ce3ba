// A checkpoint followed by the real Brev_schedd from its order to its end: the order to the
// step's first machine with the accounting start and end to all of them, the updates to the
// central manager, the one answer to the requester, and what follows the checkpoint (a hold,
// a put-off completion, a new order).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fcntl.h>

#include <ctime>

#include <map>
#include <mutex>

#include "SqRoadSupport.h"
#include "SqTestSupport.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "daemon/CkptTransactions.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "daemon/JobQueue.h"
#include "model/Status.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

const int kOrder = transNumber(Trans::CkptOrder);
const int kUpdate = transNumber(Trans::CkptUpdate);
const int kAcctStart = transNumber(Trans::AcctCkptStart);
const int kAcctEnd = transNumber(Trans::AcctCkptEnd);

// A user's order from this machine; `replyPort` -1: nobody waits.
bool order(int port, const std::string& step, int type, int replyPort) {
    CkptParms p(0);
    p.stepId() = string(step.c_str());
    p.ckptType = type;
    p.replyPort = replyPort;
    return sendFrom("127.0.0.1", port, 8, kOrder, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    });
}

// An execution daemon's update (not a request).
bool update(const char* from, int port, const std::string& step, int event, int rc = 0, const char* text = "") {
    CkptUpdateData u;
    u.stepId = string(step.c_str());
    u.event = event;
    u.returnCode = rc;
    u.startTime = 1700001000;
    u.message = string(text);
    return sendFrom(from, port, BV_STARTD, kUpdate, [&](BvStream& s) {
        Element* e = &u;
        return s.route(e) != 0;
    });
}

// An execution daemon's request for permission; the answer, or -1 when none came.
int requestAnswer(const char* from, int port, const std::string& step) {
    CkptUpdateData u;
    u.stepId = string(step.c_str());
    u.event = CkptUpdateData::EVENT_REQUEST;
    u.startTime = 1700001000;
    int answer = -1;
    sendFrom(
        from, port, BV_STARTD, kUpdate,
        [&](BvStream& s) {
            Element* e = &u;
            return s.route(e) != 0;
        },
        [&](BvStream& s) { return s.route(answer) != 0; }, 5);
    return answer;
}

struct Seen {
    std::string step;
    int event;
    int rc;
    std::string text;
};

// The updates a fake peer (the requester, the central manager) is sent.
struct Updates {
    std::mutex mu;
    std::vector<Seen> got;
    void attach(brevtest::FakePeer& p) {
        p.on(kUpdate, [this](int, BvStream& s) {
            CkptUpdateData u;
            if (receiveCkptData(s, &u) != 0) return;
            std::lock_guard<std::mutex> g(mu);
            got.push_back({u.stepId.str(), u.event, u.returnCode, u.message.str()});
        });
    }
    std::vector<Seen> of(const std::string& step) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Seen> out;
        for (const Seen& x : got)
            if (x.step == step) out.push_back(x);
        return out;
    }
    bool waitFor(const std::string& step, size_t n, int seconds = 20) {
        return brevtest::waitUntil([&] { return of(step).size() >= n; }, std::chrono::seconds(seconds));
    }
    std::vector<int> events(const std::string& step) {
        std::vector<int> out;
        for (const Seen& x : of(step)) out.push_back(x.event);
        return out;
    }
};

// The order types each fake execution daemon is sent.
struct Orders {
    std::mutex mu;
    std::vector<int> types;
    void attach(brevtest::FakePeer& p) {
        p.on(kOrder, [this](int, BvStream& s) {
            CkptParms got;
            if (receiveCkptData(s, &got) != 0) return;
            std::lock_guard<std::mutex> g(mu);
            types.push_back(got.ckptType);
        });
    }
};

// Steps checkpointed when vacated, restartable.
void checkpointable(Job* j) {
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
        js->stepVars()->checkpoint = 1;
        js->stepVars()->flags |= StepVars::SV_SNAPWELL | 0x1;
    }
}

// What a stopped daemon's job queue holds of a step.
struct Stored {
    int state = -1, flags = 0, userHoldTime = 0, checkpointing = -1, ckptPort = 0;
    int varFlags = 0;  // of the step's variables
};
std::map<std::string, Stored> storedSteps(const std::string& spool) {
    std::map<std::string, Stored> out;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](Job* j) {
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
            if (Step* st = dynamic_cast<Step*>(js))
                out[st->id().str()] = {st->state(),    st->flags,    st->userHoldTime, st->checkpointing,
                                       st->ckptPort, st->stepVars() ? st->stepVars()->flags : 0};
        j->rel_ref(nullptr);
        return 1;
    });
    return out;
}

struct Fixture {
    Updates requests, cm;
    Orders exec1Orders, exec2Orders;
    brevtest::FakePeer requester{"127.0.0.1"};
    RoadSetup t;
    explicit Fixture(std::vector<std::pair<std::string, std::string>> extra = {})
        : t([&] {
              extra.insert(extra.begin(), {"BREV_ADMIN", "root"});
              return extra;
          }()) {
        requests.attach(requester);
        cm.attach(*t.cm);
        exec1Orders.attach(*t.exec1);
        exec2Orders.attach(*t.exec2);
    }
};

}  // namespace

// The order reaches the first machine only, the accounting start every machine; the start
// reaches the central manager once; the end answers the requester, goes to every machine as the
// accounting end and to the central manager; the step then takes a new order.
TEST(SqCkptFollow, AnOrderRunsFromTheFirstMachineToTheRequesterAndTheManager) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700002000, StepVars::NOTIFY_NEVER, checkpointable);
    ASSERT_FALSE(step.empty()) << t.logText();

    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(t.exec1->waitFor(kOrder)) << t.logText();
    ASSERT_TRUE(t.orders.waitFor(kAcctStart)) << t.logText();
    EXPECT_EQ(t.orders.allDestinations(kAcctStart), (std::vector<std::string>{kExec1, kExec2}));
    EXPECT_TRUE(t.logHas(step + " Queuing checkpoint order to Startd on machine " + kExec1));

    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_STARTED));
    ASSERT_TRUE(f.cm.waitFor(step, 1)) << t.logText();
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED, 0, "done\n"));
    ASSERT_TRUE(f.requests.waitFor(step, 1)) << t.logText();
    ASSERT_TRUE(f.cm.waitFor(step, 2)) << t.logText();
    ASSERT_TRUE(t.orders.waitFor(kAcctEnd)) << t.logText();
    EXPECT_EQ(t.orders.allDestinations(kAcctEnd), (std::vector<std::string>{kExec1, kExec2}));
    std::vector<Seen> answer = f.requests.of(step);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].event, CkptUpdateData::EVENT_COMPLETED);
    EXPECT_EQ(answer[0].text, "done\n");
    EXPECT_EQ(f.cm.events(step), (std::vector<int>{CkptUpdateData::EVENT_STARTED, CkptUpdateData::EVENT_COMPLETED}));

    // Over: a new order goes out, again to the first machine only.
    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, -1));
    ASSERT_TRUE(t.exec1->waitFor(kOrder, 2)) << t.logText();
    EXPECT_EQ(t.exec2->count(kOrder), 0);
    EXPECT_EQ(f.requests.of(step).size(), 1u);
}

// The execution daemon asks first: a granted request is answered 1 and reaches the central
// manager as the checkpoint's one start; a refused one is answered 0 and goes no further.
TEST(SqCkptFollow, ARequestIsAnsweredAndAGrantedOneIsTheStartTheManagerHearsOnce) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700002100, StepVars::NOTIFY_NEVER, checkpointable);
    std::string plain = runningStep(t, 1700002101);  // checkpointing not enabled
    ASSERT_FALSE(step.empty() || plain.empty()) << t.logText();

    EXPECT_EQ(requestAnswer(kExec1, t.port, step), 1);
    ASSERT_TRUE(f.cm.waitFor(step, 1)) << t.logText();
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED));
    ASSERT_TRUE(f.cm.waitFor(step, 2)) << t.logText();
    EXPECT_EQ(f.cm.events(step), (std::vector<int>{CkptUpdateData::EVENT_STARTED, CkptUpdateData::EVENT_COMPLETED}));

    EXPECT_EQ(requestAnswer(kExec1, t.port, plain), 0);
    EXPECT_TRUE(t.logHas("Request to checkpoint job step " + plain +
                         " is ignored because checkpointing is not enabled for the job step."));
    EXPECT_TRUE(f.cm.of(plain).empty());
}

// A successful checkpoint-and-hold leaves the step on user hold with its hold time; a failed
// one does not.
TEST(SqCkptFollow, ASuccessfulCheckpointAndHoldHoldsTheStep) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    std::string good = runningStep(t, 1700002200, StepVars::NOTIFY_NEVER, checkpointable);
    std::string bad = runningStep(t, 1700002201, StepVars::NOTIFY_NEVER, checkpointable);
    ASSERT_FALSE(good.empty() || bad.empty()) << t.logText();
    int before = (int)time(nullptr);
    for (const std::string& step : {good, bad}) {
        ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_HOLD, f.requester.port()));
        ASSERT_TRUE(t.logHas(step + " Queuing checkpoint order")) << t.logText();
        ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_STARTED));
        ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED, step == good ? 0 : 5));
        ASSERT_TRUE(f.requests.waitFor(step, 1)) << t.logText();
        ASSERT_TRUE(f.cm.waitFor(step, 2)) << t.logText();
    }
    ASSERT_EQ(0, t.schedd().stop());
    std::map<std::string, Stored> stored = storedSteps(t.spool);
    ASSERT_TRUE(stored.count(good) && stored.count(bad));
    EXPECT_EQ(stored[good].flags & 0x10, 0x10);
    EXPECT_GE(stored[good].userHoldTime, before);
    EXPECT_EQ(stored[bad].flags & 0x10, 0);
    EXPECT_EQ(stored[bad].userHoldTime, 0);
    // The good checkpoint is the one the step restarts from, also after a restart of the daemon.
    EXPECT_EQ(stored[good].varFlags & StepVars::SV_RESTART, StepVars::SV_RESTART);
    EXPECT_EQ(stored[bad].varFlags & StepVars::SV_RESTART, 0);
    for (const std::string& step : {good, bad}) {
        EXPECT_EQ(stored[step].checkpointing, 0) << step;
        EXPECT_EQ(stored[step].ckptPort, -1) << step;
    }
}

// The step's completion comes while its requester waits: it is put off, and carried out when
// the checkpoint fails to start.
TEST(SqCkptFollow, ACompletionPutOffForTheRequesterRunsAfterAStartFailure) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    const int dt = 1700002300;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_NEVER, checkpointable);
    ASSERT_FALSE(step.empty()) << t.logText();
    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(t.exec1->waitFor(kOrder)) << t.logText();
    report(kExec1, t.port, step, dt, Status::STATE_COMPLETED);
    report(kExec2, t.port, step, dt, Status::STATE_COMPLETED);
    ASSERT_TRUE(t.logHas(step + " Completion put off until the outcome of its checkpoint is known.")) << t.logText();
    EXPECT_EQ(t.stepStateChanges(step, "->Completed(new)"), 0) << t.logText();
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_START_FAILED, 0, "no checkpoint\n"));
    ASSERT_TRUE(f.requests.waitFor(step, 1)) << t.logText();
    EXPECT_EQ(f.requests.of(step)[0].event, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_TRUE(t.waitStepState(step, "->Completed(new)")) << t.logText();
}

// A completion put off for the requester lists the step's checkpoint file for the cleanup
// program only when it is carried out, and once: while the checkpoint may still decide what
// happens to the step, its files are still needed.
TEST(SqCkptFollow, APutOffCompletionListsTheCheckpointFileOnceWhenItIsCarriedOut) {
    Fixture f(std::vector<std::pair<std::string, std::string>>{{"CKPT_CLEANUP_INTERVAL", "3600"}});
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    const int dt = 1700002350;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_NEVER, [](Job* j) {
        checkpointable(j);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            js->stepVars()->ckptDir = "/d";
            js->stepVars()->ckptFile = "put_off";
        }
    });
    ASSERT_FALSE(step.empty()) << t.logText();
    const std::string list = t.spool + "/ckpt_file_list";
    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(t.exec1->waitFor(kOrder)) << t.logText();
    report(kExec1, t.port, step, dt, Status::STATE_COMPLETED);
    report(kExec2, t.port, step, dt, Status::STATE_COMPLETED);
    ASSERT_TRUE(t.logHas(step + " Completion put off until the outcome of its checkpoint is known.")) << t.logText();
    EXPECT_EQ(brevtest::readFile(list), "") << "listed while its checkpoint runs";
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_START_FAILED, 0, "no checkpoint\n"));
    ASSERT_TRUE(t.waitStepState(step, "->Completed(new)")) << t.logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return !brevtest::readFile(list).empty(); })) << t.logText();
    ASSERT_EQ(0, t.schedd().stop());
    EXPECT_EQ(brevtest::readFile(list), "/d/put_off\n");
}

// A vacate while the requester waits answers it once, and leaves no checkpoint marked in the
// stored step.
TEST(SqCkptFollow, AVacateWhileARequesterWaitsAnswersItAndClearsTheMark) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700002400, StepVars::NOTIFY_NEVER, checkpointable);
    ASSERT_FALSE(step.empty()) << t.logText();
    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(t.exec1->waitFor(kOrder)) << t.logText();
    // Vacate (JobControlSig 220, type 1) from the owner's API process.
    int ack = -99, type = 1, sig = 0, use = 0;
    string sid(step.c_str()), user("nobody"), verify("nobody");
    sendFrom("127.0.0.1", t.port, 8, 220,
             [&](BvStream& s) {
                 return s.route(sid) && s.route(user) && s.route(type) && s.route(verify) && s.route(sig) &&
                        s.route(use);
             },
             [&](BvStream& s) { return s.route(ack) != 0; });
    ASSERT_TRUE(t.waitStepState(step, "->Vacate Pending(new)")) << t.logText();
    report(kExec1, t.port, step, 1700002400, Status::STATE_VACATED);
    report(kExec2, t.port, step, 1700002400, Status::STATE_VACATED);
    ASSERT_TRUE(f.requests.waitFor(step, 1)) << t.logText();
    std::vector<Seen> got = f.requests.of(step);
    EXPECT_EQ(got[0].event, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_EQ(got[0].text, "Brev_schedd: Step " + step + " terminated before checkpoint status could be determined.\n");
    ASSERT_TRUE(t.waitStepState(step, "->Idle(new)")) << t.logText();
    ASSERT_EQ(0, t.schedd().stop());
    std::map<std::string, Stored> stored = storedSteps(t.spool);
    ASSERT_TRUE(stored.count(step));
    EXPECT_EQ(stored[step].checkpointing, 0);
    EXPECT_EQ(stored[step].ckptPort, -1);
    EXPECT_EQ(f.requests.of(step).size(), 1u);
}

// The update that ends a checkpoint comes on a queue of its own, here after the vacated status
// that brought the step back to Idle: it is still taken from the machine the step left, once
// (the central manager hears of the end, and the step may restart from a good checkpoint). A
// checkpoint-and-hold step is held, also when its requester was answered at the vacate.
TEST(SqCkptFollow, AnEndThatComesAfterTheVacatedStatusStillCounts) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    struct Case {
        int type, rc;
        bool requester;
    } cases[] = {
        {CkptParms::CKPT_AND_VACATE, 0, false},
        {CkptParms::CKPT_AND_HOLD, 0, true},
        {CkptParms::CKPT_AND_VACATE, 1, false},
    };
    std::vector<std::string> steps;
    int dt = 1700002450;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " rc " + std::to_string(c.rc));
        std::string step = runningStep(t, ++dt, StepVars::NOTIFY_NEVER, checkpointable);
        ASSERT_FALSE(step.empty()) << t.logText();
        steps.push_back(step);
        int orders = t.exec1->count(kOrder);
        ASSERT_TRUE(order(t.port, step, c.type, c.requester ? f.requester.port() : -1));
        ASSERT_TRUE(t.exec1->waitFor(kOrder, orders + 1)) << t.logText();
        ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_STARTED));
        ASSERT_TRUE(f.cm.waitFor(step, 1)) << t.logText();
        report(kExec1, t.port, step, dt, Status::STATE_VACATED);
        report(kExec2, t.port, step, dt, Status::STATE_VACATED);
        ASSERT_TRUE(t.waitStepState(step, "->Idle(new)")) << t.logText();
        ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED, c.rc, "late end\n"));
        EXPECT_TRUE(f.cm.waitFor(step, 2)) << t.logText();
        // The checkpoint has ended: a second end is refused.
        ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED, c.rc, "again\n"));
        ASSERT_TRUE(t.logHas(step + " Checkpoint update from " + std::string(kExec1) + " refused")) << t.logText();
    }
    ASSERT_EQ(0, t.schedd().stop());
    std::map<std::string, Stored> stored = storedSteps(t.spool);
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i]);
        ASSERT_TRUE(stored.count(steps[i]));
        const Stored& got = stored[steps[i]];
        EXPECT_EQ(got.checkpointing, 0);
        EXPECT_EQ((got.flags & 0x10) != 0, cases[i].type == CkptParms::CKPT_AND_HOLD);
        EXPECT_EQ((got.varFlags & StepVars::SV_RESTART) != 0, cases[i].rc == 0);
    }
    EXPECT_EQ(f.cm.of(steps[0]).size(), 2u);
}

// The first machine of the step takes no connection any more: the requester is told after the
// order's attempts, and the step takes new orders afterwards, also after an order nobody waited
// for; a completion put off meanwhile is carried out.
TEST(SqCkptFollow, AnOrderTheFirstMachineNeverTakesIsAnsweredAndTheStepTakesNewOrders) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    const int dt = 1700002500;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_NEVER, checkpointable);
    std::string ending = runningStep(t, dt + 1, StepVars::NOTIFY_NEVER, checkpointable);
    ASSERT_FALSE(step.empty() || ending.empty()) << t.logText();
    t.exec1.reset();
    const std::string failed = "Brev_schedd: Request to checkpoint job step " + step +
                               " failed because the checkpoint order cannot be sent to the Startd on node " +
                               kExec1 + ".\n";

    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(order(t.port, ending, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    // The second step completes while its order is on its way.
    for (const char* m : {kExec1, kExec2}) report(m, t.port, ending, dt + 1, Status::STATE_COMPLETED);
    ASSERT_TRUE(f.requests.waitFor(step, 1, 60)) << t.logText();
    EXPECT_EQ(f.requests.of(step)[0].event, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_EQ(f.requests.of(step)[0].text, failed);
    ASSERT_TRUE(f.requests.waitFor(ending, 1, 60)) << t.logText();
    EXPECT_TRUE(t.waitStepState(ending, "->Completed(new)")) << t.logText();

    // Nobody waits for the next order; its failure leaves the step free for the one after.
    auto givenUp = [&] {
        std::string log = t.logText();
        int n = 0;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            n += line.find("(CkptOrder)") != std::string::npos && line.find("given up") != std::string::npos;
        }
        return n;
    };
    // The second step's completion can come before its order is taken; the order is then refused
    // at once and never queued, so only the first step's order is given up.
    const bool endingRefused = f.requests.of(ending)[0].text.find(" is ignored") != std::string::npos;
    const int before = endingRefused ? 1 : 2;
    ASSERT_TRUE(brevtest::waitUntil([&] { return givenUp() >= before; }, std::chrono::seconds(60))) << t.logText();
    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, -1));
    ASSERT_TRUE(brevtest::waitUntil([&] { return givenUp() >= before + 1; }, std::chrono::seconds(60)))
        << t.logText();
    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(f.requests.waitFor(step, 2, 60)) << t.logText();
    EXPECT_EQ(f.requests.of(step)[1].text, failed);
    EXPECT_TRUE(f.exec2Orders.types.empty());
}

// An order that came from another cluster keeps its routing record with the step: its end goes
// back that way and not to a requester here; the next order, one of this cluster, is answered
// here.
TEST(SqCkptFollow, TheEndOfAnOrderFromAnotherClusterGoesBackThereAndALocalOneIsAnsweredHere) {
    Fixture f;
    RoadSetup& t = f.t;
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700002600, StepVars::NOTIFY_NEVER, checkpointable);
    ASSERT_FALSE(step.empty()) << t.logText();
    CkptParms p(0);
    p.stepId() = string(step.c_str());
    p.replyPort = f.requester.port();
    auto* route = new RemoteCmdParms();
    route->OrigClusterName = "alpha";
    route->remoteCluster = "beta";
    route->RemoteInboundSchedd = "127.0.0.9";
    route->SocketPort = 4711;
    p.remoteParms(route);
    // The inbound daemon that carries an order of another cluster names the user it mapped.
    p.user = string(getpwuid(getuid())->pw_name);
    ASSERT_TRUE(sendFrom("127.0.0.1", t.port, 8, kOrder, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    }));
    ASSERT_TRUE(t.exec1->waitFor(kOrder)) << t.logText();
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_STARTED));
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED));
    ASSERT_TRUE(f.cm.waitFor(step, 2)) << t.logText();
    ASSERT_TRUE(t.orders.waitFor(kAcctEnd)) << t.logText();

    ASSERT_TRUE(order(t.port, step, CkptParms::CKPT_AND_CONTINUE, f.requester.port()));
    ASSERT_TRUE(t.exec1->waitFor(kOrder, 2)) << t.logText();
    ASSERT_TRUE(update(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED, 0, "here\n"));
    ASSERT_TRUE(f.requests.waitFor(step, 1)) << t.logText();
    std::vector<Seen> got = f.requests.of(step);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "here\n");
}
